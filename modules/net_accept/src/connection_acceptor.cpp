/*
 * Drives an AcceptRule from the Qt event loop: a read notifier on the listening descriptor starts
 * a turn, which accepts connections and hands each to the receiver. When a turn ends in a pause,
 * the notifier is switched off and a single-shot timer switches it back on after the rule's pause,
 * then runs a turn. acceptFailed reports each pause as a socket error. forServer takes over a
 * QTcpServer's descriptor, after stopping the server's own accepting, and forwards failures to the
 * server's acceptError.
 */
#include "net_accept/connection_acceptor.h"

#include <QDebug>
#include <QPointer>
#include <QTcpServer>

#include <cerrno>

namespace orb {

ConnectionAcceptor::ConnectionAcceptor(int listening, const QString& name, Receiver receiver,
                                       QObject* parent, const DescriptorBudget& budget)
    : QObject(parent), m_listening(listening), m_rule(name, budget),
      m_receiver(std::move(receiver)), m_notifier(listening, QSocketNotifier::Read)
{
    // A failure is only logged; the acceptor still runs with the queue the socket already had.
    if (QString cause; !AcceptRule::useSystemListenQueue(listening, &cause))
        qWarning().noquote()
            << QStringLiteral("%1 keeps its short listen queue: %2").arg(name, cause);
    m_resume.setSingleShot(true);
    connect(&m_resume, &QTimer::timeout, this, [this] {
        m_notifier.setEnabled(true);
        // Runs a turn straight away on resume instead of waiting for the notifier to fire.
        acceptTurn();
    });
    connect(&m_notifier, &QSocketNotifier::activated, this, &ConnectionAcceptor::acceptTurn);
}

ConnectionAcceptor* ConnectionAcceptor::forServer(QTcpServer* server, const QString& name,
                                                  Receiver receiver, const DescriptorBudget& budget)
{
    // The server's own notifier would accept beside this one.
    server->pauseAccepting();
    // The server becomes the parent, so the acceptor is deleted with it.
    auto* acceptor = new ConnectionAcceptor(int(server->socketDescriptor()), name,
                                            std::move(receiver), server, budget);
    connect(acceptor, &ConnectionAcceptor::acceptFailed, server, &QTcpServer::acceptError);
    return acceptor;
}

void ConnectionAcceptor::acceptTurn()
{
    // The receiver may delete this acceptor, or close the socket and then delete it: it is called
    // through a copy, and nothing of the acceptor is touched once it is gone.
    const QPointer<ConnectionAcceptor> alive(this);
    const Receiver receiver = m_receiver;
    const AcceptRule::Turn turn =
        m_rule.acceptTurn(m_listening, [&receiver, &alive](const AcceptedConnection& connection) {
            receiver(connection);
            // False makes the rule end the turn as Stopped once the receiver has deleted the
            // acceptor.
            return !alive.isNull();
        });
    if (turn != AcceptRule::Turn::Pause)
        return;
    const int error = m_rule.lastError();
    m_notifier.setEnabled(false);
    m_resume.start(m_rule.pauseMs());
    // Descriptor or memory exhaustion becomes SocketResourceError; any other error that paused the
    // rule becomes UnknownSocketError.
    emit acceptFailed(error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM
                          ? QAbstractSocket::SocketResourceError
                          : QAbstractSocket::UnknownSocketError);
}

} // namespace orb
