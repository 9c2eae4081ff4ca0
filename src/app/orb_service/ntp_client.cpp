#include "ntp_client.h"

#include <orb_core/text_utils.h>
#include <orb_types/ntp_packet.h>

#include <net_accept/descriptor_budget.h>

#include <QDebug>
#include <QMutexLocker>
#include <QNetworkDatagram>
#include <QNetworkInterface>
#include <QStringList>
#include <QTimer>
#include <QUdpSocket>

#include <orb_types/protocol.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

namespace orb {

namespace {

constexpr int REQUEST_VERSION = 3;
constexpr int MODE_CLIENT = 3;
constexpr int MODE_SERVER = 4;
constexpr int MISSES_BEFORE_UNAVAILABLE = 4; // more than this many in a row
constexpr int ERRORS_BEFORE_UNAVAILABLE = 4; // more than this many in a row
constexpr double ABNORMAL_RESPONSE_PERCENT = 200.0;
constexpr double ABNORMAL_RESPONSE_MIN_MS = 25.0;
constexpr int RESPONSE_TIME_MEMORY = 5;
constexpr quint32 LOCALHOST_IPV4 = 0x7f000001;
// Control data that Qt's own options may put before the arrival stamp.
constexpr size_t CONTROL_BUFFER_SIZE = 512;

bool budgetAllowsThread()
{
    return DescriptorBudget().canStartThread();
}

int lookUpHost(const QString& host, QObject* receiver, const char* member)
{
    return QHostInfo::lookupHost(host, receiver, member);
}

// A kiss code as it may be quoted in a log line: printable ASCII, anything else as '?'.
QString kissCode(const NtpPacket& packet)
{
    const quint32 value = packet.identifier.getIPv4address();
    QString code;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((value >> shift) & 0xff);
        code.append(c >= 0x20 && c < 0x7f ? QChar::fromLatin1(c) : QChar('?'));
    }
    return code;
}

QString dumpForLog(const NtpPacket& packet)
{
    QStringList lines = packet.toString().split('\n');
    lines.removeAll(QString());
    return lines.join("\n\t\t");
}

} // namespace

NtpClient::NtpClient(const NetAddressData& server, QObject* parent)
    : QObject(parent), m_server_address(server), m_dispersion_timePoint(TimePoint::currentTime())
{
    m_environment.host_addresses = [] { return QNetworkInterface::allAddresses(); };
    m_environment.may_start_thread = &budgetAllowsThread;
    m_environment.lookup_host = &lookUpHost;
}

NtpClient::~NtpClient()
{
    if (m_lookup_id >= 0) {
        QHostInfo::abortHostLookup(m_lookup_id);
    }
}

bool NtpClient::isOwnService(const QHostAddress& address, int port,
                             const QList<QHostAddress>& host_addresses)
{
    if (port != NTP_PRIMARY_PORT && port != NTP_ADDITIONAL_PORT) {
        return false;
    }
    // Datagrams to the unspecified address reach this host too.
    if (address.isLoopback() || address.isEqual(QHostAddress(QHostAddress::AnyIPv4))) {
        return true;
    }
    for (const QHostAddress& own : host_addresses) {
        if (own.isEqual(address, QHostAddress::ConvertV4MappedToIPv4)) {
            return true;
        }
    }
    return false;
}

bool NtpClient::enableArrivalTimestamps(qintptr descriptor)
{
    const int on = 1;
    return ::setsockopt(int(descriptor), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
}

qint64 NtpClient::pendingDatagramAge(qintptr descriptor)
{
    char byte = 0;
    iovec io{&byte, 1};
    alignas(cmsghdr) char control[CONTROL_BUFFER_SIZE];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(int(descriptor), &message, MSG_PEEK | MSG_DONTWAIT) < 0) {
        return -1;
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_TIMESTAMPNS) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(header), sizeof stamp);
            return (qint64(now.tv_sec) - stamp.tv_sec) * 1000000000LL +
                   (qint64(now.tv_nsec) - stamp.tv_nsec);
        }
    }
    return -1;
}

void NtpClient::sendDatagram(QUdpSocket& socket, const QByteArray& datagram,
                             const QHostAddress& address, quint16 port)
{
    socket.writeDatagram(datagram, address, port);
}

