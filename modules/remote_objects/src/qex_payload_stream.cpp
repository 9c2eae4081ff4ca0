#include "qex_payload_stream.h"

void qexWriteByteArray(QDataStream& out, const QByteArray& bytes)
{
    out << quint32(bytes.size());
    out.writeRawData(bytes.constData(), bytes.size());
}

void qexWriteByteArrayList(QDataStream& out, const QList<QByteArray>& list)
{
    out << quint32(list.size());
    for (const QByteArray& bytes : list) {
        qexWriteByteArray(out, bytes);
    }
}

bool qexReadByteArrayList(QDataStream& in, quint32 max, QList<QByteArray>* list, quint32* count)
{
    list->clear();
    *count = 0;
    in >> *count;
    if (in.status() != QDataStream::Ok || *count > max) {
        return false;
    }
    for (quint32 i = 0; i < *count; ++i) {
        QByteArray bytes;
        in >> bytes;
        if (in.status() != QDataStream::Ok) {
            list->clear();
            return false;
        }
        list->append(bytes);
    }
    return true;
}
