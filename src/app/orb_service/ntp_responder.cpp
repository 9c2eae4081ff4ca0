/*
 * Answers NTP client requests on a UDP socket bound to the configured port on every IPv4 address.
 * start() binds the socket and connects both a read notifier and a 300 ms timer to onReadyRead.
 * onReadyRead pulls up to one batch of datagrams with their kernel receive times through
 * readBatch, filters each one with screenRequest and answers the ones that pass with writeReply.
 * The values put into replies come from atomics that the setters store and that are loaded once
 * per datagram. Repeated requests are dropped using a fixed-size memory of recent client address,
 * port and transmit timestamp keys, and the receive batch lives in preallocated buffers reused
 * each turn.
 */
#include "ntp_responder.h"

#include <orb_core/logger.h>
#include <orb_types/ntp_packet.h>

#include <QCoreApplication>
#include <QDebug>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QTimer>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace orb {

namespace {

// Version number carried by the old ZRD clients that screenRequest silences while unsynchronized.
constexpr int REQUEST_VERSION_OLD_ZRD = 3;
constexpr int MODE_CLIENT = 3;
constexpr int MODE_SERVER = 4;
// Poll interval written into every reply, as the NTP log2 of seconds: 6 advertises 64 seconds.
constexpr quint8 REPLY_POLL = 6;
// One byte more than the largest request, so that longer datagrams are noticed.
constexpr int RECEIVE_BUFFER_SIZE = 72;

// Turns the clock granularity in nanoseconds into NTP's log2-of-seconds precision, truncated
// toward zero: 1 ns gives log2(1e-9), about -29.9, stored as -29; 1000 ns gives about -19.9,
// stored as -19. A granularity of zero or below is taken as 1 ns so the logarithm stays finite.
qint8 precisionExponent()
{
    qint64 granularity = TimePoint::precision();
    if (granularity <= 0) {
        granularity = 1;
    }
    return static_cast<qint8>(std::trunc(std::log2(static_cast<double>(granularity) / 1e9)));
}

// Who asked and which transmit timestamp they sent: what makes a request a repetition.
struct RequestKey
{
    // IPv4 addresses fill only the first four bytes; the rest stay zero from the initializer.
    std::array<quint8, 16> address{};
    quint16 port = 0;
    NtpTimeStamp transmit;

    bool operator==(const RequestKey& other) const
    {
        return address == other.address && port == other.port && transmit == other.transmit;
    }
};

// The last `capacity` request keys with constant-time look-up: a ring keeps their order, an
// open-addressing table with a per-process random seed finds them. Nothing is allocated after
// construction.
class RequestMemory
{
public:
    // Sizes the table to the smallest power of two at least twice the capacity, so it is never
    // more than half full and every probe reaches an empty slot: 1000 keys give 2048 slots and a
    // mask of 2047.
    explicit RequestMemory(int capacity)
        : m_ring(static_cast<size_t>(capacity)), m_seed(QRandomGenerator::system()->generate64())
    {
        size_t table_size = 1;
        while (table_size < static_cast<size_t>(capacity) * 2) {
            table_size *= 2;
        }
        m_slots.assign(table_size, EMPTY);
        m_mask = table_size - 1;
    }

    // True when the key is held already; otherwise it is remembered and the oldest key is
    // forgotten once more than `capacity` are held.
    bool checkAndInsert(const RequestKey& key)
    {
        const quint64 hash = hashOf(key);
        // Linear probing from the home slot; the stored hash is compared before the full key to
        // skip most key comparisons, and reaching an empty slot proves the key is absent.
        for (size_t i = hash & m_mask; m_slots[i] != EMPTY; i = (i + 1) & m_mask) {
            const Entry& entry = m_ring[static_cast<size_t>(m_slots[i])];
            if (entry.hash == hash && entry.key == key) {
                return true;
            }
        }
        size_t position;
        // Full ring: the oldest key is removed from the table first, then its ring slot is reused
        // and the oldest index moves on, so eviction is first in, first out.
        if (m_count == m_ring.size()) {
            position = m_oldest;
            erase(position);
            m_oldest = (m_oldest + 1) % m_ring.size();
        } else {
            // Not full yet: the next free ring index follows the newest entry, e.g. oldest 0 and
            // count 5 give index 5.
            position = (m_oldest + m_count) % m_ring.size();
            ++m_count;
        }
        m_ring[position] = Entry{key, hash};
        // A fresh probe is needed because the erase above may have shifted entries along this
        // key's chain.
        size_t i = hash & m_mask;
        while (m_slots[i] != EMPTY) {
            i = (i + 1) & m_mask;
        }
        m_slots[i] = static_cast<qint32>(position);
        return false;
    }

private:
    // A ring entry keeps its hash so erase and probing need not hash the key again.
    struct Entry
    {
        RequestKey key;
        quint64 hash = 0;
    };
    // Marks a free table slot; every other slot holds a ring index.
    static constexpr qint32 EMPTY = -1;

