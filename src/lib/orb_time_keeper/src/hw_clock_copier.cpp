/*
 * Copies system time to the hardware clock by running hwclock through sudo without a shell. The
 * first copy searches for the command: each hwclock found along PATH and the system directories is
 * tried as "sudo -n <path> -uw", and the first that exits 0 is kept, so the search itself performs
 * a copy. Later copies rerun the kept command, and a failed search is not repeated.
 * startHwClockCopy consults an optional thread check under a mutex and posts a task to the global
 * thread pool; the task goes through copyUnlessBusy on the shared instance, so overlapping copies
 * are skipped.
 */
#include <orb_time_keeper/hw_clock_copier.h>

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QRunnable>
#include <QSet>
#include <QThreadPool>

namespace orb {

namespace {

// Searched after PATH's entries; findExecutables drops any directory that reaches a program
// already found.
const QStringList SYSTEM_DIRECTORIES = {
    QStringLiteral("/usr/local/sbin"), QStringLiteral("/usr/local/bin"),
    QStringLiteral("/usr/sbin"),       QStringLiteral("/usr/bin"),
    QStringLiteral("/sbin"),           QStringLiteral("/bin"),
};

class HWClockRunnableTask : public QRunnable
{
public:
    // Every task uses the one shared instance, so its counter sees all overlapping copies.
    void run() override { HwClockCopier::instance().copyUnlessBusy(); }
};

// Releases the in-progress mark whichever way the copy ends.
class RunningGuard
{
public:
    // The post-increment yields the previous count, so only a copy that found it at zero is first;
    // example: a second copy arriving during the first sees 1 and is skipped, and both decrement
    // when done.
    explicit RunningGuard(std::atomic<int>& counter) : m_counter(counter), m_first(counter++ == 0)
    {
    }
    ~RunningGuard() { --m_counter; }
    RunningGuard(const RunningGuard&) = delete;
    RunningGuard& operator=(const RunningGuard&) = delete;
    bool isFirst() const { return m_first; }

private:
    std::atomic<int>& m_counter;
    bool m_first;
};

} // namespace

// By default programs are searched on disk and run with the 20 s time-out.
HwClockCopier::HwClockCopier()
    : HwClockCopier([](const QString& name) { return findExecutables(name, searchDirectories()); },
                    [](const QString& program, const QStringList& arguments) {
                        return runProcess(program, arguments, RUN_TIMEOUT);
                    })
{
}

HwClockCopier::HwClockCopier(Finder finder, Runner runner)
    : m_finder(std::move(finder)), m_runner(std::move(runner))
{
}

HwClockCopier& HwClockCopier::instance()
{
    static HwClockCopier copier;
    return copier;
}

QString HwClockCopier::command() const
{
    if (m_program.isEmpty())
        return QString();
    // Example: sudo at /usr/bin/sudo and hwclock at /sbin/hwclock give "/usr/bin/sudo -n
    // /sbin/hwclock -uw".
    return (QStringList{m_program} + m_arguments).join(QLatin1Char(' '));
}

QStringList HwClockCopier::searchDirectories()
{
    QStringList directories;
    const QString path = qEnvironmentVariable("PATH");
    // Empty entries are skipped rather than taken as the current directory.
    for (const QString& entry : path.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        // A relative entry would make the program depend on the working directory.
        if (QDir::isAbsolutePath(entry))
            directories << entry;
    }
    return directories + SYSTEM_DIRECTORIES;
}

QStringList HwClockCopier::findExecutables(const QString& name, const QStringList& directories)
{
    QStringList found;
    QSet<QString> seen;
    for (const QString& directory : directories) {
        const QFileInfo info(QDir(directory), name);
        // A relative directory yields a relative path and is skipped.
        if (!info.isAbsolute() || !info.isFile() || !info.isExecutable())
            continue;
        // Merged /usr layouts reach one program through several directories.
        const QString canonical = info.canonicalFilePath();
        if (seen.contains(canonical))
            continue;
        seen.insert(canonical);
        // The reported path is the cleaned one as found, not the canonical one, so a link's own
        // path is kept.
        found << QDir::cleanPath(info.absoluteFilePath());
    }
    return found;
}

int HwClockCopier::runProcess(const QString& program, const QStringList& arguments,
                              std::chrono::milliseconds timeout)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start();
    // The same time-out applies to starting and to finishing, each waited for separately.
    if (!process.waitForStarted(int(timeout.count())))
        return RunFailedToStart;
    if (!process.waitForFinished(int(timeout.count()))) {
        // sudo passes a termination on to its command; a kill would leave the command running.
        process.terminate();
        if (!process.waitForFinished(1000)) {
            process.kill();
            process.waitForFinished(1000);
        }
        return RunTimedOut;
    }
    // A crash is reported apart from exit codes, whose value would then carry no meaning.
    if (process.exitStatus() == QProcess::CrashExit)
        return RunCrashed;
    return process.exitCode();
}

