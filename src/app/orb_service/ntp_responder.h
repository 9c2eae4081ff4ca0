#pragma once

#include <orb_types/ntp_reference_identifier.h>
#include <orb_types/time_point.h>

#include <QObject>

#include <atomic>
#include <memory>

namespace orb {

struct NtpPacket;

// Answers NTP client requests on one UDP port with the values the service core publishes.
// Lives in a thread of its own; the setters are single atomic stores, so they may be called
// directly before that thread starts and through queued signals afterwards. Until it has a
// reference time it answers as not synchronized, whatever flag was pushed.
class NtpResponder : public QObject
{
    Q_OBJECT

public:
    // Datagrams read per turn of the event loop, so queued setters still run under a flood.
    static constexpr int MAX_DATAGRAMS_PER_TURN = 64;
    // Keys of answered requests remembered to drop repetitions.
    static constexpr int REQUEST_MEMORY_SIZE = 1000;

    explicit NtpResponder(quint16 port, QObject* parent = nullptr);
    ~NtpResponder() override;

    quint16 port() const { return m_port; }
    qint8 precision() const { return m_precision; }

public slots:
    void start();
    void setStratum(uchar stratum);
    void setRootDelay(double seconds);
    void setRootDispersion(double seconds);
    void setReferenceTimePoint(orb::TimePoint time_point);
    void setReferenceId(orb::NtpReferenceIdentifier id);
    void setSynchronized(bool synchronized);

signals:
    void portBindResult(quint16 port, bool result);

private:
    struct Private;
    struct Datagram;

    void onReadyRead();
    // Reads what is waiting, at most MAX_DATAGRAMS_PER_TURN datagrams, each with the kernel's
    // receive time; returns how many.
    int readBatch();
    // Whether the datagram is a request to answer; if so, `request` holds it.
    bool screenRequest(const Datagram& datagram, bool synchronized, bool debug, NtpPacket* request);
    void writeReply(const NtpPacket& request, const Datagram& datagram, bool synchronized,
                    qint64 reference_timestamp, bool debug);

    const quint16 m_port;
    const qint8 m_precision;
    std::atomic<quint8> m_stratum{255};
    std::atomic<double> m_delay{0.0};
    std::atomic<double> m_dispersion{0.0};
    std::atomic<qint64> m_reference_timestamp{0};
    std::atomic<quint32> m_reference_id{0};
    std::atomic<bool> m_syncrhonized{false};
    // The socket, the request memory and the receive batch, allocated once so that answering
    // allocates nothing.
    std::unique_ptr<Private> d;
};

} // namespace orb
