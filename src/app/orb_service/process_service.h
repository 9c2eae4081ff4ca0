#pragma once

#include "service_core_gate.h"

#include <service_framework/qt_service.h>

#include <QCoreApplication>
#include <QScopedPointer>

#include <functional>

namespace orb {
class HttpServer;
class Service;
} // namespace orb

// The daemon as the daemon framework runs it: the start hook builds logging, the service core
// and the HTTP API; the stop hook closes the API, and the end of the event loop takes them down.
class Service : public QtService<QCoreApplication>
{
public:
    Service(int argc, char** argv);
    ~Service() override;

protected:
    void start() override;
    void stop() override;
    // Writes the refusal into the log, and on to where the start was asked for.
    void startRefused(const QString& message) override;

private:
    // Stops the HTTP API from taking requests and from letting them into the service core.
    void refuseRequests();
    // Refuses requests, deletes the service core once no HTTP request is inside it any more, then
    // the HTTP server, and releases the logger.
    void shutDown();
    // Runs `work` on the service core in the service core's thread, for an HTTP connection
    // thread; false when there is no service core.
    bool callServiceCore(const std::function<void(orb::Service&)>& work);

    // Before the two below, so that it outlasts every HTTP connection thread.
    orb::ServiceCoreGate m_core_gate;
    QScopedPointer<orb::Service> m_worker;
    QScopedPointer<orb::HttpServer> m_httpserver;
};
