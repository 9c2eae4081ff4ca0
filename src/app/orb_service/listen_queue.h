#pragma once

#include <QString>

class QTcpServer;

namespace orb {

// Qt listens with a queue of 50 connections, which a flood keeps full, so that a genuine peer's
// connection waits for a retransmission. Listening again on the same socket only enlarges the
// queue to the system's size. False, with the cause, when the system refuses.
bool enlargeListenQueue(QTcpServer& server, QString* cause);

// Lets `server` accept again after an accept error. Its socket engine would report the same error
// again whenever a later accept finds the queue empty, pausing the server after every connection;
// a new engine on the same listening socket forgets it. Without a descriptor to spare for that, the
// old engine just tries again. False, with the cause, when the socket cannot be taken up again.
bool resumeAcceptingAfterError(QTcpServer& server, QString* cause);

} // namespace orb
