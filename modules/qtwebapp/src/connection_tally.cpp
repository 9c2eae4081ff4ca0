#include "connection_tally.h"

#include <algorithm>

namespace qtwebapp {

struct ConnectionTally::Held
{
    QByteArray address;
};

ConnectionTally::ConnectionTally(int max_total, int max_per_address)
    : m_max_total(std::max(1, max_total)), m_max_per_address(std::max(1, max_per_address))
{
}

ConnectionTally::~ConnectionTally() = default;

ConnectionTally::Verdict ConnectionTally::admit(int fd, const QByteArray& address)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The system hands out a descriptor only once it is closed: the connection that had it is
    // gone even though the library never said so.
    const auto stale = m_waiting.constFind(fd);
    if (stale != m_waiting.constEnd()) {
        release(stale.value());
        m_waiting.erase(stale);
    }
    if (m_total >= m_max_total)
        return Verdict::OverTotal;
    if (m_per_address.value(address) >= m_max_per_address)
        return Verdict::OverAddress;
    ++m_per_address[address];
    ++m_total;
    m_waiting.insert(fd, address);
    return Verdict::Admitted;
}

ConnectionTally::Held* ConnectionTally::started(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto waiting = m_waiting.constFind(fd);
    if (waiting == m_waiting.constEnd())
        return nullptr;
    auto* held = new Held{waiting.value()};
    m_waiting.erase(waiting);
    return held;
}

void ConnectionTally::closed(Held* held)
{
    if (!held)
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        release(held->address);
    }
    delete held;
}

void ConnectionTally::dropped(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto waiting = m_waiting.constFind(fd);
    if (waiting == m_waiting.constEnd())
        return;
    release(waiting.value());
    m_waiting.erase(waiting);
}

void ConnectionTally::release(const QByteArray& address)
{
    --m_total;
    const auto from_address = m_per_address.find(address);
    if (from_address != m_per_address.end() && --from_address.value() <= 0)
        m_per_address.erase(from_address);
}

} // namespace qtwebapp
