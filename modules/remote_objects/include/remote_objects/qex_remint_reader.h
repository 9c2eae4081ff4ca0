#pragma once

#include <QByteArray>
#include <QObject>

class QexRemintReaderPrivate;

// Cuts the received byte stream of one remote-object connection into packets. Every frame is a
// 4-byte big-endian length followed by that many bytes; what a packet holds is not its concern.
class QexRemintReader : public QObject
{
    Q_OBJECT
public:
    // The largest packet a frame may announce.
    static constexpr quint32 MAX_PACKET_SIZE = 104857600;

    explicit QexRemintReader(QObject* parent = nullptr);
    ~QexRemintReader() override;

public slots:
    void addData(const QByteArray& data);
    // Abandons the packet in progress; a partly received length prefix is kept.
    void reset();

signals:
    void dataFormed(const QByteArray& packet);

private:
    QexRemintReaderPrivate* p_data;
};
