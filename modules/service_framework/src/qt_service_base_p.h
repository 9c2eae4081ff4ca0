#pragma once

#include "qt_service_sys_private.h"

#include <service_framework/qt_service_base.h>
#include <service_framework/qt_service_controller.h>

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QtServiceBasePrivate
{
public:
    QtServiceBasePrivate(QtServiceBase* q, const QString& name, const QStringList& arguments);
    ~QtServiceBasePrivate();

    // Creates the application and runs its event loop; as a daemon with the control socket.
    // SIGTERM and SIGINT stop it like "terminate". Returns the loop's exit code, or -1 when no
    // application was created.
    int run(bool asService, const QStringList& arguments);
    // The parent side of a daemon start: false when a copy of this user runs or the detached
    // start fails. A copy that is stopping is waited for, up to the stop time-out.
    bool start();
    // Whether the control socket of this user is free, or becomes free within the stop time-out
    // because the copy there is stopping.
    bool noCopyRuns();
    // "-t": sends "terminate" and waits until that copy has ended; the exit code.
    int terminate();
    void startService();
    // The program's absolute path, found from argv[0] like a shell would.
    QString filePath() const;
    // What the detached copy runs: the executable itself when /proc names it, else filePath().
    QString daemonProgram() const;

    bool install(const QString& account, const QString& password);
    bool sysInit();
    void sysSetPath();
    void sysCleanup();

    QtServiceBase* q_ptr;
    QString serviceDescription;
    QtServiceController::StartupType startupType = QtServiceController::ManualStartup;
    QtServiceBase::ServiceFlags serviceFlags = QtServiceBase::Default;
    int maxControlConnections = QtServiceSysPrivate::MAX_CONNECTIONS;
    QStringList args;
    QtServiceController controller;
    std::unique_ptr<QtServiceSysPrivate> sysd;
};

// Calls the service's start hook from the event loop.
class QtServiceStarter : public QObject
{
    Q_OBJECT
public:
    explicit QtServiceStarter(QtServiceBasePrivate* service) : d(service) {}

public slots:
    void slotStart() { d->startService(); }

private:
    QtServiceBasePrivate* d;
};
