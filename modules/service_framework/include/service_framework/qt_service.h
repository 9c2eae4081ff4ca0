#pragma once

#include <service_framework/qt_service_base.h>

#include <QPointer>

// A service whose application object is an Application (QCoreApplication or a class derived
// from it), created only in the copy that runs the service.
template <typename Application> class QtService : public QtServiceBase
{
public:
    QtService(int argc, char** argv, const QString& name) : QtServiceBase(argc, argv, name) {}

protected:
    // Null until the service runs, and again once the framework has deleted the application.
    Application* application() const { return app; }

    void createApplication(int& argc, char** argv) override { app = new Application(argc, argv); }
    int executeApplication() override { return Application::exec(); }

private:
    QPointer<Application> app;
};
