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
// and the HTTP API, the stop hook (and, should the event loop end some other way, its end) takes
// them down again.
class Service : public QtService<QCoreApplication>
{
public:
    Service(int argc, char** argv);
    ~Service() override;

protected:
    void start() override;
    void stop() override;

private:
    // Deletes the service core and then the HTTP server once no HTTP request is inside the
    // service core any more; does nothing when they are gone already.
    void shutDown();
    // Runs `work` on the service core in the service core's thread, for an HTTP connection
    // thread; false when there is no service core.
    bool callServiceCore(const std::function<void(orb::Service&)>& work);

    // Before the two below, so that it outlasts every HTTP connection thread.
    orb::ServiceCoreGate m_core_gate;
    QScopedPointer<orb::Service> m_worker;
    QScopedPointer<orb::HttpServer> m_httpserver;
    bool m_shutting_down = false;
};
