#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

namespace qtwebapp {

// The answer a handler builds. Nothing goes out before the handler returns: a body written as
// the final part is sent with Content-Length, one written only in non-final parts is sent with
// chunked transfer encoding (or, to an HTTP/1.0 client, up to the connection's close).
class HttpResponse
{
public:
    using Header = QPair<QByteArray, QByteArray>;

    void setStatus(int status_code) { m_status = status_code; }
    void setHeader(const QByteArray& name, const QByteArray& value);
    // Appends to the body; after the final part nothing more is taken.
    void write(const QByteArray& data, bool last_part = false);

    int status() const { return m_status; }
    const QList<Header>& headers() const { return m_headers; }
    const QByteArray& body() const { return m_body; }
    // Whether a body was written in parts without a final part.
    bool isChunked() const { return m_written && !m_last_part_written; }

private:
    int m_status = 200;
    QList<Header> m_headers;
    QByteArray m_body;
    bool m_written = false;
    bool m_last_part_written = false;
};

} // namespace qtwebapp
