#pragma once

#include "net_accept/accept_rule.h"

#include <QAbstractSocket>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

class QTcpServer;

namespace orb {

// Takes connections from a listening socket (TCP or Unix-domain) by the accept rule, in the event
// loop of its thread, and hands each one to its receiver, which wraps the descriptor in a socket
// of its own or closes it. The listening socket stays the caller's: delete the acceptor before
// closing it (the receiver may do both).
class ConnectionAcceptor : public QObject
{
    Q_OBJECT
public:
    // Gets each connection and owns its descriptor from then on.
    using Receiver = std::function<void(const AcceptedConnection&)>;

    // Listens again on the socket with the system's queue (a refusal is logged; the socket keeps
    // listening as it did) and starts watching it.
    ConnectionAcceptor(int listening, const QString& name, Receiver receiver,
                       QObject* parent = nullptr,
                       const DescriptorBudget& budget = DescriptorBudget());

    // An acceptor for a listening QTcpServer, its child: the server stops accepting by itself
    // (nothing may call its nextPendingConnection(), which would start it again) and reports
    // every failed accept through its acceptError().
    static ConnectionAcceptor* forServer(QTcpServer* server, const QString& name, Receiver receiver,
                                         const DescriptorBudget& budget = DescriptorBudget());

    AcceptRule& rule() { return m_rule; }
    bool isPaused() const { return m_resume.isActive(); }

signals:
    // Every accept that failed for want of resources, however many an episode has.
    void acceptFailed(QAbstractSocket::SocketError error);

private:
    void acceptTurn();

    const int m_listening;
    AcceptRule m_rule;
    Receiver m_receiver;
    QSocketNotifier m_notifier;
    // Single and restarted, so that a pause never has more than one end pending.
    QTimer m_resume;
};

} // namespace orb
