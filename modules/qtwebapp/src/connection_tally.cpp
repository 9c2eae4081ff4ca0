#include "connection_tally.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace qtwebapp {

namespace {

// Whether the system still holds bytes written to `fd` that the peer has not acknowledged, or for
// a local socket not read.
bool holdsUntaken(int fd)
{
    int queued = 0;
    return ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued > 0;
}

} // namespace

struct ConnectionTally::Held
{
    int fd;
    QByteArray address;
    QByteArray share;
    // Accepted, last answered, or the start of the answer it owes: it owes from then on.
    Clock::time_point since;
    bool serving = false;
    bool ending = false;
    // An answer the peer has not taken yet, and when it started: while one is, the connection owes
    // that answer rather than a request.
    bool untaken = false;
    Clock::time_point untaken_since{};
};

ConnectionTally::ConnectionTally(int max_total, int max_per_address,
                                 std::function<Clock::time_point()> now)
    : m_max_total(std::max(1, max_total)), m_max_per_address(std::max(1, max_per_address)),
      m_now(std::move(now))
{
}

ConnectionTally::~ConnectionTally()
{
    qDeleteAll(m_waiting);
}

ConnectionTally::Verdict ConnectionTally::admit(int fd, const QByteArray& address,
                                                const Announce& announce)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The system hands out a descriptor only once it is closed: the connection that had it is
    // gone even though the library never said so.
    const auto stale = m_waiting.find(fd);
    if (stale != m_waiting.end()) {
        release(stale.value()->share);
        delete stale.value();
        m_waiting.erase(stale);
    }
    const QByteArray share = shareOf(address);
    if (m_per_address.value(share) >= m_max_per_address)
        return Verdict::OverAddress;
    if (m_total >= m_max_total) {
        Held* const longest = owingLongest();
        if (!longest || m_ending >= MAX_ENDING)
            return Verdict::OverTotal;
        end(longest, announce);
    }
    ++m_per_address[share];
    ++m_total;
    m_waiting.insert(fd, new Held{fd, address, share, m_now()});
    return Verdict::Admitted;
}

QByteArray ConnectionTally::shareOf(const QByteArray& address)
{
    in6_addr ipv6{};
    if (::inet_pton(AF_INET6, address.constData(), &ipv6) != 1)
        return address;
    char text[INET6_ADDRSTRLEN];
    if (IN6_IS_ADDR_V4MAPPED(&ipv6))
        return ::inet_ntop(AF_INET, ipv6.s6_addr + 12, text, sizeof text) ? QByteArray(text)
                                                                          : address;
    std::memset(ipv6.s6_addr + 8, 0, 8);
    if (!::inet_ntop(AF_INET6, &ipv6, text, sizeof text))
        return address;
    return QByteArray(text) + "/64";
}

ConnectionTally::Held* ConnectionTally::started(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Held* const held = m_waiting.take(fd);
    if (held)
        m_owing.emplace(held->since, held);
    return held;
}

void ConnectionTally::closed(Held* held)
{
    if (!held)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (held->ending) {
            --m_ending;
        } else {
            m_owing.erase({held->since, held});
            release(held->share);
        }
    }
    delete held;
}

void ConnectionTally::dropped(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Held* const held = m_waiting.take(fd);
    if (!held)
        return;
    release(held->share);
    delete held;
}

bool ConnectionTally::serving(Held* held)
{
    if (!held)
        return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (held->ending)
        return false;
    if (held->serving)
        return true;
    m_owing.erase({held->since, held});
    held->serving = true;
    if (!holdsUntaken(held->fd))
        held->untaken = false;
    return true;
}

void ConnectionTally::answering(Held* held)
{
    if (!held)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (held->ending)
        return;
    if (!held->untaken) {
        held->untaken = true;
        held->untaken_since = m_now();
    }
    m_owing.erase({held->since, held});
    held->serving = false;
    owe(held, held->untaken_since);
}

void ConnectionTally::answered(Held* held)
{
    if (!held)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (held->ending)
        return;
    m_owing.erase({held->since, held});
    held->serving = false;
    // Written is not taken: a peer that reads nothing owes from the answer's start still.
    held->untaken = held->untaken && holdsUntaken(held->fd);
    owe(held, held->untaken ? held->untaken_since : m_now());
}

ConnectionTally::Held* ConnectionTally::owingLongest() const
{
    const Clock::time_point fresh = m_now() - ANSWER_GRACE;
    for (const auto& owing : m_owing) {
        if (!owing.second->untaken || owing.first <= fresh)
            return owing.second;
    }
    return nullptr;
}

void ConnectionTally::owe(Held* held, Clock::time_point since)
{
    held->since = since;
    m_owing.emplace(since, held);
}

int ConnectionTally::endOverdue(Clock::duration deadline, const Announce& announce)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const Clock::time_point due = m_now() - deadline;
    int ended = 0;
    for (; !m_owing.empty() && m_owing.begin()->first < due; ++ended)
        end(m_owing.begin()->second, announce);
    return ended;
}

int ConnectionTally::total() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_total;
}

int ConnectionTally::ending() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_ending;
}

void ConnectionTally::end(Held* held, const Announce& announce)
{
    if (announce)
        announce(held->address, held->untaken ? Owed::Answer : Owed::Request);
    m_owing.erase({held->since, held});
    held->ending = true;
    ++m_ending;
    release(held->share);
    // Under the lock: until the library reports the connection closed, which it does before it
    // closes the descriptor, the descriptor is still this connection's.
    ::shutdown(held->fd, SHUT_RDWR);
}

void ConnectionTally::release(const QByteArray& share)
{
    --m_total;
    const auto from_address = m_per_address.find(share);
    if (from_address != m_per_address.end() && --from_address.value() <= 0)
        m_per_address.erase(from_address);
}

} // namespace qtwebapp
