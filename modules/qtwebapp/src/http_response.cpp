/*
 * Buffers a response's headers and body in memory, and write accepts data until one call marks the
 * final part.
 */
#include "qtwebapp/http_response.h"

#include <QDebug>

namespace qtwebapp {

void HttpResponse::setHeader(const QByteArray& name, const QByteArray& value)
{
    for (Header& header : m_headers) {
        // Case is ignored, so "Content-Type" replaces an earlier "content-type" value but keeps
        // the first spelling.
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    m_headers.append({name, value});
}

void HttpResponse::write(const QByteArray& data, bool last_part)
{
    if (m_last_part_written) {
        qWarning() << "HTTP response: data written after the final part is dropped";
        return;
    }
    m_body.append(data);
    m_written = true;
    m_last_part_written = last_part;
}

} // namespace qtwebapp
