#include <service_framework/qt_service_base.h>

#include "argument_vector.h"
#include "control_socket.h"
#include "qt_service_base_p.h"
#include "qt_service_signal_listener.h"
#include "qt_unix_socket.h"
#include "service_record.h"
#include "socket_file.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QtServiceBase* g_instance = nullptr;

constexpr int MAX_NAME_LENGTH = 255;
constexpr char SELF_EXE[] = "/proc/self/exe";
constexpr mode_t DAEMON_UMASK = 027;

const char HELP_TEXT[] =
    "\n%s -[i|u|e|t|p|r|c|v|h]\n"
    "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account "
    "and password\n"
    "\t-u(ninstall)\t: Uninstall the service.\n"
    "\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
    "\t-t(erminate)\t: Stop the service.\n"
    "\t-p(ause)\t: Pause the service.\n"
    "\t-r(esume)\t: Resume a paused service.\n"
    "\t-c(ommand) num\t: Send command code num to the service.\n"
    "\t-v(ersion)\t: Print version and status information.\n"
    "\t-h(elp)\t\t: Show this help\n"
    "\tNo arguments\t: Start the service.\n";

// The error report of a failed action: the text and the last system error, on standard error
// because logging is not started on these paths.
void reportError(const char* text)
{
    const int error = errno;
    qCritical("%s (%s)", text, qPrintable(qt_error_string(error)));
}

// The same with the reason in words.
void reportError(const char* text, const QString& reason)
{
    qCritical("%s (%s)", text, qPrintable(reason));
}

bool isArgument(const QString& argument, const char* shortForm, const char* longForm)
{
    return argument == QLatin1String(shortForm) || argument == QLatin1String(longForm);
}

// The control socket file this copy listens on, for removal by a copy that ends through exit()
// (as one does that cannot take its ports) instead of leaving the event loop. Plain bytes, as
// the exit handler runs while static objects are being destroyed. Removed only while it is still
// the file this copy bound.
char g_socketFile[sizeof(sockaddr_un::sun_path) + 1] = {};
dev_t g_socketDevice = 0;
ino_t g_socketInode = 0;

void removeSocketFile()
{
    if (g_socketFile[0] != '\0')
        qtservice::removeIfSameFile(g_socketFile, g_socketDevice, g_socketInode);
}

} // namespace

QtServiceBase::QtServiceBase(int argc, char** argv, const QString& name)
{
    g_instance = this;
    QString serviceName = name;
    if (serviceName.length() > MAX_NAME_LENGTH) {
        qWarning("QtService: 'name' is longer than %d characters.", MAX_NAME_LENGTH);
        serviceName.truncate(MAX_NAME_LENGTH);
    }
    if (serviceName.contains(QLatin1Char('\\'))) {
        qWarning("QtService: 'name' contains backslashes '\\'.");
        serviceName.replace(QLatin1Char('\\'), QChar(0));
    }
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    d_ptr = std::make_unique<QtServiceBasePrivate>(this, serviceName, arguments);
}

QtServiceBase::~QtServiceBase()
{
    d_ptr.reset();
    if (g_instance == this)
        g_instance = nullptr;
}

QString QtServiceBase::serviceName() const
{
    return d_ptr->controller.serviceName();
}

QString QtServiceBase::serviceDescription() const
{
    return d_ptr->serviceDescription;
}

void QtServiceBase::setServiceDescription(const QString& description)
{
    d_ptr->serviceDescription = description;
}

QtServiceController::StartupType QtServiceBase::startupType() const
{
    return d_ptr->startupType;
}

void QtServiceBase::setStartupType(QtServiceController::StartupType type)
{
    d_ptr->startupType = type;
}

QtServiceBase::ServiceFlags QtServiceBase::serviceFlags() const
{
    return d_ptr->serviceFlags;
}

void QtServiceBase::setServiceFlags(ServiceFlags flags)
{
    d_ptr->serviceFlags = flags;
    if (d_ptr->sysd)
        d_ptr->sysd->setServiceFlags(flags);
}

void QtServiceBase::setMaxControlConnections(int count)
{
    d_ptr->maxControlConnections = count;
    if (d_ptr->sysd)
        d_ptr->sysd->setMaxConnections(count);
}

QtServiceBase* QtServiceBase::instance()
{
    return g_instance;
}

void QtServiceBase::stop() {}

void QtServiceBase::pause() {}

void QtServiceBase::resume() {}

void QtServiceBase::processCommand(int) {}

