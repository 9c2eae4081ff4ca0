#include <remote_objects/qex_remint_reader.h>

#include <QDebug>
#include <QTimer>
#include <QtEndian>

#include <limits>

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
    qint64 heldLimit = std::numeric_limits<qint64>::max();
    int frameTimeout = 0;
    // Runs from the first byte of an unfinished frame.
    QTimer* frameTimer = nullptr;
};

namespace {

constexpr int PREFIX_SIZE = 4;

} // namespace

QexRemintReader::QexRemintReader(QObject* parent)
    : QObject(parent), p_data(new QexRemintReaderPrivate)
{
    p_data->frameTimer = new QTimer(this);
    p_data->frameTimer->setSingleShot(true);
    connect(p_data->frameTimer, &QTimer::timeout, this, &QexRemintReader::frameTimedOut);
    reset();
}

QexRemintReader::~QexRemintReader()
{
    delete p_data;
}

qint64 QexRemintReader::heldBytes() const
{
    return p_data->data.capacity() + p_data->buffer.size();
}

void QexRemintReader::setHeldLimit(qint64 bytes)
{
    p_data->heldLimit = bytes;
}

void QexRemintReader::setFrameTimeout(int msecs)
{
    p_data->frameTimeout = msecs;
    updateFrameTimer(false);
}

void QexRemintReader::addData(const QByteArray& data)
{
    const char* next = data.constData();
    const char* const end = next + data.size();
    bool frameStarted = false;
    while (next != end) {
        if (p_data->size < 0) {
            frameStarted = frameStarted || p_data->buffer.isEmpty();
            const int take = qMin<qint64>(PREFIX_SIZE - p_data->buffer.size(), end - next);
            p_data->buffer.append(next, take);
            next += take;
            if (p_data->buffer.size() < PREFIX_SIZE) {
                if (p_data->buffer.size() > p_data->heldLimit) {
                    p_data->buffer.clear();
                    updateFrameTimer(false);
                    emit heldLimitExceeded();
                    return;
                }
                updateFrameTimer(frameStarted);
                return;
            }
            const quint32 size = qFromBigEndian<quint32>(p_data->buffer.constData());
            p_data->buffer.clear();
            if (size > MAX_PACKET_SIZE) {
                // The peer is out of step from here on; nothing tells where its next frame starts.
                // Logged like any other warning, so that a peer repeating it is rate limited.
                qWarning("the count (%u, packet's size: %u) for the next packet is too large.",
                         size, unsigned(data.size()));
                updateFrameTimer(false);
                emit packetTooLarge(size);
                return;
            }
            p_data->size = size;
        }
        const qint64 take = qMin<qint64>(p_data->size - p_data->index, end - next);
        const qint64 needed = p_data->index + take;
        if (needed > p_data->data.capacity()) {
            // Doubling keeps the copies few; the capacity is what the packet really holds, and it
            // is known before it is allocated.
            const qint64 grown =
                qMin(p_data->size, qMax(needed, 2 * qint64(p_data->data.capacity())));
            if (grown > p_data->heldLimit) {
                reset();
                emit heldLimitExceeded();
                return;
            }
            p_data->data.reserve(int(grown));
        }
        p_data->data.append(next, int(take));
        p_data->index += int(take);
        next += take;
        if (p_data->index == p_data->size) {
            const QByteArray packet = p_data->data;
            reset();
            emit dataFormed(packet);
        }
    }
    updateFrameTimer(frameStarted);
}

void QexRemintReader::reset()
{
    p_data->size = -1;
    p_data->index = 0;
    p_data->data = QByteArray();
    updateFrameTimer(false);
}

void QexRemintReader::updateFrameTimer(bool frameStarted)
{
    const bool unfinished = p_data->size >= 0 || !p_data->buffer.isEmpty();
    if (!unfinished || p_data->frameTimeout <= 0) {
        p_data->frameTimer->stop();
    } else if (frameStarted || !p_data->frameTimer->isActive()) {
        p_data->frameTimer->start(p_data->frameTimeout);
    }
}