    static quint64 mix(quint64 h)
    {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        h *= 0xc4ceb9fe1a85ec53ULL;
        h ^= h >> 33;
        return h;
    }

    // Folds four 64-bit words, the two halves of the address, the transmit timestamp's 8 bytes and
    // the port, into a hash started from the per-process seed, mixing after each word so that the
    // order of the words matters.
    quint64 hashOf(const RequestKey& key) const
    {
        quint64 words[4] = {};
        std::memcpy(words, key.address.data(), 16);
        std::memcpy(&words[2], &key.transmit, 8);
        words[3] = key.port;
        quint64 h = m_seed;
        for (quint64 w : words) {
            h = mix(h ^ w) + 0x9e3779b97f4a7c15ULL;
        }
        return h;
    }

    // Removes the ring entry `position` from the table, closing the gap so that probing stays
    // correct without tombstones.
    void erase(size_t position)
    {
        // Finds the table slot that points at this ring index, starting from its home slot; the
        // entry is known to be present.
        size_t i = m_ring[position].hash & m_mask;
        while (m_slots[i] != static_cast<qint32>(position)) {
            i = (i + 1) & m_mask;
        }
        // Walks the rest of the cluster after the removed slot, which starts as the gap; the walk
        // ends at the first empty slot.
        size_t j = i;
        for (;;) {
            j = (j + 1) & m_mask;
            if (m_slots[j] == EMPTY) {
                break;
            }
            const size_t home = m_ring[static_cast<size_t>(m_slots[j])].hash & m_mask;
            // An entry at j stays if its home lies cyclically in (i, j]; otherwise probing for it
            // would stop at the gap, so it moves into the gap and the gap moves to j. With mask 7,
            // gap 2 and an entry at 4: home 3 stays, home 1 moves to slot 2. In the wrapped case,
            // gap 6 and an entry at 1: homes 7, 0 and 1 stay while home 5 moves.
            const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
            if (!stays) {
                m_slots[i] = m_slots[j];
                i = j;
            }
        }
        // Whichever slot ends up as the gap is freed last.
        m_slots[i] = EMPTY;
    }

    // Ring of the most recent keys in arrival order; m_oldest and m_count locate its live part.
    std::vector<Entry> m_ring;
    // Open-addressing table holding ring indices, or EMPTY.
    std::vector<qint32> m_slots;
    size_t m_mask = 0;
    size_t m_oldest = 0;
    size_t m_count = 0;
    quint64 m_seed;
};

QHostAddress hostAddressOf(const sockaddr_storage& address)
{
    return QHostAddress(reinterpret_cast<const sockaddr*>(&address));
}

quint16 portOf(const sockaddr_storage& address)
{
    // Any family other than IPv6 is read as IPv4; the socket opened in start is IPv4 only.
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

RequestKey keyOf(const sockaddr_storage& address, const NtpPacket& request)
{
    RequestKey key;
    if (address.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        std::memcpy(key.address.data(), &in6->sin6_addr, 16);
    } else {
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(&address);
        std::memcpy(key.address.data(), &in4->sin_addr, 4);
    }
    key.port = portOf(address);
    key.transmit = request.transmit;
    return key;
}

// The kernel's receive time stamp of a datagram, or `fallback` when it gave none.
TimePoint receiveTimeOf(const msghdr& header, const TimePoint& fallback)
{
    TimePoint receive_time = fallback;
    // Every control message is walked, and a later nanosecond time stamp replaces an earlier one;
    // the length check skips a message too short to hold a timespec.
    for (const cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr;
         c = CMSG_NXTHDR(const_cast<msghdr*>(&header), const_cast<cmsghdr*>(c))) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec stamp;
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            // The kernel gives Unix time; adding SECONDS_BEFORE_UNIX_EPOCH moves it to TimePoint's
            // 1900-based seconds, keeping the nanoseconds as they are.
            receive_time = TimePoint(static_cast<qint64>(stamp.tv_sec) +
                                         static_cast<qint64>(SECONDS_BEFORE_UNIX_EPOCH),
                                     stamp.tv_nsec);
        }
    }
    return receive_time;
}

