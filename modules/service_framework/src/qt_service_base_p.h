#pragma once

#include "daemon_start.h"
#include "qt_service_sys_private.h"

#include <service_framework/qt_service_base.h>
#include <service_framework/qt_service_controller.h>

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QtServiceSignalListener;

class QtServiceBasePrivate
{
public:
    QtServiceBasePrivate(QtServiceBase* q, const QString& name, const QStringList& arguments);
    ~QtServiceBasePrivate();

    // Creates the application and runs its event loop; as a daemon with the control socket.
    // SIGTERM and SIGINT stop it like "terminate"; SIGHUP, SIGUSR1, SIGUSR2 and SIGALRM are logged
    // and ignored. Returns the loop's exit code, or -1 when no application was created. A daemon
    // copy stopped by a signal before it began to serve returns 128 plus the signal's number, and
    // one stopped by "terminate" then returns 1, so that its starter does not take it for a copy
    // that did what it was started for.
    int run(bool asService, const QStringList& arguments);
    // Acts on a signal that the listener received.
    void handleSignal(int signalNumber);
    // Once the start hook is over: the copy serves, unless a stop came first.
    void finishStart();
    // The parent side of a daemon start; the exit code. A copy of this user that runs makes it
    // fail with -4, and one that is stopping is waited for, up to the stop time-out. Then it
    // waits until the detached copy serves or ends, and says why when it did not come up.
    int start();
    // Whether the control socket of this user is free, or becomes free within the stop time-out
    // because the copy there is stopping.
    bool noCopyRuns();
    // "-t": sends "terminate" and waits until that copy has ended; the exit code.
    int terminate();
    // "-p", "-r", "-c": sends the command; 0 when the daemon answered "true", else -1 with the
    // reason and the error report on standard error.
    int sendCommand(const QString& command, const char* errorReport);
    // Calls the start hook, or refuses the start when the daemon copy has no control socket.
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
    // The daemon copy's report to its starter, open until its start is over.
    qtservice::StartReport startReport;
    // While the event loop runs.
    QtServiceSignalListener* signalListener = nullptr;
    bool stopping = false;
    // The signal that stopped the service, 0 when none did.
    int stopSignal = 0;
    bool startHookCalled = false;
    // The start hook is over and no stop came before: the copy serves.
    bool serving = false;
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
