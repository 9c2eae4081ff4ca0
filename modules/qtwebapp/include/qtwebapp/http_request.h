#pragma once

#include <QByteArray>

namespace qtwebapp {

// One complete request as the handler sees it: method, path (without the query) and body.
class HttpRequest
{
public:
    HttpRequest(const QByteArray& method, const QByteArray& path, const QByteArray& body);

    const QByteArray& method() const { return m_method; }
    const QByteArray& path() const { return m_path; }
    const QByteArray& body() const { return m_body; }

private:
    QByteArray m_method;
    QByteArray m_path;
    QByteArray m_body;
};

} // namespace qtwebapp