// The texts a bind failure has always been reported with.
QString bindErrorText(int error)
{
    // Known bind errors use Qt's socket engine translation context, so they read like Qt's own
    // socket messages; any other code falls back to the system text.
    switch (error) {
    case EADDRINUSE:
        return QCoreApplication::translate("QNativeSocketEngine",
                                           "The bound address is already in use");
    case EACCES:
        return QCoreApplication::translate("QNativeSocketEngine", "The address is protected");
    case EADDRNOTAVAIL:
        return QCoreApplication::translate("QNativeSocketEngine", "The address is not available");
    default:
        return QString::fromLocal8Bit(std::strerror(error));
    }
}

} // namespace

// One received datagram as the kernel handed it over.
struct NtpResponder::Datagram
{
    // Points into the Private buffers and is valid only until the next readBatch refills them.
    const char* data;
    // The datagram's full length as the kernel reports it under MSG_TRUNC, which can exceed the
    // buffer.
    int size;
    const sockaddr_storage& client;
    socklen_t client_size;
    TimePoint receive_time;
};

struct NtpResponder::Private
{
    Private() : memory(REQUEST_MEMORY_SIZE) {}
    ~Private()
    {
        // The notifier must go before its descriptor.
        notifier.reset();
        if (fd >= 0) {
            ::close(fd);
        }
    }

    int fd = -1;
    std::unique_ptr<QSocketNotifier> notifier;
    RequestMemory memory;
    // The batch arrays are parallel: slot i of each one describes datagram i of a single recvmmsg
    // call.
    std::array<mmsghdr, MAX_DATAGRAMS_PER_TURN> messages{};
    std::array<iovec, MAX_DATAGRAMS_PER_TURN> vectors{};
    std::array<std::array<char, RECEIVE_BUFFER_SIZE>, MAX_DATAGRAMS_PER_TURN> buffers{};
    std::array<sockaddr_storage, MAX_DATAGRAMS_PER_TURN> addresses{};
    struct alignas(cmsghdr) Control
    {
        // Room for the nanosecond time stamp plus 64 bytes for other control messages the kernel
        // may add; alignas keeps the CMSG macros' header reads aligned.
        char data[CMSG_SPACE(sizeof(timespec)) + 64];
    };
    std::array<Control, MAX_DATAGRAMS_PER_TURN> controls{};
    std::array<TimePoint, MAX_DATAGRAMS_PER_TURN> receive_times{};
};

NtpResponder::NtpResponder(quint16 port, QObject* parent)
    : QObject(parent), m_port(port), m_precision(precisionExponent()), d(new Private)
{
}

NtpResponder::~NtpResponder() = default;

void NtpResponder::setStratum(uchar stratum)
{
    m_stratum.store(stratum);
}

void NtpResponder::setRootDelay(double seconds)
{
    m_delay.store(seconds);
}

void NtpResponder::setRootDispersion(double seconds)
{
    m_dispersion.store(seconds);
}

void NtpResponder::setReferenceTimePoint(TimePoint time_point)
{
    // Times that 64-bit nanoseconds since 1900 cannot hold (the invalid one included) publish 0.
    constexpr qint64 LIMIT = std::numeric_limits<qint64>::max() / NSECS_PER_SEC - 1;
    // With NSECS_PER_SEC of 1e9, LIMIT is 9223372035 seconds, so the nanosecond count cannot
    // overflow. A stored 0 means there is no reference time, which onReadyRead treats as
    // unsynchronized; a time point exactly at the 1900 origin also stores 0.
    const bool representable = time_point.isValid() && time_point.sec_since_1900 > -LIMIT &&
                               time_point.sec_since_1900 < LIMIT;
    m_reference_timestamp.store(representable ? time_point.toNsecsSince1900() : 0);
}

void NtpResponder::setReferenceId(NtpReferenceIdentifier id)
{
    m_reference_id.store(id.toUint32());
}

void NtpResponder::setSynchronized(bool synchronized)
{
    m_syncrhonized.store(synchronized);
}

void NtpResponder::start()
{
    // Nonblocking so that reads and sends never stall the thread's event loop; close-on-exec keeps
    // the descriptor out of child processes.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // errno is saved before close can change it.
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        qCritical().noquote() << QString("NTP responder not started on port %1. Cause: %2.")
                                     .arg(m_port)
                                     .arg(bindErrorText(error));
        // A failed start leaves fd at -1, so readBatch returns 0, and neither a notifier nor a
        // timer is created.
        emit portBindResult(m_port, false);
        return;
    }
    // The kernel's receive time is earlier and truer than any reading taken after the wake-up.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // fd is stored only after binding succeeds; Private's destructor closes it.
    d->fd = fd;
    d->notifier.reset(new QSocketNotifier(fd, QSocketNotifier::Read));
    connect(d->notifier.get(), &QSocketNotifier::activated, this, &NtpResponder::onReadyRead);
    qInfo().noquote() << QString("NTP responder on port %1 successfuly started.").arg(m_port);
    emit portBindResult(m_port, true);
    // Reads even when a readiness notification goes missing.
    auto* timer = new QTimer(this);
    connect(timer, &QTimer::timeout, this, &NtpResponder::onReadyRead);
    // The timer is parented to this object, and a read on an empty socket returns at once, so idle
    // ticks cost little.
    timer->start(300);
}

