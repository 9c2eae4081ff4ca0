#include "value_stream.h"

#include <QMetaType>
#include <QtEndian>

namespace {

// Qt reads these lists by reserving room for the count it reads first, before any element.
bool isReservedList(int type)
{
    return type == QMetaType::QStringList || type == QMetaType::QVariantList ||
           type == QMetaType::QByteArrayList ||
           QMetaType::hasRegisteredConverterFunction(
               type, qMetaTypeId<QtMetaTypePrivate::QSequentialIterableImpl>());
}

// Every element takes at least one byte, so a larger count is no list, only a request for memory.
bool countFitsBytes(const QByteArray& bytes)
{
    return bytes.size() < 4 ||
           qFromBigEndian<quint32>(bytes.constData()) <= quint32(bytes.size() - 4);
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
    if (type == QMetaType::UnknownType || (isReservedList(type) && !countFitsBytes(bytes)))
        return false;
    QDataStream in(bytes);
    in.setVersion(QEX_STREAM_VERSION);
    return QMetaType::load(in, type, value) && in.status() == QDataStream::Ok;
}