void NtpClient::setEnvironment(const Environment& environment)
{
    m_environment = environment;
    if (!m_environment.system_now) {
        m_environment.system_now = &TimePoint::currentTime;
    }
    if (!m_environment.steady_now) {
        m_environment.steady_now = &std::chrono::steady_clock::now;
    }
    if (!m_environment.host_addresses) {
        m_environment.host_addresses = [] { return QNetworkInterface::allAddresses(); };
    }
    if (!m_environment.may_start_thread) {
        m_environment.may_start_thread = &budgetAllowsThread;
    }
    if (!m_environment.lookup_host) {
        m_environment.lookup_host = &lookUpHost;
    }
    if (!m_environment.send_datagram) {
        m_environment.send_datagram = &NtpClient::sendDatagram;
    }
    if (!m_environment.pending_datagram_age) {
        m_environment.pending_datagram_age = &NtpClient::pendingDatagramAge;
    }
    m_request_interval_ms = m_environment.request_interval.count();
    m_dispersion_timePoint = m_environment.system_now();
}

QHostAddress NtpClient::peerAddress() const
{
    QMutexLocker lock(&m_peer_mutex);
    return m_socket ? m_resolved_server_address : QHostAddress();
}

void NtpClient::start()
{
    if (!m_server_address.isValid()) {
        return;
    }
    {
        QMutexLocker lock(&m_peer_mutex);
        m_socket.reset(new QUdpSocket);
    }
    connect(m_socket.get(), &QUdpSocket::readyRead, this, &NtpClient::onReadyRead);
#if QT_VERSION >= QT_VERSION_CHECK(5, 15, 0)
    connect(m_socket.get(), &QUdpSocket::errorOccurred, this, &NtpClient::onError);
#else
    connect(m_socket.get(), QOverload<QAbstractSocket::SocketError>::of(&QUdpSocket::error), this,
            &NtpClient::onError);
#endif
    m_waiting_timer.reset(new QTimer);
    m_waiting_timer->setInterval(m_environment.waiting_interval);
    connect(m_waiting_timer.get(), &QTimer::timeout, this, &NtpClient::onResponseExpired);
    m_request_timer.reset(new QTimer);
    m_request_timer->setSingleShot(true);
    connect(m_request_timer.get(), &QTimer::timeout, this, &NtpClient::sendRequest);
    m_put_off_lookup.reset(new QTimer);
    m_put_off_lookup->setSingleShot(true);
    connect(m_put_off_lookup.get(), &QTimer::timeout, this, &NtpClient::resolveServerAddress);
    resolveServerAddress();
}

void NtpClient::resolveServerAddress()
{
    {
        QMutexLocker lock(&m_peer_mutex);
        m_resolved_server_address.clear();
    }
    if (m_lookup_id >= 0) {
        QHostInfo::abortHostLookup(m_lookup_id);
        m_lookup_id = -1;
    }
    // Every look-up, of a name or of an address, runs in a thread of Qt's look-up pool.
    if (!m_environment.may_start_thread()) {
        if (!m_lookup_put_off) {
            qWarning().noquote() << QString("Look-up of NTP server %1 put off: too few descriptors "
                                            "are free; trying again every %2 ms.")
                                        .arg(serverText())
                                        .arg(m_environment.resolve_retry_interval.count());
            m_lookup_put_off = true;
        }
        m_put_off_lookup->start(m_environment.resolve_retry_interval);
        return;
    }
    m_lookup_put_off = false;
    m_put_off_lookup->stop();
    // The slot-name form on purpose: Qt 5's functor form leaks its slot object when the look-up
    // is aborted or outlives this client; this one holds only a connection, gone with us.
    m_lookup_id = m_environment.lookup_host(m_server_address.host(), this,
                                            SLOT(onLookupHostResults(QHostInfo)));
}