void QtServiceBase::startRefused(const QString& message)
{
    qCritical().noquote() << message;
}

void QtServiceBase::logMessage(const QString& message, MessageType type, int, uint,
                               const QByteArray&)
{
    if (d_ptr->sysd)
        d_ptr->sysd->logMessage(serviceName(), message, type);
}

int QtServiceBase::exec()
{
    const QStringList& args = d_ptr->args;
    QtServiceController& controller = d_ptr->controller;
    const QByteArray name = serviceName().toLatin1();
    const QString action = args.value(1);

    if (isArgument(action, "-i", "-install")) {
        if (controller.isInstalled()) {
            std::fprintf(stderr, "The service %s is already installed\n", name.constData());
            return 0;
        }
        if (!d_ptr->install(args.value(2), args.value(3))) {
            std::fprintf(stderr, "The service %s could not be installed\n", name.constData());
            return -1;
        }
        std::printf("The service %s has been installed under: %s\n", name.constData(),
                    d_ptr->filePath().toLocal8Bit().constData());
        return 0;
    }
    if (isArgument(action, "-u", "-uninstall")) {
        if (!controller.isInstalled()) {
            std::fprintf(stderr, "The service %s is not installed\n", name.constData());
            return 0;
        }
        if (!controller.uninstall()) {
            std::fprintf(stderr, "The service %s could not be uninstalled\n", name.constData());
            return -1;
        }
        std::printf("The service %s has been uninstalled.\n", name.constData());
        return 0;
    }
    if (isArgument(action, "-v", "-version")) {
        std::printf("The service\n\t%s\n\t%s\n\n", name.constData(),
                    args.value(0).toLocal8Bit().constData());
        std::printf("is %s", controller.isInstalled() ? "installed" : "not installed");
        std::printf(" and %s\n\n", controller.isRunning() ? "running" : "not running");
        return 0;
    }
    if (isArgument(action, "-e", "-exec")) {
        QStringList arguments = args;
        arguments.removeAt(1);
        const int result = d_ptr->run(false, arguments);
        if (result == -1)
            reportError("The service could not be executed.");
        return result;
    }
    // Scripts and init systems read the exit code: a refused or unanswered command is a failure.
    if (isArgument(action, "-t", "-terminate"))
        return d_ptr->terminate();
    if (isArgument(action, "-p", "-pause"))
        return d_ptr->sendCommand(QStringLiteral("pause"), "The service could not be paused.");
    if (isArgument(action, "-r", "-resume"))
        return d_ptr->sendCommand(QStringLiteral("resume"), "The service could not be resumed.");
    if (isArgument(action, "-c", "-command"))
        return d_ptr->sendCommand(QStringLiteral("num:%1").arg(args.value(2).toInt()),
                                  "The service could not be sent the command.");
    if (isArgument(action, "-h", "-help")) {
        std::printf(HELP_TEXT, args.value(0).toLocal8Bit().constData());
        return 0;
    }

    if (!qEnvironmentVariableIsSet(qtservice::RUN_VARIABLE))
        return d_ptr->start();
    const int result = d_ptr->run(true, args);
    if (result == -1)
        reportError("The service failed to run.");
    return result;
}

QtServiceBasePrivate::QtServiceBasePrivate(QtServiceBase* q, const QString& name,
                                           const QStringList& arguments)
    : q_ptr(q), args(arguments), controller(name)
{
}

QtServiceBasePrivate::~QtServiceBasePrivate() = default;

int QtServiceBasePrivate::run(bool asService, const QStringList& arguments)
{
    // The application keeps references to argc and argv for its whole life.
    qtservice::ArgumentVector argv(arguments);
    int argc = argv.count();

    if (asService) {
        startReport.open();
        sysInit();
    }
    q_ptr->createApplication(argc, argv.data());
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return -1;

    // Before the control socket is bound: from its bind on, no signal may end the process without
    // removing it. A service manager's SIGTERM, or Ctrl-C in the foreground, stops the service as
    // "terminate" does, so that it ends cleanly with exit code 0.
    std::optional<QtServiceSignalListener> listener(std::in_place);
    signalListener = &*listener;
    QObject::connect(signalListener, &QtServiceSignalListener::received, application,
                     [this](int signalNumber) { handleSignal(signalNumber); });
    if (asService)
        sysSetPath();

    QtServiceStarter starter(this);
    QTimer::singleShot(0, &starter, &QtServiceStarter::slotStart);
    int result = q_ptr->executeApplication();
    signalListener = nullptr;
    listener.reset();
    // A copy that never served must not pass for one that did what it was started for.
    if (asService && !serving && stopSignal != 0) {
        result = qtservice::EXIT_SIGNAL_BASE + stopSignal;
    } else if (asService && !serving && sysd->isStopping() && result == 0) {
        qCritical("QtService: told to stop by \"terminate\" before the service %s began to serve",
                  controller.serviceName().toLocal8Bit().constData());
        result = 1;
    }
    delete application;
    if (asService)
        sysCleanup();
    return result;
}

