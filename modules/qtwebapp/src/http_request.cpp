#include "qtwebapp/http_request.h"

namespace qtwebapp {

HttpRequest::HttpRequest(const QByteArray& method, const QByteArray& path, const QByteArray& body)
    : m_method(method), m_path(path), m_body(body)
{
}

} // namespace qtwebapp