void NtpClient::onLookupHostResults(const QHostInfo& info)
{
    m_lookup_id = -1;
    if (m_refused) {
        return;
    }
    const QList<QHostAddress> addresses = info.addresses();
    for (auto it = addresses.crbegin(); it != addresses.crend(); ++it) {
        if (it->protocol() == QAbstractSocket::IPv4Protocol) {
            // Following ourselves would advertise our own time back to us, one stratum further
            // each round.
            if (isOwnService(*it, m_server_address.port(), m_environment.host_addresses())) {
                qWarning().noquote()
                    << QString("NTP server %1 is this host's own NTP service (%2); it is not "
                               "followed.")
                           .arg(serverText(), it->toString());
                refuseServer();
                return;
            }
            {
                QMutexLocker lock(&m_peer_mutex);
                m_resolved_server_address = *it;
            }
            if (m_lookup_failing) {
                qInfo().noquote() << QString("Hostname %1 resolved to %2 again.")
                                         .arg(m_server_address.host(), it->toString());
                m_lookup_failing = false;
            }
            // A request already due keeps its time: a server that asked us to slow down is not
            // asked early because it was looked up again.
            if (!m_request_timer->isActive()) {
                sendRequest();
            }
            return;
        }
    }
    if (!m_lookup_failing) {
        qWarning().noquote()
            << QString("Unable to resolve hostname: %1").arg(m_server_address.host());
        m_lookup_failing = true;
    }
    QTimer::singleShot(m_environment.resolve_retry_interval, this,
                       &NtpClient::resolveServerAddress);
}

void NtpClient::sendRequest()
{
    if (m_refused) {
        return;
    }
    if (!m_socket || m_resolved_server_address.isNull()) {
        // Still resolving: the lookup's result sends the request.
        return;
    }
    // The previous request is still waiting, so no accepted reply came before this one: that is
    // a miss, even when the server sent replies that failed the checks.
    if (m_waiting_timer->isActive()) {
        registerMissedReply();
        if (m_resolved_server_address.isNull()) {
            return;
        }
    }
    NtpPacket request;
    request.setLiFieldValue(0);
    request.setVnFieldValue(REQUEST_VERSION);
    request.setModeFieldValue(MODE_CLIENT);
    // T1 and the steady reading that T4 is counted from are one moment, taken before the send:
    // a send that takes its time must not make the reply look earlier than it was.
    const TimePoint now = m_environment.system_now();
    m_last_request_timepoint = m_environment.steady_now();
    request.transmit = now.toNtpTimeStamp();
    m_originate_timestamp = TimePoint::fromNtpTimeStamp(
        request.transmit, m_originate_timestamp.isValid() ? m_originate_timestamp : now);
    m_environment.send_datagram(
        *m_socket,
        QByteArray(reinterpret_cast<const char*>(&request), NtpPacket::minimalPacketSize()),
        m_resolved_server_address, static_cast<quint16>(m_server_address.port()));
    // The socket exists from the first send on; from then on replies carry their arrival time.
    if (!m_arrival_timestamps && m_socket->socketDescriptor() >= 0) {
        m_arrival_timestamps = enableArrivalTimestamps(m_socket->socketDescriptor());
    }
    m_waiting_timer->start();
}

void NtpClient::onReadyRead()
{
    on_sock_error_counter = 0;
    int read = 0;
    while (m_socket->hasPendingDatagrams() && read < MAX_DATAGRAMS_PER_READ) {
        ++read;
        // A reply is timed when it arrived, not when we came to read it.
        const qint64 age = m_arrival_timestamps
                               ? m_environment.pending_datagram_age(m_socket->socketDescriptor())
                               : -1;
        const SteadyTimePoint read_at = m_environment.steady_now();
        const QNetworkDatagram datagram = m_socket->receiveDatagram(NtpPacket::maximalPacketSize());
        if (!m_originate_timestamp.isValid()) {
            continue;
        }
        // Only the server we asked may answer; anything else on our port is noise or forgery.
        if (!datagram.senderAddress().isEqual(m_resolved_server_address,
                                              QHostAddress::ConvertV4MappedToIPv4) ||
            datagram.senderPort() != m_server_address.port()) {
            qDebug().noquote() << QString("Datagram from %1:%2 is not from NTP server %3, "
                                          "will be ignored.")
                                      .arg(datagram.senderAddress().toString())
                                      .arg(datagram.senderPort())
                                      .arg(serverText());
            continue;
        }
        qint64 elapsed =
            std::chrono::duration_cast<nanoseconds>(read_at - m_last_request_timepoint).count();
        // A stamp older than the request was taken on a wall clock that has been stepped since.
        if (age >= 0 && age <= elapsed) {
            elapsed -= age;
        }
        m_received_datagrams.enqueue(ReceivedDatagram{elapsed, datagram.data()});
    }
    while (!m_received_datagrams.isEmpty()) {
        processReply(m_received_datagrams.dequeue());
    }
}

