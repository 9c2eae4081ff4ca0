/*
 * Writes a property read as id, key, property and answer type in that order, under the shared
 * stream version. read takes them back in the same order and fails when the stream runs short.
 */
#include "qex_get_property_request.h"

#include "qex_payload_stream.h"

QByteArray QexGetPropertyRequest::toPayload() const
{
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    out.setVersion(QEX_STREAM_VERSION);
    out << id;
    qexWriteByteArray(out, key);
    qexWriteByteArray(out, property);
    qexWriteByteArray(out, answer_type);
    return payload;
}

bool QexGetPropertyRequest::read(const QByteArray& payload)
{
    QDataStream in(payload);
    in.setVersion(QEX_STREAM_VERSION);
    in >> id;
    qexReadByteArray(in, &key);
    qexReadByteArray(in, &property);
    qexReadByteArray(in, &answer_type);
    return in.status() == QDataStream::Ok;
}
