#include <remote_objects/qex_remint_reader.h>

#include <QTime>
#include <QtEndian>

#include <cstdio>

class QexRemintReaderPrivate
{
public:
    // Length of the packet in progress; -1 while none is.
    qint64 size = -1;
    // Bytes of the packet in progress received so far; `data` grows with them, so a peer that
    // announces a large packet and sends nothing holds no memory for it.
    qint32 index = 0;
    QByteArray data;
    // The one to three bytes of a length prefix that is not complete yet.
    QByteArray buffer;
};

namespace {

constexpr int PREFIX_SIZE = 4;

// Local time as hours, minutes and seconds, then the milliseconds without leading zeros.
QByteArray timeText()
{
    const QTime now = QTime::currentTime();
    return (now.toString(QStringLiteral("hh:mm:ss.")) + QString::number(now.msec())).toLocal8Bit();
}

} // namespace

QexRemintReader::QexRemintReader(QObject* parent)
    : QObject(parent), p_data(new QexRemintReaderPrivate)
{
    reset();
}

QexRemintReader::~QexRemintReader()
{
    delete p_data;
}

void QexRemintReader::addData(const QByteArray& data)
{
    const char* next = data.constData();
    const char* const end = next + data.size();
    while (next != end) {
        if (p_data->size < 0) {
            const int take = qMin<qint64>(PREFIX_SIZE - p_data->buffer.size(), end - next);
            p_data->buffer.append(next, take);
            next += take;
            if (p_data->buffer.size() < PREFIX_SIZE) {
                return;
            }
            const quint32 size = qFromBigEndian<quint32>(p_data->buffer.constData());
            p_data->buffer.clear();
            if (size > MAX_PACKET_SIZE) {
                // The peer is out of step from here on; nothing tells where its next frame starts.
                std::fprintf(stderr,
                             "Warning [%s]: the count (%u, packet's size: %u) for the next packet "
                             "is too large.\n",
                             timeText().constData(), size, unsigned(data.size()));
                return;
            }
            p_data->size = size;
        }
        const qint64 take = qMin<qint64>(p_data->size - p_data->index, end - next);
        p_data->data.append(next, int(take));
        p_data->index += int(take);
        next += take;
        if (p_data->index == p_data->size) {
            const QByteArray packet = p_data->data;
            reset();
            emit dataFormed(packet);
        }
    }
}

void QexRemintReader::reset()
{
    p_data->size = -1;
    p_data->index = 0;
    p_data->data = QByteArray();
}
