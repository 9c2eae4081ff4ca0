#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QtServiceControllerPrivate;

// The client side of a service: its installation record in the system-scope settings of
// "QtSoftware" and the commands sent to a running copy over its control socket.
class QtServiceController
{
public:
    enum StartupType { AutoStartup = 0, ManualStartup = 1 };

    explicit QtServiceController(const QString& name);
    virtual ~QtServiceController();
    QtServiceController(const QtServiceController&) = delete;
    QtServiceController& operator=(const QtServiceController&) = delete;

    bool isInstalled() const;
    // True when something accepts a connection on the control socket.
    bool isRunning() const;

    QString serviceName() const;
    QString serviceDescription() const;
    StartupType startupType() const;
    QString serviceFilePath() const;

    // Runs the program with "-i", account and password and waits for it to finish.
    static bool install(const QString& serviceFilePath, const QString& account = QString(),
                        const QString& password = QString());
    bool uninstall();

    // Starts the installed program, detached, unless it is already running.
    bool start(const QStringList& arguments);
    bool start();

    // Each sends one command and tells whether the daemon answered "true"; no daemon, a refusal
    // and no answer within the time limit all give false.
    bool stop();
    bool pause();
    bool resume();
    bool sendCommand(int code);

private:
    std::unique_ptr<QtServiceControllerPrivate> d_ptr;
};