void NtpResponder::onReadyRead()
{
    const int count = readBatch();
    // Debug state is read once per batch.
    const bool debug = isDebugLoggingEnabled();
    for (int i = 0; i < count; ++i) {
        // Each datagram is wrapped over slot i of the batch arrays; msg_namelen is the address
        // length the kernel wrote back.
        const Datagram datagram{d->buffers[i].data(), static_cast<int>(d->messages[i].msg_len),
                                d->addresses[i], d->messages[i].msg_hdr.msg_namelen,
                                d->receive_times[i]};
        // Read once, so that the screening and the reply agree. Without a reference time the
        // clock has not been set from any source yet, whatever the service core last pushed.
        const qint64 reference_timestamp = m_reference_timestamp.load(std::memory_order_relaxed);
        const bool synchronized =
            m_syncrhonized.load(std::memory_order_relaxed) && reference_timestamp != 0;
        NtpPacket request;
        if (screenRequest(datagram, synchronized, debug, &request)) {
            writeReply(request, datagram, synchronized, reference_timestamp, debug);
        }
    }
}

int NtpResponder::readBatch()
{
    Private& p = *d;
    if (p.fd < 0) {
        return 0;
    }
    // Every header is rebuilt each turn because recvmmsg overwrote msg_namelen, msg_controllen and
    // msg_len for the previous batch.
    for (int i = 0; i < MAX_DATAGRAMS_PER_TURN; ++i) {
        p.vectors[i] = iovec{p.buffers[i].data(), RECEIVE_BUFFER_SIZE};
        msghdr& header = p.messages[i].msg_hdr;
        header = msghdr{};
        header.msg_name = &p.addresses[i];
        header.msg_namelen = sizeof(sockaddr_storage);
        header.msg_iov = &p.vectors[i];
        header.msg_iovlen = 1;
        header.msg_control = p.controls[i].data;
        header.msg_controllen = sizeof(p.controls[i].data);
        p.messages[i].msg_len = 0;
    }
    // Used only when the kernel gives no receive time stamp.
    const TimePoint read_time = TimePoint::currentTime();
    // MSG_TRUNC makes msg_len the datagram's true length even when it was cut to fit the buffer,
    // so screenRequest can reject oversized ones. Without waiting, an empty socket yields -1,
    // which the return turns into 0.
    const int count = ::recvmmsg(p.fd, p.messages.data(), MAX_DATAGRAMS_PER_TURN,
                                 MSG_DONTWAIT | MSG_TRUNC, nullptr);
    for (int i = 0; i < count; ++i) {
        p.receive_times[i] = receiveTimeOf(p.messages[i].msg_hdr, read_time);
    }
    return qMax(count, 0);
}

