#pragma once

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
// the service core's thread is only released when that thread runs again or the service core
// is deleted, so delete the service core first.
class HttpServer : public QObject
{
    Q_OBJECT

public:
    explicit HttpServer(QObject* parent = nullptr);
    ~HttpServer() override;

    HttpRequestMapper* mapper() const { return m_request_mapper; }

private:
    HttpRequestMapper* m_request_mapper;
    qtwebapp::HttpListener* m_listener;
};

} // namespace orb
