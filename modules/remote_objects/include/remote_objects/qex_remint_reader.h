#pragma once

#include <QByteArray>
#include <QObject>

class QexRemintReaderPrivate;

// Cuts the received byte stream of one remote-object connection into packets. Every frame is a
// 4-byte big-endian length followed by that many bytes; what a packet holds is not its concern.
//
// Memory for a packet grows with the bytes that arrive, so its owner can bound what an unfinished
// packet holds (setHeldLimit) and how long one may stay unfinished (setFrameTimeout).
class QexRemintReader : public QObject
{
    Q_OBJECT
public:
    // The largest packet a frame may announce.
    static constexpr quint32 MAX_PACKET_SIZE = 104857600;

    explicit QexRemintReader(QObject* parent = nullptr);
    ~QexRemintReader() override;

    // Bytes held for the packet in progress or a partly received length prefix.
    qint64 heldBytes() const;
    // The most that heldBytes() may grow to; growing past it abandons the packet, drops the rest
    // of the call's bytes and emits heldLimitExceeded(). No limit by default.
    void setHeldLimit(qint64 bytes);
    // A frame not complete this long after its first byte emits frameTimedOut(); 0 (the
    // default) waits for ever. Needs the event loop of the reader's thread.
    void setFrameTimeout(int msecs);

public slots:
    void addData(const QByteArray& data);
    // Abandons the packet in progress; a partly received length prefix is kept.
    void reset();

signals:
    void dataFormed(const QByteArray& packet);
    // After a warning: nothing tells where the peer's next frame starts.
    void packetTooLarge(quint32 size);
    void heldLimitExceeded();
    void frameTimedOut();

private:
    void updateFrameTimer(bool frameStarted);

    QexRemintReaderPrivate* p_data;
};