bool NtpResponder::screenRequest(const Datagram& datagram, bool synchronized, bool debug,
                                 NtpPacket* request)
{
    const sockaddr_storage& client = datagram.client;
    if (datagram.size < NtpPacket::minimalPacketSize() ||
        datagram.size > NtpPacket::maximalPacketSize()) {
        if (debug) {
            // The hex dump is limited to the bytes actually held in the buffer.
            const int held = qMin(datagram.size, RECEIVE_BUFFER_SIZE);
            qDebug() << "datagram size " << datagram.size
                     << " is not in range limit: " << NtpPacket::minimalPacketSize() << ".."
                     << NtpPacket::maximalPacketSize() << "), "
                     << "client address:" << hostAddressOf(client) << ", "
                     << "client port:" << portOf(client) << ", "
                     << "will be ignored. Socket data is: "
                     << QByteArray(datagram.data, held).toHex();
        }
        return false;
    }
    *request = NtpPacket();
    // Zeroing first means a short request leaves the unreceived tail fields at their defaults; the
    // size check above bounds the copy to maximalPacketSize bytes.
    std::memcpy(static_cast<void*>(request), datagram.data, static_cast<size_t>(datagram.size));

    // Only client requests are answered: answering a server-mode packet would let one spoofed
    // datagram set two responders talking to each other for ever.
    if (request->getModeFieldValue() != MODE_CLIENT) {
        if (debug) {
            qDebug().noquote() << QString("NTP request (from %1:%2 to %3 port): mode %4 is not a "
                                          "client request, will be ignored.")
                                      .arg(hostAddressOf(client).toString())
                                      .arg(portOf(client))
                                      .arg(m_port)
                                      .arg(request->getModeFieldValue());
        }
        return false;
    }

    // A zero transmit timestamp, which simple clients may send, tells one request from another
    // no better than the port does: every such request is a new one.
    if (request->transmit != NtpTimeStamp() && d->memory.checkAndInsert(keyOf(client, *request))) {
        if (debug) {
            qDebug() << "dublicated request: "
                     << QString("%1:%2 %3")
                            .arg(hostAddressOf(client).toString())
                            .arg(portOf(client))
                            .arg(request->transmit.toString(0));
        }
        return false;
    }

    // Silences version 3 requests that carry a nonzero origin timestamp while the responder is
    // unsynchronized, which includes while it has no reference time.
    if (!synchronized && request->getVnFieldValue() == REQUEST_VERSION_OLD_ZRD &&
        request->origin.toSecsSince1900() != 0) {
        if (debug) {
            qDebug().noquote()
                << QString("NTP request (from %1:%2 to %3 port): will be ignored. It's "
                           "detected as request from an old 'ZRD' client (embedded clock). "
                           "Such client ignores LI's unsynchronized value. So we have to "
                           "keep silence.")
                       .arg(hostAddressOf(client).toString())
                       .arg(portOf(client))
                       .arg(m_port);
        }
        return false;
    }
    return true;
}

void NtpResponder::writeReply(const NtpPacket& request, const Datagram& datagram, bool synchronized,
                              qint64 reference_timestamp, bool debug)
{
    // Starting from a copy keeps the request's version number and every field not set below.
    NtpPacket reply = request;
    // Leap indicator 3 marks the server as unsynchronized; 0 says no leap second is pending.
    reply.setLiFieldValue(synchronized ? 0 : 3);
    reply.setModeFieldValue(MODE_SERVER);
    reply.stratum = m_stratum.load(std::memory_order_relaxed);
    reply.poll = REPLY_POLL;
    reply.precision = m_precision;
    reply.setRootDelay(m_delay.load(std::memory_order_relaxed));
    reply.setRootDispersion(m_dispersion.load(std::memory_order_relaxed));
    reply.identifier =
        NtpReferenceIdentifier::fromUint32(m_reference_id.load(std::memory_order_relaxed));
    // Origin echoes the client's transmit timestamp so the client can match the reply to its
    // request.
    reply.origin = request.transmit;
    // Receive is the kernel time stamp from readBatch, or the read time when the kernel gave none.
    reply.receive = datagram.receive_time.toNtpTimeStamp();
    // Transmit is read as late as possible, right before sending.
    const TimePoint transmit = TimePoint::currentTime();
    // The reference time is on the source's time scale and the transmit time on our clock's: while
    // our clock is behind its source the first would come after the second, which clients refuse.
    const TimePoint reference = TimePoint::fromNsecsSince1900(reference_timestamp);
    // Example: a reference of 10.000200 s and a transmit of 10.000150 s give a positive
    // difference, so the reference is set to 10.000150; a zero reference_timestamp becomes the
    // 1900 origin and is kept as it is.
    reply.reference = (reference - transmit > 0 ? transmit : reference).toNtpTimeStamp();
    reply.transmit = transmit.toNtpTimeStamp();
    // Only minimalPacketSize bytes are sent, so anything the request carried past that length is
    // not echoed.
    const ssize_t sent =
        ::sendto(d->fd, &reply, NtpPacket::minimalPacketSize(), MSG_DONTWAIT,
                 reinterpret_cast<const sockaddr*>(&datagram.client), datagram.client_size);
    if (!debug) {
        return;
    }
    const sockaddr_storage& client = datagram.client;
    // A failed send is only logged, and only when debug logging is on.
    if (sent < 0) {
        qDebug().noquote() << QString("NTP reply to %1:%2 not sent. Cause: %3")
                                  .arg(hostAddressOf(client).toString())
                                  .arg(portOf(client))
                                  .arg(QString::fromLocal8Bit(std::strerror(errno)));
    }
    qDebug().noquote() << QString("NTP request (from %1:%2 to %3 port): client's time is %4 "
                                  "(received at %5).")
                              .arg(hostAddressOf(client).toString())
                              .arg(portOf(client))
                              .arg(m_port)
                              .arg(request.transmit.toString(0))
                              .arg(datagram.receive_time.toString());
}

} // namespace orb
