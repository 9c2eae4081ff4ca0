#include "net_accept/accept_rule.h"

#include <QDebug>

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

namespace orb {

namespace {

// Errors after which the next accept may well succeed: the peer gave up, the network or a
// firewall dropped that one connection, or nothing waits.
bool isPassing(int error)
{
    switch (error) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return true;
    default:
        return false;
    }
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QHostAddress AcceptedConnection::peer() const
{
    if (address.ss_family != AF_INET && address.ss_family != AF_INET6)
        return QHostAddress();
    return QHostAddress(reinterpret_cast<const sockaddr*>(&address));
}

quint16 AcceptedConnection::peerPort() const
{
    if (address.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    return 0;
}

AcceptRule::AcceptRule(const QString& name, const DescriptorBudget& budget)
    : m_name(name), m_budget(budget)
{
}

bool AcceptRule::useSystemListenQueue(int listening, QString* cause)
{
    if (::listen(listening, SOMAXCONN) == 0)
        return true;
    *cause = errorText(errno);
    return false;
}

AcceptRule::Turn AcceptRule::acceptTurn(int listening, const Take& take)
{
    // Counted once a turn; what this turn takes is added as it goes.
    const int limit = m_budget.limit();
    int open = m_budget.openDescriptors();
    for (int taken = 0; taken < MAX_PER_TURN; ++taken) {
        AcceptedConnection connection;
        connection.length = sizeof connection.address;
        connection.descriptor =
            ::accept4(listening, reinterpret_cast<sockaddr*>(&connection.address),
                      &connection.length, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection.descriptor < 0) {
            const int error = errno;
            if (error == EAGAIN || error == EWOULDBLOCK)
                return Turn::Drained;
            if (isPassing(error))
                continue;
            // Out of descriptors (EMFILE, ENFILE) or memory (ENOBUFS, ENOMEM), or a fault of the
            // socket itself: what ends it is not ours to wait for, and the queue holds the rest.
            if (!m_failing)
                qWarning().noquote() << QStringLiteral("%1 cannot accept connections for now "
                                                       "(%2); it tries again every %3 ms.")
                                            .arg(m_name, errorText(error))
                                            .arg(m_pauseMs);
            m_failing = true;
            m_lastError = error;
            return Turn::Pause;
        }
        m_failing = false;
        m_lastError = 0;
        ++open;
        if (open > limit - m_budget.reserve()) {
            refuse(connection.descriptor, open, limit);
            --open;
            continue;
        }
        m_refusing = false;
        if (!take(connection))
            return Turn::Stopped;
    }
    return Turn::More;
}

void AcceptRule::refuse(int descriptor, int open, int limit)
{
    ::close(descriptor);
    if (m_refusing)
        return;
    m_refusing = true;
    qWarning().noquote() << QStringLiteral("%1 refuses connections: %2 of %3 descriptors are "
                                           "open and %4 are kept for the daemon's own use.")
                                .arg(m_name)
                                .arg(open)
                                .arg(limit)
                                .arg(m_budget.reserve());
}

void AcceptRule::run(int listening, int wake, const Take& take)
{
    bool paused = false;
    for (;;) {
        // A paused rule does not watch the listening socket, or the pause would not hold.
        pollfd sockets[] = {{paused ? -1 : listening, POLLIN, 0}, {wake, POLLIN, 0}};
        const int ready = ::poll(sockets, 2, paused ? m_pauseMs : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            qCritical().noquote() << QStringLiteral("%1 cannot wait for connections: %2")
                                         .arg(m_name, errorText(errno));
            return;
        }
        if (sockets[1].revents != 0)
            return;
        const Turn turn = acceptTurn(listening, take);
        if (turn == Turn::Stopped)
            return;
        paused = turn == Turn::Pause;
    }
}

} // namespace orb
