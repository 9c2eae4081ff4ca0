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
    // Requests handled at once; one more is answered 503.
    int maxThreads = 100;
};

} // namespace qtwebapp
