/*
 * Writes the key, property, type and value in that order in QEX_STREAM_VERSION form, and reads
 * them back in the same order. A malformed payload shows only in the stream status, which is
 * checked after all four reads.
 */
#include "qex_set_property_request.h"

#include "qex_payload_stream.h"

QByteArray QexSetPropertyRequest::toPayload() const
{
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    out.setVersion(QEX_STREAM_VERSION);
    qexWriteByteArray(out, key);
    qexWriteByteArray(out, property);
    qexWriteByteArray(out, type);
    qexWriteByteArray(out, value);
    return payload;
}

bool QexSetPropertyRequest::read(const QByteArray& payload)
{
    QDataStream in(payload);
    in.setVersion(QEX_STREAM_VERSION);
    qexReadByteArray(in, &key);
    qexReadByteArray(in, &property);
    qexReadByteArray(in, &type);
    qexReadByteArray(in, &value);
    return in.status() == QDataStream::Ok;
}
