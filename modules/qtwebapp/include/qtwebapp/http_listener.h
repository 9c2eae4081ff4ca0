#pragma once

#include "qtwebapp/http_server_config.h"

#include <QObject>

#include <memory>

namespace qtwebapp {

class HttpRequestHandler;

// Accepts HTTP/1.1 connections from its construction on and hands each complete request to the
// handler in a connection thread of its own. A request over the size limit is answered 413 and
// one that finds every connection thread busy 503, neither reaching the handler.
//
// `close` stops accepting and answers 503 to whatever request is still to come, without waiting;
// the destructor does the same and then waits for the `service` calls already running: the
// handler must outlive the listener, and no call reaches it once the destructor has returned.
class HttpListener : public QObject
{
    Q_OBJECT

public:
    HttpListener(const HttpServerConfig& config, HttpRequestHandler* handler,
                 QObject* parent = nullptr);
    ~HttpListener() override;

    // False once closed.
    bool isListening() const;

    // Stops accepting connections; requests that arrive later on open connections get 503
    // without reaching the handler. Calls already in `service` go on; the caller may keep serving
    // what they wait for and delete the listener once they are done.
    void close();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace qtwebapp