void NtpClient::startRequestTimerIfIdle()
{
    if (!m_request_timer->isActive() && !m_refused) {
        m_request_timer->start(std::chrono::milliseconds(m_request_interval_ms.load()));
    }
}

struct NtpClient::Reply
{
    NtpPacket packet;
    TimePoint t1;
    nanoseconds offset{0};
    nanoseconds delay{0};
};

void NtpClient::processReply(const ReceivedDatagram& d)
{
    startRequestTimerIfIdle();
    Reply reply;
    QStringList errors;
    if (parseReply(d, &reply, &errors) && !matchReply(reply)) {
        return;
    }
    if (!screenReply(&reply, &errors)) {
        return;
    }
    m_cross_request_logged = false;
    m_waiting_timer->stop();
    m_missed_request_count = 0;
    // Back towards the usual pace after a RATE, one step per accepted reply, from this reply on.
    const qint64 usual = m_environment.request_interval.count();
    if (m_request_interval_ms > usual) {
        m_request_interval_ms = std::max<qint64>(usual, m_request_interval_ms / 2);
        m_request_timer->start(std::chrono::milliseconds(m_request_interval_ms.load()));
    }
    filterReply(d, reply);
    rankServer(reply);
}

// The datagram as a reply, with the offset and roundtrip delay its time stamps give.
bool NtpClient::parseReply(const ReceivedDatagram& d, Reply* reply, QStringList* errors) const
{
    const int size = d.datagram.size();
    if (size < NtpPacket::minimalPacketSize()) {
        *errors << QString("Invalid reply's size (%1 bytes, minimal is %2 bytes).")
                       .arg(size)
                       .arg(NtpPacket::minimalPacketSize());
        return false;
    }
    std::memcpy(static_cast<void*>(&reply->packet), d.datagram.constData(),
                NtpPacket::minimalPacketSize());
    const NtpPacket& packet = reply->packet;
    const TimePoint t1 = TimePoint::fromNtpTimeStamp(packet.origin, m_originate_timestamp);
    const TimePoint t2 = TimePoint::fromNtpTimeStamp(packet.receive, m_originate_timestamp);
    const TimePoint t3 = TimePoint::fromNtpTimeStamp(packet.transmit, m_originate_timestamp);
    const TimePoint t4 = m_originate_timestamp + nanoseconds(d.originate_offset);
    reply->t1 = t1;
    reply->offset = nanoseconds(-(((t3 - t4) + (t2 - t1)) / 2));
    reply->delay = nanoseconds((t4 - t1) - (t3 - t2));
    return true;
}

// Whether the reply is new: a second reply to the same request is dropped.
bool NtpClient::matchReply(const Reply& reply)
{
    const QString key = reply.packet.origin.toString(0);
    if (m_response_memory_index.contains(key)) {
        qDebug() << "dublicated response: " << key;
        return false;
    }
    m_response_memory_queue.enqueue(key);
    m_response_memory_index.insert(key);
    while (m_response_memory_queue.size() > MAX_RESPONSE_MEMORY) {
        m_response_memory_index.remove(m_response_memory_queue.dequeue());
    }
    return true;
}

