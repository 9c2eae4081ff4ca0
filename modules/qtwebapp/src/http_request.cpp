/*
 * Stores a request's method, path, body and peer address exactly as the constructor receives them.
 */
#include "qtwebapp/http_request.h"

namespace qtwebapp {

HttpRequest::HttpRequest(const QByteArray& method, const QByteArray& path, const QByteArray& body,
                         const QString& peer_address)
    : m_method(method), m_path(path), m_body(body), m_peer_address(peer_address)
{
}

} // namespace qtwebapp
