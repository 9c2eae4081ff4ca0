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
    // A connection that stays silent this long while a request is due is closed.
    int readTimeout = 10000;
    // Requests handled at once; one more is answered 503. The threads are started as needed; one
    // that cannot be started is no more than a busy one.
    int maxThreads = 100;
    // A thread that has served nothing for this long ends.
    int idleThreadTimeout = 30000;
    // Connections held at once, in all and from one client address; one more is closed at once.
    // One client can so take every thread while another address still gets in.
    int maxConnections = 200;
    int maxConnectionsPerAddress = 100;
};

} // namespace qtwebapp