// Whether the reply is one to use: from a synchronized server, sane, answering our request and
// not part of a timing loop.
bool NtpClient::screenReply(Reply* reply, QStringList* errors)
{
    const NtpPacket& packet = reply->packet;
    const int version = packet.getVnFieldValue();
    // A kiss-o'-death (it comes with LI 3) is obeyed only when it answers our request: anyone
    // could send one.
    if (errors->isEmpty() && packet.stratum == 0 && (version == 3 || version == 4) &&
        packet.getModeFieldValue() == MODE_SERVER && reply->t1 == m_originate_timestamp) {
        obeyKiss(*reply, errors);
        if (errors->isEmpty()) {
            return false;
        }
    }
    if (errors->isEmpty()) {
        if (packet.getLiFieldValue() == 3) {
            qDebug() << "response says that the server " << serverText() << "is not syncrhonized.";
            return false;
        }
        if (reply->delay.count() < 0) {
            if (-reply->delay.count() < 10 * TimePoint::precision()) {
                reply->delay = nanoseconds(0);
            } else {
                *errors << QString("Calculated roundtrip delay (%1) is less than zero.")
                               .arg(durationToString(reply->delay));
            }
        }
        if (packet.stratum > 15) {
            *errors << QString("Stratum (%1) is more then 15.").arg(packet.stratum);
        }
        // A kiss-o'-death tells us to go away or slow down; its time stamps mean nothing.
        if (packet.stratum == 0) {
            *errors << QString("Stratum (0) is a kiss-o'-death message (code %1).")
                           .arg(kissCode(packet));
        }
        if (version != 3 && version != 4) {
            *errors << QString("Unsupported NTP version (%1).").arg(version);
        }
        if (packet.getModeFieldValue() != MODE_SERVER) {
            *errors << QString("Incorrect mode (%1), server reply's mode must be 4")
                           .arg(packet.getModeFieldValue());
        }
        if (reply->t1 != m_originate_timestamp) {
            if (m_inhibit_origin_timestamp_mismatch_log.load()) {
                return false;
            }
            *errors << QString("Origin timestamp (%1) doesn't match expected (%2).")
                           .arg(packet.origin.toString(0))
                           .arg(m_originate_timestamp.toString());
        }
        // Header values that no server can mean: we would pass them on to our own clients.
        const double root_distance = packet.getRootDelay() / 2 + packet.getRootDispersion();
        if (root_distance >= MAX_ROOT_DISTANCE_S) {
            *errors << QString("Root distance (root delay / 2 + root dispersion = %1 s) is not "
                               "below %2 s.")
                           .arg(root_distance)
                           .arg(MAX_ROOT_DISTANCE_S);
        }
        const NtpTimeStamp zero;
        if (packet.receive == zero) {
            *errors << QString("Receive timestamp is 0.");
        }
        if (packet.transmit == zero) {
            *errors << QString("Transmit timestamp is 0.");
        } else if (packet.reference != zero) {
            const TimePoint t3 =
                TimePoint::fromNtpTimeStamp(packet.transmit, m_originate_timestamp);
            const TimePoint reference = TimePoint::fromNtpTimeStamp(packet.reference, t3);
            if (reference - t3 > 0) {
                *errors << QString("Reference timestamp (%1) is later than transmit timestamp "
                                   "(%2).")
                               .arg(reference.toString(), t3.toString());
            }
        }
    }
    if (!errors->isEmpty()) {
        qDebug().noquote() << QString("Invalid reply will be ignored.\n\t--Reply:\n\t\t%1\n\t--"
                                      "Errors:\n\t\t%2")
                                  .arg(dumpForLog(packet))
                                  .arg(errors->join("\n\t\t"));
        return false;
    }
    // Read for every reply that gets this far, at most one per request: an address may become
    // this host's at any time, and then our own responder answers in the server's name.
    const QList<QHostAddress> own = m_environment.host_addresses();
    return !isOwnServiceNow(own) && !isTimingLoop(*reply, own);
}

void NtpClient::obeyKiss(const Reply& reply, QStringList* errors)
{
    const QString code = kissCode(reply.packet);
    if (code == QLatin1String("DENY") || code == QLatin1String("RSTR")) {
        qWarning().noquote() << QString("NTP server %1 refuses to serve us (kiss-o'-death %2); no "
                                        "more requests go to it until the server list changes.")
                                    .arg(serverText(), code);
        refuseServer();
    } else if (code == QLatin1String("RATE")) {
        // No time sample, so a miss like silence: a server that only kisses is lost all the same.
        // The next request waits longer.
        registerMissedReply();
        const qint64 interval =
            std::min<qint64>(MAX_REQUEST_INTERVAL.count(), m_request_interval_ms * 2);
        m_request_interval_ms = interval;
        m_request_timer->start(std::chrono::milliseconds(interval));
        qInfo().noquote() << QString("NTP server %1 asks us to send less often (kiss-o'-death "
                                     "RATE); the next request follows in %2 ms.")
                                 .arg(serverText())
                                 .arg(interval);
    } else {
        *errors << QString("Kiss-o'-death with an unknown code (%1).").arg(code);
    }
}

