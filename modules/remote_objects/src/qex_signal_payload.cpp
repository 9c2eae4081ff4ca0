#include "qex_signal_payload.h"

#include "value_stream.h"

#include <QDataStream>
#include <QIODevice>

namespace {

constexpr quint32 NULL_BYTE_ARRAY = 0xFFFFFFFF;

bool skipByteArray(QDataStream& in)
{
    quint32 length = 0;
    in >> length;
    if (in.status() != QDataStream::Ok)
        return false;
    if (length == NULL_BYTE_ARRAY)
        return true;
    if (length > quint64(in.device()->bytesAvailable())) {
        in.setStatus(QDataStream::ReadPastEnd);
        return false;
    }
    return in.skipRawData(int(length)) == int(length);
}

// Qt's own list reader reserves room for whatever count it is given; this one checks the count
// against the bytes that are there (every entry takes at least its 4-byte length) first.
bool readList(QDataStream& in, QList<QByteArray>* items, int* count)
{
    items->clear();
    quint32 announced = 0;
    in >> announced;
    if (in.status() != QDataStream::Ok || announced > quint64(in.device()->bytesAvailable()) / 4)
        return false;
    *count = int(announced);
    for (int i = 0; i < *count; ++i) {
        if (i < QexSignalPayload::MAX_ARGUMENTS) {
            QByteArray item;
            in >> item;
            items->append(item);
        } else if (!skipByteArray(in)) {
            return false;
        }
        if (in.status() != QDataStream::Ok)
            return false;
    }
    return true;
}

} // namespace

QByteArray QexSignalPayload::toByteArray() const
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setVersion(QEX_STREAM_VERSION);
    out << key << signal << types << values;
    return data;
}

bool QexSignalPayload::readHeader(const QByteArray& data, QByteArray* key, QByteArray* signal)
{
    QDataStream in(data);
    in.setVersion(QEX_STREAM_VERSION);
    in >> *key >> *signal;
    return in.status() == QDataStream::Ok;
}

bool QexSignalPayload::read(const QByteArray& data)
{
    QDataStream in(data);
    in.setVersion(QEX_STREAM_VERSION);
    in >> key >> signal;
    return in.status() == QDataStream::Ok && readList(in, &types, &type_count) &&
           readList(in, &values, &value_count);
}
