#pragma once

#include "http_function_map.h"

#include <qtwebapp/http_request_handler.h>

#include <QMutex>

namespace orb {

// Routes the HTTP API: "/api/status", "/api/config" and "/metrics" by path prefix, and a fixed
// status page for every other path.
class HttpRequestMapper : public qtwebapp::HttpRequestHandler
{
    Q_OBJECT

public:
    explicit HttpRequestMapper(QObject* parent = nullptr);

    // Replaces the registered functions; safe while requests are being served.
    void regFunctionMap(const HttpFunctionMap& function_map);

    void service(qtwebapp::HttpRequest& request, qtwebapp::HttpResponse& response) override;

private:
    HttpFunctionMap functionMap() const;

    // The listener serves from its construction on, so a request may race the registration.
    mutable QMutex m_mutex;
    HttpFunctionMap m_function_map;
};

} // namespace orb
