/*
 * Writes a signal payload as key, signature, then the type list and the value list, in
 * QEX_STREAM_VERSION form, and reads it back. readHeader parses only the first two fields, so a
 * payload can be routed without decoding its arguments.
 */
#include "qex_signal_payload.h"

#include "qex_payload_stream.h"

#include <QDataStream>
#include <QIODevice>

QByteArray QexSignalPayload::toByteArray() const
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setVersion(QEX_STREAM_VERSION);
    qexWriteByteArray(out, key);
    qexWriteByteArray(out, signal);
    qexWriteByteArrayList(out, types);
    qexWriteByteArrayList(out, values);
    return data;
}

bool QexSignalPayload::readHeader(const QByteArray& data, QByteArray* key, QByteArray* signal)
{
    QDataStream in(data);
    in.setVersion(QEX_STREAM_VERSION);
    qexReadByteArray(in, key);
    qexReadByteArray(in, signal);
    return in.status() == QDataStream::Ok;
}

bool QexSignalPayload::read(const QByteArray& data)
{
    QDataStream in(data);
    in.setVersion(QEX_STREAM_VERSION);
    qexReadByteArray(in, &key);
    qexReadByteArray(in, &signal);
    // The && stops at the first failed stage, so the value list is not read when the type list
    // fails; each list read is bounded by MAX_ARGUMENTS and records its count.
    return in.status() == QDataStream::Ok &&
           qexReadByteArrayList(in, MAX_ARGUMENTS, &types, &type_count) &&
           qexReadByteArrayList(in, MAX_ARGUMENTS, &values, &value_count);
}