void NtpClient::refuseServer()
{
    m_refused = true;
    m_waiting_timer->stop();
    m_request_timer->stop();
    if (m_server_available.exchange(false)) {
        emit serverBecomeUnavailable(m_server_address, false);
    }
}

bool NtpClient::isOwnServiceNow(const QList<QHostAddress>& own)
{
    if (!isOwnService(m_resolved_server_address, m_server_address.port(), own)) {
        if (m_own_service_logged) {
            qInfo().noquote() << QString("NTP server %1 (%2) is no longer this host's own NTP "
                                         "service; its replies are used again.")
                                     .arg(serverText(), m_resolved_server_address.toString());
            m_own_service_logged = false;
        }
        return false;
    }
    if (!m_own_service_logged) {
        qWarning().noquote() << QString("NTP server %1 is this host's own NTP service (%2) now; "
                                        "it is not followed while the address is this host's.")
                                    .arg(serverText(), m_resolved_server_address.toString());
        m_own_service_logged = true;
    }
    // Lost at once: following ourselves for even a few polls would feed our own time back.
    if (m_server_available.exchange(false)) {
        emit serverBecomeUnavailable(m_server_address, false);
    }
    return true;
}

// Of two machines that use each other as servers, only the lower address ignores the other.
bool NtpClient::isTimingLoop(const Reply& reply, const QList<QHostAddress>& own)
{
    const quint32 reference = reply.packet.identifier.getIPv4address();
    const quint32 server = m_resolved_server_address.toIPv4Address();
    if (reference == 0 || reference == LOCALHOST_IPV4 || reference >= server) {
        return false;
    }
    for (const QHostAddress& address : own) {
        if (address.protocol() == QAbstractSocket::IPv4Protocol &&
            address.toIPv4Address() == reference) {
            if (!m_cross_request_logged) {
                qWarning().noquote()
                    << QString("NTP server %1 says that we (%2) are his reference server.")
                           .arg(serverText())
                           .arg(m_socket->localAddress().toString());
                m_cross_request_logged = true;
            }
            return true;
        }
    }
    return false;
}

// Passes the offset on unless the reply took abnormally long compared with the recent ones; the
// first replies only fill the memory of response times.
void NtpClient::filterReply(const ReceivedDatagram& d, const Reply& reply)
{
    const double x = static_cast<double>(d.originate_offset);
    if (m_packet_time_memory.size() <= 2) {
        m_packet_time_memory.enqueue(x);
        return;
    }
    while (m_packet_time_memory.size() > RESPONSE_TIME_MEMORY) {
        m_packet_time_memory.dequeue();
    }
    double sum = 0;
    for (double value : qAsConst(m_packet_time_memory)) {
        sum += value;
    }
    const double mean = sum / m_packet_time_memory.size();
    const double diff = mean > 0 ? std::fabs(x - mean) * 100.0 / mean : 0.0;
    if (diff > ABNORMAL_RESPONSE_PERCENT && x / 1000000.0 > ABNORMAL_RESPONSE_MIN_MS) {
        m_packet_time_memory.enqueue(3 * mean);
        qDebug().noquote()
            << QString("NTP response time [%1] (from sending the request to receiving the "
                       "response) is abnormally long: %2 ms (average is %3 ms; diff is %4%). "
                       "The response will be ignored.")
                   .arg(serverText())
                   .arg(x / 1000000.0, 0, 'g')
                   .arg(mean / 1000000.0, 0, 'g')
                   .arg(diff, 0, 'g');
        return;
    }
    m_packet_time_memory.enqueue(x);
    // A reply that takes its server out of the running gives no time: the manager drops the
    // server only once this reply's stratum reaches it.
    if (reply.packet.stratum <= MAX_FOLLOWED_STRATUM) {
        emit offsetReceived(reply.offset, m_server_address, isActive());
    }
}

