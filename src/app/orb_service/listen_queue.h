#pragma once

#include <QString>

class QTcpServer;

namespace orb {

// Qt listens with a queue of 50 connections, which a flood keeps full, so that a genuine peer's
// connection waits for a retransmission. Listening again on the same socket only enlarges the
// queue to the system's size. False, with the cause, when the system refuses.
bool enlargeListenQueue(QTcpServer& server, QString* cause);

} // namespace orb
