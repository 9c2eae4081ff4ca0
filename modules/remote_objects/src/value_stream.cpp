#include "value_stream.h"

#include <QMetaType>
#include <QtEndian>

#include <new>

namespace {

constexpr quint32 NULL_MARK = 0xFFFFFFFF;

enum class Prefix { None, Length, Count };

// Forms that begin with a 32-bit length or count. Qt reads lists by reserving room for the count
// before any element, and texts and byte arrays by setting aside up to a megabyte at once.
Prefix prefixOf(int type)
{
    if (type == QMetaType::QByteArray || type == QMetaType::QString)
        return Prefix::Length;
    if (type == QMetaType::QStringList || type == QMetaType::QVariantList ||
        type == QMetaType::QByteArrayList ||
        QMetaType::hasRegisteredConverterFunction(
            type, qMetaTypeId<QtMetaTypePrivate::QSequentialIterableImpl>()))
        return Prefix::Count;
    return Prefix::None;
}

// A length beyond the bytes that follow, or a count of more elements than bytes (each takes at
// least one), cannot load; it would only make Qt ask for memory first.
bool prefixFitsBytes(Prefix prefix, const QByteArray& bytes)
{
    if (prefix == Prefix::None || bytes.size() < 4)
        return true;
    const quint32 announced = qFromBigEndian<quint32>(bytes.constData());
    return (prefix == Prefix::Length && announced == NULL_MARK) ||
           announced <= quint32(bytes.size() - 4);
}

} // namespace

QByteArray qexSaveValue(int type, const void* value, bool* ok)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QEX_STREAM_VERSION);
    *ok = type != QMetaType::UnknownType && QMetaType::save(out, type, value) &&
          out.status() == QDataStream::Ok;
    if (!*ok)
        bytes.clear();
    return bytes;
}

bool qexLoadValue(const QByteArray& bytes, int type, void* value)
{
    if (type == QMetaType::UnknownType || !prefixFitsBytes(prefixOf(type), bytes))
        return false;
    QDataStream in(bytes);
    in.setVersion(QEX_STREAM_VERSION);
    // A count nested deeper (a list in a variant) reaches Qt's reader unchecked, and Qt throws
    // when it cannot set aside what the count asks for; from a peer that is a value that does
    // not load, not a reason to end the process.
    try {
        return QMetaType::load(in, type, value) && in.status() == QDataStream::Ok;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
