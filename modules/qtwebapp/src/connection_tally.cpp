#include "connection_tally.h"

#include <sys/socket.h>

#include <algorithm>

namespace qtwebapp {

struct ConnectionTally::Held
{
    int fd;
    QByteArray address;
    // Accepted, or last answered: the connection owes a request from then on.
    Clock::time_point since;
    bool serving = false;
    bool ending = false;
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
        release(stale.value()->address);
        delete stale.value();
        m_waiting.erase(stale);
    }
    if (m_per_address.value(address) >= m_max_per_address)
        return Verdict::OverAddress;
    if (m_total >= m_max_total) {
        if (m_owing.empty() || m_ending >= MAX_ENDING)
            return Verdict::OverTotal;
        end(m_owing.begin()->second, announce);
    }
    ++m_per_address[address];
    ++m_total;
    m_waiting.insert(fd, new Held{fd, address, m_now()});
    return Verdict::Admitted;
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
            release(held->address);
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
    release(held->address);
    delete held;
}

void ConnectionTally::serving(Held* held)
{
    if (!held)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (held->ending || held->serving)
        return;
    m_owing.erase({held->since, held});
    held->serving = true;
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
    held->since = m_now();
    m_owing.emplace(held->since, held);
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
        announce(held->address);
    m_owing.erase({held->since, held});
    held->ending = true;
    ++m_ending;
    release(held->address);
    // Under the lock: until the library reports the connection closed, which it does before it
    // closes the descriptor, the descriptor is still this connection's.
    ::shutdown(held->fd, SHUT_RDWR);
}

void ConnectionTally::release(const QByteArray& address)
{
    --m_total;
    const auto from_address = m_per_address.find(address);
    if (from_address != m_per_address.end() && --from_address.value() <= 0)
        m_per_address.erase(from_address);
}

} // namespace qtwebapp
