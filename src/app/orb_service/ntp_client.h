#pragma once

#include <orb_core/offset_arithmetic.h>
#include <orb_core/offset_meta_types.h>
#include <orb_types/net_address_data.h>
#include <orb_types/time_point.h>

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QHostInfo>
#include <QList>
#include <QMutex>
#include <QObject>
#include <QQueue>
#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

class QTimer;
class QUdpSocket;

namespace orb {

// Polls one upstream NTP server about once a second, validates its replies and turns the valid
// ones into offsets (system time minus server time), a roundtrip delay and a dispersion figure.
// Lives in a thread of its own; the figures and flags are atomics read by the manager's thread.
class NtpClient : public QObject
{
    Q_OBJECT

public:
    using SteadyTimePoint = std::chrono::steady_clock::time_point;

    // What the client reads from the outside world, and how long it waits. Tests replace the
    // clocks, the host's addresses and the intervals.
    struct Environment
    {
        std::function<TimePoint()> system_now = &TimePoint::currentTime;
        std::function<SteadyTimePoint()> steady_now = &std::chrono::steady_clock::now;
        std::function<QList<QHostAddress>()> host_addresses;
        std::chrono::milliseconds waiting_interval{2000};
        std::chrono::milliseconds request_interval{1000};
        std::chrono::milliseconds resolve_retry_interval{1000};
        // Whether a look-up may start a thread now: Qt ends the process when one cannot have its
        // descriptors. A look-up that may not is put off by the retry interval.
        std::function<bool()> may_start_thread;
        // Starts a look-up of `host` whose QHostInfo goes to the slot `member` of `receiver`, and
        // returns the id that aborts it (negative when there is none to abort).
        using LookUp =
            std::function<int(const QString& host, QObject* receiver, const char* member)>;
        LookUp lookup_host;
        // Sends one request. Tests stand for a send that takes its time.
        std::function<void(QUdpSocket& socket, const QByteArray& datagram,
                           const QHostAddress& address, quint16 port)>
            send_datagram = &NtpClient::sendDatagram;
        // How long ago, in nanoseconds, the kernel received the next datagram waiting on the
        // socket; negative when it cannot tell.
        std::function<qint64(qintptr descriptor)> pending_datagram_age =
            &NtpClient::pendingDatagramAge;
    };

    static constexpr int MAX_RESPONSE_MEMORY = 10000;
    // Datagrams read per readyRead, so a flood cannot hold the thread.
    static constexpr int MAX_DATAGRAMS_PER_READ = 64;
    // A kiss-o'-death RATE doubles the interval between requests up to this.
    static constexpr std::chrono::milliseconds MAX_REQUEST_INTERVAL{64000};
    // Replies whose root delay / 2 + root dispersion reaches this come from no usable server.
    static constexpr double MAX_ROOT_DISTANCE_S = 16.0;
    // Ours is one more; 16 would mean unsynchronized. A reply above it gives no time.
    static constexpr quint8 MAX_FOLLOWED_STRATUM = 14;

    // Whether `address` and `port` name this host's own NTP service: an address of this host (one
    // of `host_addresses`, or any loopback address) and the port of one of its responders.
    static bool isOwnService(const QHostAddress& address, int port,
                             const QList<QHostAddress>& host_addresses);
    // Asks the kernel to stamp each datagram that reaches the socket with its arrival time.
    static bool enableArrivalTimestamps(qintptr descriptor);
    // The age of the next waiting datagram by the kernel's stamp (enableArrivalTimestamps), read
    // without taking the datagram; negative without a stamp.
    static qint64 pendingDatagramAge(qintptr descriptor);
    static void sendDatagram(QUdpSocket& socket, const QByteArray& datagram,
                             const QHostAddress& address, quint16 port);

    explicit NtpClient(const NetAddressData& server, QObject* parent = nullptr);
    ~NtpClient() override;

    // Only before start.
    void setEnvironment(const Environment& environment);

    NetAddressData serverAddress() const { return m_server_address; }
    QHostAddress peerAddress() const;
    bool isActive() const { return m_active.load(); }
    bool isServerAvailable() const { return m_server_available.load(); }
    quint8 serverStratum() const { return m_server_stratum.load(); }
    double delay() const { return m_roundtrip_delay.load(); }
    double dispersion() const { return m_dispersion.load(); }
    // The interval between a reply and the next request, longer after a kiss-o'-death RATE.
    std::chrono::milliseconds requestInterval() const
    {
        return std::chrono::milliseconds(m_request_interval_ms.load());
    }
    // A kiss-o'-death DENY or RSTR came, or the server is this host's own NTP service: no more
    // requests go to it.
    bool isRefused() const { return m_refused.load(); }
    // What we may advertise when we follow this server: its own root figures plus ours to it.
    double rootDelay() const { return m_upstream_root_delay.load() + delay(); }
    double rootDispersion() const { return m_upstream_root_dispersion.load() + dispersion(); }

