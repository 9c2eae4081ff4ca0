#include "qex_signal_payload.h"

#include "value_stream.h"

#include <QDataStream>
#include <QIODevice>

namespace {

constexpr quint32 NULL_BYTE_ARRAY = 0xFFFFFFFF;

// Reads (or with no target skips) one byte array. Its length is checked against the bytes that
// are there first: Qt's own reader sets aside up to a megabyte for whatever length it is given.
bool readByteArray(QDataStream& in, QByteArray* item)
{
    quint32 length = 0;
    in >> length;
    if (in.status() != QDataStream::Ok)
        return false;
    if (length == NULL_BYTE_ARRAY) {
        if (item)
            *item = QByteArray();
        return true;
    }
    if (length > quint64(in.device()->bytesAvailable())) {
        in.setStatus(QDataStream::ReadPastEnd);
        return false;
    }
    if (!item)
        return in.skipRawData(int(length)) == int(length);
    *item = QByteArray(int(length), Qt::Uninitialized);
    return in.readRawData(item->data(), int(length)) == int(length);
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
        QByteArray item;
        const bool kept = i < QexSignalPayload::MAX_ARGUMENTS;
        if (!readByteArray(in, kept ? &item : nullptr))
            return false;
        if (kept)
            items->append(item);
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
    return readByteArray(in, key) && readByteArray(in, signal);
}

bool QexSignalPayload::read(const QByteArray& data)
{
    QDataStream in(data);
    in.setVersion(QEX_STREAM_VERSION);
    return readByteArray(in, &key) && readByteArray(in, &signal) &&
           readList(in, &types, &type_count) && readList(in, &values, &value_count);
}
