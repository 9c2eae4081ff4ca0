#pragma once

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orb::test {

struct SampleRun
{
    int exitCode = -1000;
    QByteArray out;
    QByteArray err;
};

// Runs the framework's sample service (tests/tools/sample_service) under a service name of its
// own, with its system-scope settings and its record in a temporary folder. A daemon copy it
// started that is still running when the runner goes is killed and reaped, and its socket file
// removed.
class SampleServiceRunner
{
public:
    static constexpr int PROCESS_TIMEOUT_MS = 20000;
    static constexpr int EVENT_TIMEOUT_MS = 10000;

    explicit SampleServiceRunner(const QString& program) : m_program(program)
    {
        // Detached copies are adopted by this process once their starter ends, so that they can
        // be waited for and never outlive the test.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // Letters and digits only, so that the socket name is the service name lower-cased.
        m_name =
            QStringLiteral("Sample%1%2")
                .arg(QString::fromLatin1(test->name()).remove(QRegularExpression("[^A-Za-z0-9]")))
                .arg(::getpid());
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.remove(QStringLiteral("QTSERVICE_RUN"));
        m_environment.insert(QStringLiteral("ORB_SAMPLE_NAME"), m_name);
        m_environment.insert(QStringLiteral("ORB_SAMPLE_SETTINGS"), settingsFolder());
        m_environment.insert(QStringLiteral("ORB_SAMPLE_RECORD"), recordPath());
    }

    ~SampleServiceRunner()
    {
        // A copy that was launched but not yet seen still has to be found and ended.
        if (m_daemonLaunched && m_daemonPid <= 0 && waitForEvent(QStringLiteral("pid")))
            m_daemonPid = events(QStringLiteral("pid")).constLast().toInt();
        if (m_daemonPid > 0 && !m_daemonReaped) {
            ::kill(m_daemonPid, SIGKILL);
            ::waitpid(m_daemonPid, nullptr, 0);
        }
        QFile::remove(socketPath());
    }

    SampleServiceRunner(const SampleServiceRunner&) = delete;
    SampleServiceRunner& operator=(const SampleServiceRunner&) = delete;

    const QString& program() const { return m_program; }
    const QString& name() const { return m_name; }
    QString settingsFolder() const { return m_folder.path(); }
    QString settingsFile() const { return m_folder.filePath(QStringLiteral("QtSoftware.conf")); }
    QString recordPath() const { return m_folder.filePath(QStringLiteral("record")); }
    QString socketPath() const { return QStringLiteral("/var/tmp/%1.root").arg(m_name.toLower()); }
    QProcessEnvironment& environment() { return m_environment; }

    // Runs the program to its end; its standard streams go to files, so that a detached copy
    // holds no pipe of ours.
    SampleRun run(const QStringList& arguments, const QString& program = QString(),
                  int timeoutMs = PROCESS_TIMEOUT_MS)
    {
        const QString out = m_folder.filePath(QStringLiteral("out%1").arg(m_runs));
        const QString err = m_folder.filePath(QStringLiteral("err%1").arg(m_runs));
        ++m_runs;
        QProcess process;
        process.setProcessEnvironment(m_environment);
        process.setStandardOutputFile(out);
        process.setStandardErrorFile(err);
        process.setWorkingDirectory(m_folder.path());
        process.start(program.isEmpty() ? m_program : program, arguments);
        SampleRun result;
        if (!process.waitForFinished(timeoutMs)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "the sample service did not end: "
                          << arguments.join(' ').toStdString();
            return result;
        }
        if (process.exitStatus() == QProcess::NormalExit)
            result.exitCode = process.exitCode();
        result.out = readFile(out);
        result.err = readFile(err);
        return result;
    }

    // The file that got the standard error of the last run, and so of a daemon copy it started
    // once that copy's start is over.
    QString lastErrorFile() const
    {
        return m_folder.filePath(QStringLiteral("err%1").arg(m_runs - 1));
    }

    // Starts the detached daemon copy and waits until its start hook has run.
    bool startDaemon(const QStringList& arguments = {}, const QString& program = QString())
    {
        const int starts = events(QStringLiteral("start")).size();
        if (run(arguments, program).exitCode != 0)
            return false;
        return awaitDaemon(starts);
    }

    // Waits until a daemon copy launched some other way has run its start hook, and takes charge
    // of it.
    bool awaitDaemon(int startsBefore = 0)
    {
        m_daemonLaunched = true;
        m_daemonPid = 0;
        m_daemonReaped = false;
        if (!waitForEvent(QStringLiteral("start"), startsBefore + 1))
            return false;
        m_daemonPid = events(QStringLiteral("pid")).constLast().toInt();
        return true;
    }

    // Waits until the daemon copy has ended.
    bool waitForDaemonEnd()
    {
        if (m_daemonPid <= 0)
            return false;
        m_daemonReaped = QTest::qWaitFor(
            [this] {
                const pid_t reaped = ::waitpid(m_daemonPid, nullptr, WNOHANG);
                // Not our child after all: it is gone once it can no longer be signalled.
                return reaped == m_daemonPid ||
                       (reaped == -1 && errno == ECHILD && ::kill(m_daemonPid, 0) == -1);
            },
            EVENT_TIMEOUT_MS);
        return m_daemonReaped;
    }

    // Whether the daemon copy has ended by now, without waiting; it is collected if it has.
    bool daemonHasEnded()
    {
        if (m_daemonPid > 0 && !m_daemonReaped)
            m_daemonReaped = ::waitpid(m_daemonPid, nullptr, WNOHANG) == m_daemonPid;
        return m_daemonReaped;
    }

    // The copies of the program that run now, among the processes this one adopted or started.
    int runningCopies() const
    {
        int copies = 0;
        const QStringList tasks =
            QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& task : tasks) {
            const QList<QByteArray> children =
                readFile(QStringLiteral("/proc/self/task/%1/children").arg(task)).split(' ');
            for (const QByteArray& child : children) {
                // A zombie has no executable any more.
                const QString exe = QFile::symLinkTarget(
                    QStringLiteral("/proc/%1/exe").arg(QString::fromLatin1(child.trimmed())));
                if (!child.trimmed().isEmpty() && exe == m_program)
                    ++copies;
            }
        }
        return copies;
    }

    // Ends the daemon copy without letting it clean up.
    void killDaemon()
    {
        ASSERT_GT(m_daemonPid, 0);
        ::kill(m_daemonPid, SIGKILL);
        m_daemonReaped = ::waitpid(m_daemonPid, nullptr, 0) == m_daemonPid;
    }

    // The values of every record line of the event, in order.
    QStringList events(const QString& event) const
    {
        QStringList values;
        const QStringList lines = QString::fromUtf8(readFile(recordPath())).split('\n');
        for (const QString& line : lines) {
            if (line.section(' ', 0, 0) == event)
                values.append(line.section(' ', 1));
        }
        return values;
    }

    bool waitForEvent(const QString& event, int count = 1) const
    {
        return QTest::qWaitFor([&] { return events(event).size() >= count; }, EVENT_TIMEOUT_MS);
    }

    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private:
    QString m_program;
    QString m_name;
    QTemporaryDir m_folder;
    QProcessEnvironment m_environment;
    int m_runs = 0;
    bool m_daemonLaunched = false;
    pid_t m_daemonPid = 0;
    bool m_daemonReaped = false;
};

} // namespace orb::test