// Updates the figures by which the manager ranks servers and tells it when they changed.
void NtpClient::rankServer(const Reply& reply)
{
    const NtpPacket& packet = reply.packet;
    bool ranking_changed = false;
    const double new_delay = static_cast<double>(reply.delay.count()) / 1e9;
    const double old_delay = m_roundtrip_delay.exchange(new_delay);
    if (!qFuzzyCompare(new_delay, old_delay) && isActive()) {
        ranking_changed = true;
    }

    // The server's own distance to its reference is part of ours: a change of it is a change of
    // what the current server lets us advertise.
    const double root_delay = packet.getRootDelay();
    const double root_dispersion = packet.getRootDispersion();
    const double old_root_delay = m_upstream_root_delay.exchange(root_delay);
    const double old_root_dispersion = m_upstream_root_dispersion.exchange(root_dispersion);
    if ((!qFuzzyCompare(root_delay, old_root_delay) ||
         !qFuzzyCompare(root_dispersion, old_root_dispersion)) &&
        isActive()) {
        ranking_changed = true;
    }

    const quint8 old_stratum = m_server_stratum.exchange(packet.stratum);
    if (old_stratum != packet.stratum) {
        qInfo().noquote() << QString("The value of the 'stratum' field of a NTP reply received "
                                     "from the NTP server %1 has changed: %2 -> %3.")
                                 .arg(serverText())
                                 .arg(old_stratum)
                                 .arg(packet.stratum);
        ranking_changed = true;
    }

    if (!m_server_available.exchange(true)) {
        emit serverBecomeAvailable(m_server_address);
        qInfo().noquote() << QString(
                                 "Previously unavailable NTP server %1 has sent a valid NTP reply.")
                                 .arg(serverText());
    }

    const SteadyTimePoint steady_now = m_environment.steady_now();
    const TimePoint t3 = TimePoint::fromNtpTimeStamp(packet.transmit, m_dispersion_timePoint);
    if (m_last_dispersion_steady_timestamp == SteadyTimePoint{}) {
        m_last_dispersion_steady_timestamp = steady_now;
    } else {
        const qint64 local_elapsed =
            std::chrono::duration_cast<nanoseconds>(steady_now - m_last_dispersion_steady_timestamp)
                .count();
        const qint64 e = local_elapsed - (t3 - m_dispersion_timePoint);
        m_last_dispersion_steady_timestamp = steady_now;
        const double dispersion = std::fabs(static_cast<double>(e)) / 1e9;
        if (!qFuzzyCompare(dispersion, m_dispersion.load())) {
            m_dispersion.store(dispersion);
            if (isActive()) {
                ranking_changed = true;
            }
        }
    }
    m_dispersion_timePoint = t3;

    if (ranking_changed) {
        emit precisionChanged(m_server_address);
    }
}

void NtpClient::registerMissedReply()
{
    m_waiting_timer->stop();
    ++m_missed_request_count;
    const qint64 waiting = m_environment.waiting_interval.count();
    if (m_missed_request_count > MISSES_BEFORE_UNAVAILABLE) {
        if (m_server_available.exchange(false)) {
            emit serverBecomeUnavailable(m_server_address, false);
            qDebug().noquote()
                << QString("The previously available NTP server %1 has not sent reply during %2 "
                           "ms.")
                       .arg(serverText())
                       .arg(waiting);
            resolveServerAddress();
        } else {
            qDebug().noquote() << QString("NTP server %1 didn't send a valid ntp response at "
                                          "startup (waitting limit is %2 ms)")
                                      .arg(serverText())
                                      .arg(waiting);
        }
    } else {
        qDebug() << "Waitting limit [" << waiting << " ms.] "
                 << "for NTP server " << serverText() << " is expired.";
    }
}

void NtpClient::onResponseExpired()
{
    registerMissedReply();
    startRequestTimerIfIdle();
}

void NtpClient::onError(QAbstractSocket::SocketError)
{
    ++on_sock_error_counter;
    m_waiting_timer->stop();
    m_missed_request_count = 0;
    startRequestTimerIfIdle();
    qDebug().noquote()
        << QString("Socket error (%1). Cause: %2").arg(serverText()).arg(m_socket->errorString());
    if (on_sock_error_counter > ERRORS_BEFORE_UNAVAILABLE && m_server_available.exchange(false)) {
        emit serverBecomeUnavailable(m_server_address, false);
        qWarning().noquote() << QString("There is the error happens on communication with the "
                                        "previously available NTP server %1. Error's "
                                        "description: %2.")
                                    .arg(serverText())
                                    .arg(m_socket->errorString());
    }
}

} // namespace orb
