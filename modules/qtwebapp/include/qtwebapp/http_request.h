#pragma once

#include <QByteArray>
#include <QString>

namespace qtwebapp {

// One complete request as the handler sees it: method, path (without the query), body and the
// client's address.
class HttpRequest
{
public:
    HttpRequest(const QByteArray& method, const QByteArray& path, const QByteArray& body,
                const QString& peer_address = QString());

    const QByteArray& method() const { return m_method; }
    const QByteArray& path() const { return m_path; }
    const QByteArray& body() const { return m_body; }
    // The client's numeric address; empty when it is not known.
    QString peerAddress() const { return m_peer_address; }

private:
    QByteArray m_method;
    QByteArray m_path;
    QByteArray m_body;
    QString m_peer_address;
};

} // namespace qtwebapp