void QtServiceBasePrivate::handleSignal(int signalNumber)
{
    const char* name = QtServiceSignalListener::name(signalNumber);
    if (!QtServiceSignalListener::stops(signalNumber)) {
        qInfo("QtService: ignoring signal %s", name);
        return;
    }
    if (stopping)
        return;
    stopping = true;
    stopSignal = signalNumber;
    if (serving || !sysd)
        qInfo("QtService: stopping on signal %s", name);
    else
        qCritical("QtService: stopping on signal %s before the service %s began to serve", name,
                  controller.serviceName().toLocal8Bit().constData());
    if (sysd)
        sysd->setStopping();
    if (startHookCalled)
        q_ptr->stop();
    QCoreApplication::quit();
}

int QtServiceBasePrivate::terminate()
{
    const QDeadlineTimer deadline(qtservice::STOP_TIMEOUT_MS);
    const QString path = qtservice::controlSocketPath(controller.serviceName());
    const QString command = QStringLiteral("terminate");
    const qtservice::ControlReply reply = qtservice::exchangeControlCommand(path, command);
    // A copy told to stop already may no longer read its socket and ends the connection unread.
    if (!reply.accepted() && !reply.closed) {
        QString reason = reply.failure(path, command, qtservice::ANSWER_TIMEOUT_MS);
        // It sits in the daemon's socket and is read once the daemon runs again.
        if (reply.unanswered())
            reason += QLatin1String("; the service may still stop");
        reportError("The service could not be stopped.", reason);
        return -1;
    }
    // A script restarts the service next: its socket and ports must be free by then.
    if (qtservice::waitForListenerEnd(reply, path, deadline))
        return 0;
    std::fprintf(stderr, "The service %s has not ended within %d seconds of \"terminate\"\n",
                 controller.serviceName().toLatin1().constData(),
                 qtservice::STOP_TIMEOUT_MS / 1000);
    return -1;
}

int QtServiceBasePrivate::sendCommand(const QString& command, const char* errorReport)
{
    const QString path = qtservice::controlSocketPath(controller.serviceName());
    const qtservice::ControlReply reply = qtservice::exchangeControlCommand(path, command);
    if (reply.accepted())
        return 0;
    reportError(errorReport, reply.failure(path, command, qtservice::ANSWER_TIMEOUT_MS));
    return -1;
}

bool QtServiceBasePrivate::noCopyRuns()
{
    const QDeadlineTimer deadline(qtservice::STOP_TIMEOUT_MS);
    const QString path = qtservice::controlSocketPath(controller.serviceName());
    const qtservice::ControlReply reply = qtservice::askAlive(path, deadline);
    if (!reply.connected)
        return true;
    // One that answers "true" runs. One that neither answers nor ends the connection is hung or
    // too busy: another copy could take neither its socket nor its ports.
    if (reply.accepted() || (!reply.closed && reply.answer.isEmpty()))
        return false;
    // Any other answer, or a connection ended unanswered, comes from a copy on its way out.
    return qtservice::waitForListenerEnd(reply, path, deadline);
}

int QtServiceBasePrivate::start()
{
    const QByteArray name = controller.serviceName().toLatin1();
    if (!noCopyRuns()) {
        std::fprintf(stderr, "The service %s could not start\n", name.constData());
        return -4;
    }
    const qtservice::StartOutcome outcome = qtservice::startDaemon(
        daemonProgram(), args.mid(1), qtservice::controlSocketPath(controller.serviceName()));
    std::fwrite(outcome.report.constData(), 1, size_t(outcome.report.size()), stderr);
    if (outcome.exitCode != 0)
        std::fprintf(stderr, "The service %s could not start: %s\n", name.constData(),
                     outcome.failure.toLocal8Bit().constData());
    return outcome.exitCode;
}

