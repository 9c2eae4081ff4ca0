// A service on the daemon framework for its tests. It appends what its hooks see to the record
// file, one "<event> <value>" line each, so that a test can follow a foreground or detached copy.
//
// Environment:
//   ORB_SAMPLE_NAME      service name (required)
//   ORB_SAMPLE_SETTINGS  folder of the system-scope settings (required, so that "-i" never
//                        writes to the machine's /etc)
//   ORB_SAMPLE_RECORD    record file
//   ORB_SAMPLE_FLAGS     service flags as a number
//   ORB_SAMPLE_STARTUP   startup type as a number
//   ORB_SAMPLE_EXIT      when set, the start hook ends the event loop with this exit code
//   ORB_SAMPLE_QUIT      when set, the start hook says so on standard error and ends the process
//                        at once with exit() and this code, as a program does that cannot take
//                        its ports
//   ORB_SAMPLE_HOOK_MS   when set, the stop, pause, resume and command hooks serve events for
//                        this many milliseconds after recording, as a hook does that waits for
//                        a network answer
//   ORB_SAMPLE_START_MS  when set, the start hook serves events for this many milliseconds
//                        after recording, as a start hook does that waits for a device
//   ORB_SAMPLE_END_MS    when set, the copy takes this many milliseconds to end once its event
//                        loop is over, without serving events, as a daemon does that tears down
//                        its threads: its control socket stays open meanwhile

#include <service_framework/qt_service.h>

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QSettings>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Only a copy that ran the service reports its exit, not the parent of a detached start.
bool g_started = false;

void record(const QString& event, const QString& value = QString())
{
    QFile file(qEnvironmentVariable("ORB_SAMPLE_RECORD"));
    if (!file.open(QIODevice::Append))
        return;
    file.write((event + QLatin1Char(' ') + value + QLatin1Char('\n')).toUtf8());
}

void serveEventsInHook(const char* variable = "ORB_SAMPLE_HOOK_MS")
{
    if (!qEnvironmentVariableIsSet(variable))
        return;
    QEventLoop loop;
    QTimer::singleShot(qEnvironmentVariableIntValue(variable), &loop, &QEventLoop::quit);
    loop.exec();
    record(QStringLiteral("served"));
}

mode_t currentUmask()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

class SampleService : public QtService<QCoreApplication>
{
public:
    using QtService::QtService;

protected:
    void start() override
    {
        record(QStringLiteral("pid"), QString::number(::getpid()));
        record(QStringLiteral("run"), qEnvironmentVariable("QTSERVICE_RUN"));
        record(QStringLiteral("cwd"), QDir::currentPath());
        record(QStringLiteral("umask"), QString::number(currentUmask(), 8));
        record(QStringLiteral("args"), application()->arguments().join(QLatin1Char(' ')));
        record(QStringLiteral("start"));
        g_started = true;
        serveEventsInHook("ORB_SAMPLE_START_MS");
        if (qEnvironmentVariableIsSet("ORB_SAMPLE_END_MS")) {
            QObject::connect(application(), &QCoreApplication::aboutToQuit, [] {
                record(QStringLiteral("ending"));
                QThread::msleep(qEnvironmentVariableIntValue("ORB_SAMPLE_END_MS"));
            });
        }
        if (qEnvironmentVariableIsSet("ORB_SAMPLE_EXIT"))
            QCoreApplication::exit(qEnvironmentVariableIntValue("ORB_SAMPLE_EXIT"));
        if (qEnvironmentVariableIsSet("ORB_SAMPLE_QUIT")) {
            const int code = qEnvironmentVariableIntValue("ORB_SAMPLE_QUIT");
            std::fprintf(stderr, "sample_service: ending in the start hook with %d\n", code);
            std::exit(code);
        }
    }
    void stop() override
    {
        record(QStringLiteral("stop"));
        serveEventsInHook();
    }
    void pause() override
    {
        record(QStringLiteral("pause"));
        serveEventsInHook();
    }
    void resume() override
    {
        record(QStringLiteral("resume"));
        serveEventsInHook();
    }
    void processCommand(int code) override
    {
        record(QStringLiteral("command"), QString::number(code));
        serveEventsInHook();
    }
};

} // namespace

int main(int argc, char** argv)
{
    const QString settings = qEnvironmentVariable("ORB_SAMPLE_SETTINGS");
    if (settings.isEmpty() || !qEnvironmentVariableIsSet("ORB_SAMPLE_NAME")) {
        std::fprintf(stderr,
                     "sample_service: ORB_SAMPLE_NAME and ORB_SAMPLE_SETTINGS are needed\n");
        return 2;
    }
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, settings);

    int result = 0;
    {
        SampleService service(argc, argv, qEnvironmentVariable("ORB_SAMPLE_NAME"));
        service.setServiceDescription(QStringLiteral("Sample service of the framework's tests"));
        service.setServiceFlags(
            QtServiceBase::ServiceFlags(qEnvironmentVariableIntValue("ORB_SAMPLE_FLAGS")));
        service.setStartupType(
            QtServiceController::StartupType(qEnvironmentVariableIntValue("ORB_SAMPLE_STARTUP")));
        result = service.exec();
    }
    if (g_started)
        record(QStringLiteral("exit"), QString::number(result));
    return result;
}
