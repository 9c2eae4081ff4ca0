#include "http_server.h"

#include "http_request_mapper.h"

#include <orb_types/protocol.h>

#include <qtwebapp/http_listener.h>
#include <qtwebapp/http_server_config.h>

namespace orb {

HttpServer::HttpServer(const ListenerCaps& caps, QObject* parent)
    : QObject(parent), m_request_mapper(new HttpRequestMapper(this))
{
    qtwebapp::HttpServerConfig config;
    config.port = COMMUNICATION_PORT_JSON;
    config.maxConnections = caps.httpConnections;
    config.maxConnectionsPerAddress = caps.httpConnectionsPerAddress;
    m_listener = new qtwebapp::HttpListener(config, m_request_mapper, this);
}

void HttpServer::close()
{
    m_listener->close();
}

HttpServer::~HttpServer()
{
    // The connection threads must end before the mapper they call goes with the other children.
    delete m_listener;
}

} // namespace orb
