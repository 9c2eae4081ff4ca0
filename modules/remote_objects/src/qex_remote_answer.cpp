#include "qex_remote_answer.h"

#include "qex_payload_stream.h"

#include <log_excerpt/log_excerpt.h>

QexRemoteAnswer QexRemoteAnswer::error(qint32 id, const QByteArray& key, const QByteArray& name,
                                       const QByteArray& text)
{
    return {id, quote(key), quote(name), QByteArray(), text};
}

QByteArray QexRemoteAnswer::quote(const QByteArray& field)
{
    return field.size() <= LOG_EXCERPT_LENGTH ? field : logExcerpt(field).toUtf8();
}

QByteArray QexRemoteAnswer::toPayload() const
{
    // Sized at once: a value may be large, and growing would hold up to twice its size.
    QByteArray payload;
    payload.reserve(4 + 4 * 4 + key.size() + name.size() + type.size() + value.size());
    QDataStream out(&payload, QIODevice::WriteOnly);
    out.setVersion(QEX_STREAM_VERSION);
    out << id;
    qexWriteByteArray(out, key);
    qexWriteByteArray(out, name);
    qexWriteByteArray(out, type);
    qexWriteByteArray(out, value);
    return payload;
}

bool QexRemoteAnswer::read(const QByteArray& payload)
{
    QDataStream in(payload);
    in.setVersion(QEX_STREAM_VERSION);
    in >> id;
    // In place: an answer may fill a packet of 100 MiB, and is only read through.
    qexReadByteArrayInPlace(in, payload, &key);
    qexReadByteArrayInPlace(in, payload, &name);
    qexReadByteArrayInPlace(in, payload, &type);
    qexReadByteArrayInPlace(in, payload, &value);
    return in.status() == QDataStream::Ok;
}
