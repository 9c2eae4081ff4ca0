#include <net_accept/handshake_gate.h>

#include <QTcpSocket>
#include <QTimer>

#include <algorithm>

namespace orb {

HandshakeGate::HandshakeGate(int max_waiting, int max_identified,
                             std::chrono::milliseconds deadline, Evict evict, QObject* parent)
    : QObject(parent), m_max_waiting(max_waiting), m_max_identified(max_identified),
      m_deadline(deadline), m_evict(std::move(evict))
{
}

void HandshakeGate::setMaxWaiting(int count)
{
    m_max_waiting = std::max(count, 1);
}

void HandshakeGate::setMaxIdentified(int count)
{
    m_max_identified = std::max(count, 0);
}

void HandshakeGate::setDeadline(std::chrono::milliseconds deadline)
{
    m_deadline = deadline;
}

int HandshakeGate::maxWaiting() const
{
    return m_max_waiting;
}

int HandshakeGate::maxIdentified() const
{
    return m_max_identified;
}

std::chrono::milliseconds HandshakeGate::deadline() const
{
    return m_deadline;
}

void HandshakeGate::admit(QTcpSocket* socket)
{
    makeRoom();
    m_waiting.append(socket);
    // Owned by the socket, so that it goes with a peer that leaves early: a deadline kept in the
    // event loop until it passes would pile up under a flood and slow every other timer.
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    connect(deadline, &QTimer::timeout, this, [this, socket] {
        if (!m_waiting.contains(socket))
            return;
        m_evict(socket, Eviction::DeadlinePassed);
        remove(socket);
    });
    deadline->start(m_deadline);
}

void HandshakeGate::makeRoom()
{
    while (m_waiting.size() >= m_max_waiting) {
        QTcpSocket* const oldest = m_waiting.first();
        // Many peers connecting at once are all accepted before any is read: what the oldest has
        // sent is served first, and it leaves the list identified instead of closed when its
        // identity was there.
        oldest->waitForReadyRead(0);
        if (m_waiting.value(0) != oldest)
            continue;
        m_evict(oldest, Eviction::TooManyWaiting);
        remove(oldest);
    }
}

bool HandshakeGate::identify(QTcpSocket* socket)
{
    if (!m_waiting.contains(socket) || m_identified.size() >= m_max_identified)
        return false;
    m_waiting.removeOne(socket);
    m_identified.append(socket);
    return true;
}

bool HandshakeGate::remove(QTcpSocket* socket)
{
    return m_waiting.removeOne(socket) || m_identified.removeAll(socket) > 0;
}

bool HandshakeGate::isWaiting(const QTcpSocket* socket) const
{
    return m_waiting.contains(const_cast<QTcpSocket*>(socket));
}

bool HandshakeGate::isIdentified(const QTcpSocket* socket) const
{
    return m_identified.contains(const_cast<QTcpSocket*>(socket));
}

int HandshakeGate::waitingCount() const
{
    return m_waiting.size();
}

const QList<QTcpSocket*>& HandshakeGate::identified() const
{
    return m_identified;
}

} // namespace orb
