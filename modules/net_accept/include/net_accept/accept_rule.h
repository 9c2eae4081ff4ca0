#pragma once

#include "net_accept/descriptor_budget.h"

#include <QHostAddress>
#include <QString>

#include <functional>

#include <sys/socket.h>

namespace orb {

// A connection taken from a listening socket; whoever receives it owns the descriptor.
struct AcceptedConnection
{
    int descriptor = -1;
    sockaddr_storage address{};
    socklen_t length = 0;

    // Null for a Unix-domain peer.
    QHostAddress peer() const;
    quint16 peerPort() const;
};

// How every listener takes its connections, whatever waits for them: the system's listen queue,
// a bounded number of accepts per turn so that one flooded port cannot starve the rest of the
// process, a pause that holds while the system has no descriptors or memory for a connection,
// one log line per episode, and refusal (accepted and closed at once) while the descriptors left
// are the process's own reserve.
class AcceptRule
{
public:
    static constexpr int MAX_PER_TURN = 16;
    static constexpr int PAUSE_MS = 100;

    enum class Turn {
        // Nothing more waits.
        Drained,
        // The turn took its share; more may wait.
        More,
        // Accepting failed for want of resources: wait pauseMs() without watching the socket.
        Pause,
        // The receiver stopped the turn.
        Stopped,
    };
    // Gets each connection; false stops the turn at once (the receiver may have closed the
    // listener, or gone along with this rule).
    using Take = std::function<bool(const AcceptedConnection&)>;

    // `name` says which listener in the log lines, as in "HTTP listener on port 10164".
    explicit AcceptRule(const QString& name, const DescriptorBudget& budget = DescriptorBudget());

    // Listens again on the socket with the system's largest queue: a flood fills a small one and
    // a genuine peer's connection then waits for a retransmission. False, with the cause, when
    // the system refuses.
    static bool useSystemListenQueue(int listening, QString* cause);

    // Accepts what waits on the non-blocking listening socket, at most MAX_PER_TURN.
    Turn acceptTurn(int listening, const Take& take);

    // Accepts on the calling thread, waiting with poll, until `wake` becomes readable.
    void run(int listening, int wake, const Take& take);

    int pauseMs() const { return m_pauseMs; }
    void setPauseMs(int ms) { m_pauseMs = ms; }
    // The error of the last failed accept that made the rule pause; 0 when none.
    int lastError() const { return m_lastError; }

private:
    void refuse(int descriptor, int open, int limit);

    const QString m_name;
    const DescriptorBudget m_budget;
    int m_pauseMs = PAUSE_MS;
    int m_lastError = 0;
    // From a failed accept until the next one succeeds.
    bool m_failing = false;
    // From a refused connection until the next one is taken.
    bool m_refusing = false;
};

} // namespace orb