void HwClockCopier::searchCommand()
{
    m_program.clear();
    m_arguments.clear();

    const QStringList candidates = m_finder(QStringLiteral("hwclock"));
    if (candidates.isEmpty()) {
        qCritical().noquote() << QObject::tr("Could not get hwclock's path. Cause: %1")
                                     .arg(QStringLiteral("no executable hwclock was found"));
        m_initialized = true;
        return;
    }

    // Only the first sudo found is used.
    const QString sudo = m_finder(QStringLiteral("sudo")).value(0);
    if (!sudo.isEmpty()) {
        for (const QString& candidate : candidates) {
            // -n makes sudo fail instead of asking for a password, so the probe cannot stall at a
            // prompt.
            const QStringList arguments{QStringLiteral("-n"), candidate, QStringLiteral("-uw")};
            // The probe itself writes the hardware clock; a candidate counts only on exit status
            // 0.
            if (m_runner(sudo, arguments) == 0) {
                m_program = sudo;
                m_arguments = arguments;
                break;
            }
        }
    }
    if (m_program.isEmpty())
        qCritical() << "Could not get hwclock with sudo right";
    // Set even when nothing worked, so later copies return false without searching again.
    m_initialized = true;
}

bool HwClockCopier::copySystemTimeToHwClock()
{
    if (!m_initialized)
        searchCommand();
    if (m_program.isEmpty())
        return false;

    const int result = m_runner(m_program, m_arguments);
    // RunCrashed and nonzero exit codes fall to the default branch.
    switch (result) {
    case 0:
        qDebug().noquote() << QObject::tr("The '%1' is successfuly executed.").arg(command());
        return true;
    case RunFailedToStart:
        qCritical().noquote() << QObject::tr("A child process ('%1') could not be created, or its "
                                             "status could not be retrived.")
                                     .arg(command());
        break;
    case RunTimedOut:
        qCritical().noquote()
            << QObject::tr("The child process ('%1') did not finish in time and has been stopped.")
                   .arg(command());
        break;
    default:
        qCritical().noquote() << QObject::tr(
                                     "Unsupported error occurs and the child process ('%1') "
                                     "could not be executed correctly.")
                                     .arg(command());
        break;
    }
    return false;
}

bool HwClockCopier::copyUnlessBusy()
{
    // The guard counts this call even when it is skipped, and its destructor undoes the count on
    // every return path.
    const RunningGuard guard(m_running);
    if (!guard.isFirst()) {
        qWarning().noquote() << Q_FUNC_INFO << "copySystemTimeToHwClock() skip calling";
        return false;
    }
    return copySystemTimeToHwClock();
}

namespace {

struct CopyThreadCheck
{
    // Guards the callback and left_out, which startHwClockCopy and setHwClockCopyThreadCheck may
    // reach from different threads.
    QMutex mutex;
    std::function<bool()> may_start_thread;
    bool left_out = false;
};

CopyThreadCheck& copyThreadCheck()
{
    static CopyThreadCheck check;
    return check;
}

} // namespace

void setHwClockCopyThreadCheck(std::function<bool()> may_start_thread)
{
    CopyThreadCheck& check = copyThreadCheck();
    QMutexLocker lock(&check.mutex);
    check.may_start_thread = std::move(may_start_thread);
}

void startHwClockCopy()
{
    CopyThreadCheck& check = copyThreadCheck();
    {
        QMutexLocker lock(&check.mutex);
        // The callback runs under the mutex, so it cannot be replaced during the call; with none
        // set every copy starts.
        if (check.may_start_thread && !check.may_start_thread()) {
            // Only the first skip of a run is logged; a started copy ends the run.
            if (!check.left_out)
                qWarning().noquote() << QStringLiteral("Hardware clock not updated: too few "
                                                       "descriptors are free to start its copy.");
            check.left_out = true;
            return;
        }
        check.left_out = false;
    }
    // The pool deletes the task after it runs, since QRunnable auto-deletion is on by default.
    QThreadPool::globalInstance()->start(new HWClockRunnableTask);
}

} // namespace orb