void QtServiceBasePrivate::startService()
{
    // Stopped by a signal before the event loop's first turn.
    if (stopping)
        return;
    if (sysd && !sysd->isListening()) {
        q_ptr->startRefused(
            QStringLiteral("QtService: cannot listen on the control socket: %1. The service %2 "
                           "does not start.")
                .arg(sysd->failure(), controller.serviceName()));
        QCoreApplication::exit(1);
        return;
    }
    startHookCalled = true;
    q_ptr->start();
    // Over with the next turn of the event loop. A start hook that ended the loop leaves the
    // report open until the process ends, so the starter also reads what the copy says on its
    // way out.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [this] { finishStart(); }, Qt::QueuedConnection);
}

void QtServiceBasePrivate::finishStart()
{
    // A signal that came while the start hook ran counts as one before serving.
    if (signalListener)
        signalListener->deliverPending();
    if (stopping || (sysd && sysd->isStopping()))
        return;
    serving = true;
    if (sysd)
        sysd->setStarting(false);
    startReport.close();
}

QString QtServiceBasePrivate::filePath() const
{
    if (args.isEmpty())
        return QString();
    const QString& program = args.first();
    const QString fileName = QFileInfo(program).fileName();
    QString folder;
    if (program.startsWith(QLatin1Char('/'))) {
        folder = QFileInfo(program).path();
    } else if (!program.contains(QLatin1Char('/'))) {
        if (qEnvironmentVariableIsSet("PATH")) {
            const QStringList folders = qEnvironmentVariable("PATH").split(QLatin1Char(':'));
            for (const QString& candidate : folders) {
                // An empty entry is the current folder, as for the shell.
                const QString dir = candidate.isEmpty() ? QStringLiteral(".") : candidate;
                if (QFile::exists(dir + QLatin1Char('/') + program)) {
                    folder = QDir(dir).absolutePath();
                    break;
                }
            }
        }
    } else {
        folder = QDir::current().absoluteFilePath(program.left(program.lastIndexOf('/')));
    }
    return QDir::cleanPath(QDir(folder).absoluteFilePath(fileName));
}

QString QtServiceBasePrivate::daemonProgram() const
{
    // The link target is what runs now, wherever argv[0] pointed; a replaced binary shows up
    // as a path that no longer exists.
    const QString executable = QFile::symLinkTarget(QLatin1String(SELF_EXE));
    if (!executable.isEmpty() && QFileInfo(executable).isExecutable())
        return executable;
    return filePath();
}

bool QtServiceBasePrivate::install(const QString&, const QString&)
{
    using namespace qtservice;
    QSettings settings(QSettings::SystemScope, QLatin1String(SETTINGS_ORGANIZATION));
    settings.beginGroup(QLatin1String(SERVICES_GROUP));
    settings.beginGroup(controller.serviceName());
    settings.setValue(QLatin1String(PATH_KEY), filePath());
    settings.setValue(QLatin1String(DESCRIPTION_KEY), serviceDescription);
    settings.setValue(QLatin1String(STARTUP_TYPE_KEY), int(startupType));
    settings.endGroup();
    settings.endGroup();
    settings.sync();
    if (settings.status() == QSettings::AccessError) {
        std::fprintf(stderr, "Cannot install \"%s\". Cannot write to: %s. Check permissions.\n",
                     controller.serviceName().toLatin1().constData(),
                     settings.fileName().toLatin1().constData());
    }
    return settings.status() == QSettings::NoError;
}

bool QtServiceBasePrivate::sysInit()
{
    sysd = std::make_unique<QtServiceSysPrivate>();
    sysd->setServiceFlags(serviceFlags);
    sysd->setMaxConnections(maxControlConnections);
    sysd->setStarting(true);
    ::umask(DAEMON_UMASK);
    return true;
}

void QtServiceBasePrivate::sysSetPath()
{
    if (!sysd)
        return;
    const QString path = qtservice::controlSocketPath(controller.serviceName());
    sysd->setPath(path);
    if (!sysd->isListening())
        return;
    static const bool registered = std::atexit(removeSocketFile) == 0;
    if (registered) {
        const QByteArray bytes = QtUnixSocket::addressPath(path);
        std::memcpy(g_socketFile, bytes.constData(), size_t(bytes.size()));
        g_socketFile[bytes.size()] = '\0';
        g_socketDevice = sysd->boundDevice();
        g_socketInode = sysd->boundInode();
    }
}

void QtServiceBasePrivate::sysCleanup()
{
    if (sysd) {
        g_socketFile[0] = '\0';
        sysd->close();
        sysd.reset();
    }
}
