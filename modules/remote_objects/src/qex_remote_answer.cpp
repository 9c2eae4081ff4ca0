#include "qex_remote_answer.h"

#include "qex_payload_stream.h"

QexRemoteAnswer QexRemoteAnswer::error(qint32 id, const QByteArray& key, const QByteArray& name,
                                       const QByteArray& text)
{
    return {id, key, name, QByteArray(), text};
}

QByteArray QexRemoteAnswer::toPayload() const
{
    QByteArray payload;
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
    qexReadByteArray(in, &key);
    qexReadByteArray(in, &name);
    qexReadByteArray(in, &type);
    qexReadByteArray(in, &value);
    return in.status() == QDataStream::Ok;
}
