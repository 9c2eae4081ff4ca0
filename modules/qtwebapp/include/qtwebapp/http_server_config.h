#pragma once

#include <QtGlobal>

namespace qtwebapp {

// Settings of an HTTP listener; the defaults suit a small API embedded in a daemon.
struct HttpServerConfig
{
    // Listens on every local address, IPv6 and IPv4.
    quint16 port = 8080;
    // Largest request body accepted; a longer one is answered 413 without reaching the handler.
    qint64 maxRequestSize = 16000;
    // A connection that stays silent this long while a request is due is closed; so is one that
    // has not delivered a whole request this long after its accept or its last answer, and one
    // whose peer has not taken an answer this long after it began.
    int readTimeout = 10000;
    // Requests handled at once; one more is answered 503. The threads are started as needed; one
    // that cannot be started is no more than a busy one.
    int maxThreads = 100;
    // A thread that has served nothing for this long ends.
    int idleThreadTimeout = 30000;
    // Connections held at once, in all and from one client address (an IPv6 one by its /64). One
    // more from an address that has its share is closed at once; one more when all are taken gets
    // the place of the connection that has owed a request, or the taking of an answer, longest.
    // So a few addresses cannot hold them all.
    int maxConnections = 200;
    int maxConnectionsPerAddress = 16;
};

} // namespace qtwebapp
