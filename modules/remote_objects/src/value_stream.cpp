#include "value_stream.h"

#include <QMetaType>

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
    QDataStream in(bytes);
    in.setVersion(QEX_STREAM_VERSION);
    return type != QMetaType::UnknownType && QMetaType::load(in, type, value) &&
           in.status() == QDataStream::Ok;
}
