#pragma once

#include <net_accept/listener_caps.h>

#include <QObject>

namespace qtwebapp {
class HttpListener;
}

namespace orb {

class HttpRequestMapper;

// The HTTP API on TCP port 10164: listens from its construction on and serves through its
// request mapper, with which the entry point registers the service core's functions.
//
// Deleting it waits for requests that are inside a registered function; a function blocked on
// the service core's thread is only released when that thread runs again, so close it first,
// let the running requests finish while that thread runs, and delete it afterwards.
class HttpServer : public QObject
{
    Q_OBJECT

public:
    // Holds at most the caps' HTTP connections.
    explicit HttpServer(const ListenerCaps& caps = ListenerCaps(), QObject* parent = nullptr);
    ~HttpServer() override;

    HttpRequestMapper* mapper() const { return m_request_mapper; }

    // Stops accepting; later requests get 503, running ones go on (see qtwebapp::HttpListener).
    void close();

private:
    HttpRequestMapper* m_request_mapper;
    qtwebapp::HttpListener* m_listener;
};

} // namespace orb