    void setActive(bool active) { m_active.exchange(active); }
    void setInhibitOriginTimestampMismatchLog(bool inhibit)
    {
        m_inhibit_origin_timestamp_mismatch_log.exchange(inhibit);
    }

signals:
    void serverBecomeAvailable(orb::NetAddressData server);
    void serverBecomeUnavailable(orb::NetAddressData server, bool error_received);
    void offsetReceived(std::chrono::nanoseconds offset, orb::NetAddressData server,
                        bool is_active);
    void precisionChanged(orb::NetAddressData server);

private slots:
    void start();
    void sendRequest();
    void onResponseExpired();
    void onError(QAbstractSocket::SocketError error);
    void onReadyRead();
    void resolveServerAddress();
    void onLookupHostResults(const QHostInfo& info);

private:
    struct ReceivedDatagram
    {
        qint64 originate_offset = 0; // ns from sending the request to reading this datagram
        QByteArray datagram;
    };

    // A reply and what it says about the exchange.
    struct Reply;

    // The stages a reply goes through, in order; a stage that returns false has dropped it.
    void processReply(const ReceivedDatagram& d);
    bool parseReply(const ReceivedDatagram& d, Reply* reply, QStringList* errors) const;
    bool matchReply(const Reply& reply);
    bool screenReply(Reply* reply, QStringList* errors);
    bool isTimingLoop(const Reply& reply, const QList<QHostAddress>& own);
    // Whether the server's address has become this host's, so that our own responder answers.
    bool isOwnServiceNow(const QList<QHostAddress>& own);
    // Acts on a kiss-o'-death that answers our request; a code it does not know is an error.
    void obeyKiss(const Reply& reply, QStringList* errors);
    // Sends no more requests to the server and stops counting it as available.
    void refuseServer();
    void filterReply(const ReceivedDatagram& d, const Reply& reply);
    void rankServer(const Reply& reply);
    // Counts one missed reply and reports the server lost after five in a row.
    void registerMissedReply();
    void startRequestTimerIfIdle();
    QString serverText() const { return m_server_address.toString(); }

    const NetAddressData m_server_address;
    // Guards the resolved address and the socket pointer against peerAddress(), which the
    // manager's thread calls while this thread may be resolving the host again.
    mutable QMutex m_peer_mutex;
    QHostAddress m_resolved_server_address;
    std::atomic<bool> m_active{false};
    std::atomic<bool> m_server_available{false};
    std::atomic<quint8> m_server_stratum{15};
    std::atomic<double> m_roundtrip_delay{99.0};
    std::atomic<double> m_dispersion{99.0};
    // The root delay and dispersion of the last valid reply, seconds.
    std::atomic<double> m_upstream_root_delay{0.0};
    std::atomic<double> m_upstream_root_dispersion{0.0};
    SteadyTimePoint m_last_dispersion_steady_timestamp{};
    TimePoint m_dispersion_timePoint;
    std::unique_ptr<QUdpSocket> m_socket;
    std::unique_ptr<QTimer> m_waiting_timer;
    std::unique_ptr<QTimer> m_request_timer;
    int m_missed_request_count = 0;
    TimePoint m_originate_timestamp;
    SteadyTimePoint m_last_request_timepoint{};
    std::atomic<bool> m_inhibit_origin_timestamp_mismatch_log{false};
    bool m_cross_request_logged = false;
    // From a reply that came from this host's own NTP service until one does not, so that an
    // episode is logged once.
    bool m_own_service_logged = false;
    QQueue<QString> m_response_memory_queue;
    QSet<QString> m_response_memory_index;
    QQueue<ReceivedDatagram> m_received_datagrams;
    QQueue<double> m_packet_time_memory;
    int on_sock_error_counter = 0;
    Environment m_environment;
    int m_lookup_id = -1;
    // Single, so that a look-up put off for want of descriptors is tried again once.
    std::unique_ptr<QTimer> m_put_off_lookup;
    // From a look-up put off until the next one starts, so that an episode is logged once.
    bool m_lookup_put_off = false;
    // From a look-up that found no address until one finds it again: a name that does not
    // resolve is tried every second, and said once.
    bool m_lookup_failing = false;
    std::atomic<qint64> m_request_interval_ms{1000};
    std::atomic<bool> m_refused{false};
    bool m_arrival_timestamps = false;
};

} // namespace orb
