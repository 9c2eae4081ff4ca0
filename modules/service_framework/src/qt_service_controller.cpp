/*
 * Lets another program find, install, start and command a service by its name. Facts about the
 * installation come from a system-scope QSettings group for each service. Whether it runs is
 * judged by whether its control socket accepts a connection. Stop, pause, resume and numbered
 * commands go to that socket as text through QtServiceControllerPrivate::send. install() runs the
 * service program with "-i" and judges by how it exits.
 */
#include <service_framework/qt_service_controller.h>

#include "control_socket.h"
#include "qt_unix_socket.h"
#include "service_record.h"

#include <QProcess>
#include <QSettings>

#include <cstdio>

using namespace qtservice;

namespace {

// How long "-i" of the installed program may take.
constexpr int INSTALL_TIMEOUT_MS = 30000;

// Reads one key of the service's record under organization, services group, then the service's
// name. A missing service or key gives an invalid QVariant, which toString() turns into an empty
// text and toInt() into 0.
QVariant recordValue(const QString& serviceName, const char* key)
{
    QSettings settings(QSettings::SystemScope, QLatin1String(SETTINGS_ORGANIZATION));
    settings.beginGroup(QLatin1String(SERVICES_GROUP));
    settings.beginGroup(serviceName);
    return settings.value(QLatin1String(key));
}

} // namespace

class QtServiceControllerPrivate
{
public:
    // Each command opens its own exchange with the socket path derived from the service name. The
    // result is whatever sendControlCommand reports.
    bool send(const QString& command) const
    {
        return sendControlCommand(controlSocketPath(serviceName), command);
    }

    QString serviceName;
};

QtServiceController::QtServiceController(const QString& name)
    : d_ptr(std::make_unique<QtServiceControllerPrivate>())
{
    d_ptr->serviceName = name;
}

QtServiceController::~QtServiceController() = default;

QString QtServiceController::serviceName() const
{
    return d_ptr->serviceName;
}

bool QtServiceController::isInstalled() const
{
    QSettings settings(QSettings::SystemScope, QLatin1String(SETTINGS_ORGANIZATION));
    settings.beginGroup(QLatin1String(SERVICES_GROUP));
    return settings.childGroups().contains(d_ptr->serviceName);
}

// Running means only that something accepts a connection on this name's control socket. The
// connection is not used any further.
bool QtServiceController::isRunning() const
{
    QtUnixSocket socket;
    return socket.connectTo(controlSocketPath(d_ptr->serviceName));
}

QString QtServiceController::serviceDescription() const
{
    return recordValue(d_ptr->serviceName, DESCRIPTION_KEY).toString();
}

QtServiceController::StartupType QtServiceController::startupType() const
{
    // A record without the key gives 0, cast to StartupType.
    return StartupType(recordValue(d_ptr->serviceName, STARTUP_TYPE_KEY).toInt());
}

QString QtServiceController::serviceFilePath() const
{
    return recordValue(d_ptr->serviceName, PATH_KEY).toString();
}

bool QtServiceController::install(const QString& serviceFilePath, const QString& account,
                                  const QString& password)
{
    QProcess process;
    // The child's output and errors go to this process's own channels, so the install's messages
    // reach the user.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(serviceFilePath, {QStringLiteral("-i"), account, password});
    // A child still running after 30 seconds is killed and waited for, and the install counts as
    // failed.
    if (!process.waitForFinished(INSTALL_TIMEOUT_MS)) {
        process.kill();
        process.waitForFinished();
        return false;
    }
    // Success needs both a normal exit and exit code 0, so a crash counts as a failure whatever
    // code it left.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

bool QtServiceController::uninstall()
{
    QSettings settings(QSettings::SystemScope, QLatin1String(SETTINGS_ORGANIZATION));
    settings.beginGroup(QLatin1String(SERVICES_GROUP));
    settings.remove(d_ptr->serviceName);
    settings.endGroup();
    // Writes the removal out before status() is read, so a failed write shows up there.
    settings.sync();
    if (settings.status() == QSettings::AccessError) {
        std::fprintf(stderr, "Cannot uninstall \"%s\". Cannot write to: %s. Check permissions.\n",
                     d_ptr->serviceName.toLatin1().constData(),
                     settings.fileName().toLatin1().constData());
    }
    // Any other error also fails, but without a message.
    return settings.status() == QSettings::NoError;
}

bool QtServiceController::start(const QStringList& arguments)
{
    // Refuses when the socket already answers, and when the service has no record.
    if (!isInstalled() || isRunning())
        return false;
    return QProcess::startDetached(serviceFilePath(), arguments);
}

bool QtServiceController::start()
{
    return start(QStringList());
}

bool QtServiceController::stop()
{
    return d_ptr->send(QStringLiteral("terminate"));
}

bool QtServiceController::pause()
{
    return d_ptr->send(QStringLiteral("pause"));
}

bool QtServiceController::resume()
{
    return d_ptr->send(QStringLiteral("resume"));
}

bool QtServiceController::sendCommand(int code)
{
    // A code travels as "num:" followed by the decimal number; code 7, for example, is sent as
    // "num:7".
    return d_ptr->send(QStringLiteral("num:") + QString::number(code));
}
