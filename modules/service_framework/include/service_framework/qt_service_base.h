#pragma once

#include <service_framework/qt_service_controller.h>

#include <QByteArray>
#include <QFlags>
#include <QString>

#include <memory>

class QtServiceBasePrivate;

// Turns a program into a Unix daemon with its own command line: derive from
// QtService<Application>, give the service its description, flags and startup type, and return
// exec() from main. The daemon copy is controlled through a per-user control socket.
class QtServiceBase
{
public:
    enum MessageType { Success = 0, Error = 1, Warning = 2, Information = 3 };

    enum ServiceFlag {
        Default = 0x00,
        CanBeSuspended = 0x01,
        CannotBeStopped = 0x02,
        NeedsStopOnShutdown = 0x04,
    };
    Q_DECLARE_FLAGS(ServiceFlags, ServiceFlag)

    // A name longer than 255 characters is cut, backslashes become characters of code 0.
    QtServiceBase(int argc, char** argv, const QString& name);
    virtual ~QtServiceBase();
    QtServiceBase(const QtServiceBase&) = delete;
    QtServiceBase& operator=(const QtServiceBase&) = delete;

    QString serviceName() const;

    QString serviceDescription() const;
    void setServiceDescription(const QString& description);

    QtServiceController::StartupType startupType() const;
    void setStartupType(QtServiceController::StartupType type);

    ServiceFlags serviceFlags() const;
    void setServiceFlags(ServiceFlags flags);

    // The most connections the control socket holds at once (16 unless set), so that its peers
    // fit the process's descriptors.
    void setMaxControlConnections(int count);

    // Acts on the first command-line argument and returns the process exit code.
    int exec();

    // Writes the message to the system log, line by line; only the daemon copy logs.
    void logMessage(const QString& message, MessageType type = Success, int id = 0,
                    uint category = 0, const QByteArray& data = QByteArray());

    static QtServiceBase* instance();

protected:
    // Called once from the first turn of the event loop.
    virtual void start() = 0;
    // Called on "terminate", before the event loop quits.
    virtual void stop();
    // Called on "pause" and "resume" when the service has CanBeSuspended.
    virtual void pause();
    virtual void resume();
    // Called on "num:<code>".
    virtual void processCommand(int code);
    // Called instead of start() when the daemon copy cannot listen on its control socket: without
    // it the copy could be neither found nor stopped, so it ends with exit code 1. The message
    // names the path and the reason; the default writes it as a critical message.
    virtual void startRefused(const QString& message);

    virtual void createApplication(int& argc, char** argv) = 0;
    virtual int executeApplication() = 0;

private:
    friend class QtServiceBasePrivate;
    friend class QtServiceSysPrivate;

    std::unique_ptr<QtServiceBasePrivate> d_ptr;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(QtServiceBase::ServiceFlags)
