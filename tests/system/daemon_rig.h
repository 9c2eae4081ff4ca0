#pragma once

// The real orb_service, run the way an operator runs it, inside tests/daemon-sandbox: the test's
// own network namespace (tests/sandbox gave it one), no right to set the clock, and a mount
// namespace in which "/var/log" and "/var/tmp" are folders of a temporary folder and the settings
// live there too. The tests see it only over the wire, its exit codes, its output and its files.

#include "raw_http_client.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <functional>
#include <memory>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace orb::test {

constexpr quint16 HTTP_PORT = 10164;
constexpr int PROCESS_TIMEOUT_MS = 30000;
// Stratum the daemon advertises while it has no usable source.
constexpr int NO_SOURCE_STRATUM = 10;

// What "-v" prints and the state reports.
inline QByteArray versionText()
{
    return QByteArray(ORB_VERSION) + " [#" + ORB_BUILD_NUMBER + "]";
}

struct ProgramRun
{
    int exitCode = -1000; // -1000: it did not end normally in time
    QByteArray out;
    QByteArray err;
};

// A helper script of tests/tools that prints "PTY <path>" first and runs until its standard input
// closes: the BINR simulator, the NMEA listener.
class PtyTool
{
public:
    PtyTool(const QString& script, const QStringList& arguments)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("LD_PRELOAD"));
        environment.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral("/usr/bin/python3"), QStringList{script} + arguments);
        const QDeadlineTimer deadline(10000);
        while (m_pty.isEmpty() && !deadline.hasExpired()) {
            // Whole lines only: a line may arrive in pieces.
            if (!m_process.canReadLine()) {
                if (!m_process.waitForReadyRead(int(deadline.remainingTime())))
                    break;
                continue;
            }
            const QString line = QString::fromLocal8Bit(m_process.readLine()).trimmed();
            if (line.startsWith(QLatin1String("PTY ")))
                m_pty = line.mid(4);
        }
    }
    ~PtyTool()
    {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    PtyTool(const PtyTool&) = delete;
    PtyTool& operator=(const PtyTool&) = delete;

    QString ptyPath() const { return m_pty; }

    // The lines written since the last call.
    QList<QByteArray> newLines()
    {
        m_process.waitForReadyRead(0);
        QList<QByteArray> lines;
        while (m_process.canReadLine())
            lines.append(m_process.readLine().trimmed());
        return lines;
    }

private:
    QProcess m_process;
    QString m_pty;
};

class DaemonRig
{
public:
    DaemonRig()
    {
        // A detached daemon is adopted by this process once its starter ends, so that it can be
        // waited for and never outlives the test.
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        // A crash report ends in abort(); keep the core files out of the build folder.
        rlimit core{};
        core.rlim_cur = 0;
        core.rlim_max = 0;
        ::setrlimit(RLIMIT_CORE, &core);
        m_environment = QProcessEnvironment::systemEnvironment();
        m_environment.remove(QStringLiteral("QTSERVICE_RUN"));
        // The pps shim comes before a sanitizer runtime in the daemon of the sanitizer build.
        const QString asan = m_environment.value(QStringLiteral("ASAN_OPTIONS"));
        m_environment.insert(QStringLiteral("ASAN_OPTIONS"),
                             asan + (asan.isEmpty() ? "" : ":") + "verify_asan_link_order=0");
        QDir(m_folder.path()).mkpath(QStringLiteral("config/KARVO"));
    }

    ~DaemonRig()
    {
        stopForeground();
        for (pid_t pid : m_adopted) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    DaemonRig(const DaemonRig&) = delete;
    DaemonRig& operator=(const DaemonRig&) = delete;

    QString folder() const { return m_folder.path(); }
    QString logPath() const { return folder() + "/log/orb/orb_service.log"; }
    QString settingsPath() const { return folder() + "/config/KARVO/ORB.conf"; }
    QByteArray log() const { return readFile(logPath()); }

    // The 1PPS shim, for a daemon that reads the receiver simulator.
    void preloadPpsShim() { m_environment.insert("LD_PRELOAD", ORB_PPS_SHIM); }

    // An environment variable of the daemon.
    void setEnvironment(const QString& name, const QString& value)
    {
        m_environment.insert(name, value);
    }

    // Runs the daemon with this soft and hard limit on open descriptors, as "ulimit -n" would.
    void limitDescriptors(int limit)
    {
        m_wrapper = QStringList{QStringLiteral("/usr/bin/prlimit"),
                                QStringLiteral("--nofile=%1:%1").arg(limit), QStringLiteral("--")};
    }

    // Whether runAs() can run the daemon as `uid`: this process is root, and `uid` is a user of
    // its user namespace (a sandbox entered by another user maps root alone).
    static bool mayRunAs(uid_t uid)
    {
        if (::geteuid() != 0)
            return false;
        const QList<QByteArray> ranges = readFile(QStringLiteral("/proc/self/uid_map")).split('\n');
        for (const QByteArray& range : ranges) {
            const QList<QByteArray> fields = range.simplified().split(' ');
            if (fields.size() == 3 && fields.at(0).toUInt() <= uid &&
                uid - fields.at(0).toUInt() < fields.at(2).toUInt())
                return true;
        }
        return false;
    }

    // Runs the daemon as the user `uid` and group `gid`, with `groups` (numbers separated by
    // commas) or no other group; the folders it writes are given to it. See mayRunAs().
    void runAs(uid_t uid, gid_t gid, const QString& groups = QString())
    {
        QDir(folder()).mkpath(QStringLiteral("log/orb"));
        ::chmod(QFile::encodeName(folder()).constData(), 0755);
        for (const char* path : {"/log/orb", "/config", "/config/KARVO"})
            ::lchown(QFile::encodeName(folder() + QLatin1String(path)).constData(), uid, gid);
        m_wrapper =
            QStringList{QStringLiteral("/usr/bin/setpriv"), QStringLiteral("--reuid=%1").arg(uid),
                        QStringLiteral("--regid=%1").arg(gid),
                        groups.isEmpty() ? QStringLiteral("--clear-groups")
                                         : QStringLiteral("--groups=") + groups,
                        // The sandbox's signal at its end, which a change of user clears.
                        QStringLiteral("--pdeathsig=keep"), QStringLiteral("--")};
    }

    // Runs the daemon with a file system of `size` (as tmpfs takes it: "64k") of its own over its
    // settings folder, which starts with what the folder holds; a test fills it through
    // daemonPath() to make the disk full.
    void smallSettingsDisk(const QString& size)
    {
        m_wrapper =
            QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"),
                        QStringLiteral("mkdir -p \"$0.seed\" && cp -a \"$0/.\" \"$0.seed/\" && "
                                       "mount -t tmpfs -o size=%1 orb-settings \"$0\" && "
                                       "cp -a \"$0.seed/.\" \"$0/\" && exec \"$@\"")
                            .arg(size),
                        folder() + QStringLiteral("/config/KARVO")};
    }

    // A path as the foreground daemon sees it, in its own mount namespace.
    QString daemonPath(const QString& path) const
    {
        return QStringLiteral("/proc/%1/root%2").arg(foregroundPid()).arg(path);
    }

    void writeSettings(const QByteArray& general)
    {
        QFile file(settingsPath());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("[General]\n" + general);
    }

    // Runs orb_service with the arguments to its end; its standard streams go to files, so that a
    // detached copy it starts holds no pipe of ours.
    ProgramRun run(const QStringList& arguments)
    {
        const QString out = folder() + QStringLiteral("/out%1").arg(m_runs);
        const QString err = folder() + QStringLiteral("/err%1").arg(m_runs);
        ++m_runs;
        QProcess process;
        configure(process, arguments);
        process.setStandardOutputFile(out);
        process.setStandardErrorFile(err);
        process.start();
        ProgramRun result;
        if (!process.waitForFinished(PROCESS_TIMEOUT_MS)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "orb_service did not end: " << arguments.join(' ').toStdString();
        } else if (process.exitStatus() == QProcess::NormalExit) {
            result.exitCode = process.exitCode();
        }
        result.out = readFile(out);
        result.err = readFile(err);
        return result;
    }

    // Runs `count` copies of orb_service with the arguments at once, each to its end. Each waits
    // in its sandbox until all of them are there, so that the programs start together and not at
    // the pace at which sandboxes are made.
    std::vector<ProgramRun> runConcurrently(const QStringList& arguments, int count)
    {
        const QString gate = folder() + QStringLiteral("/gate%1").arg(m_runs);
        QDir().mkpath(gate);
        const QStringList waitAtGate{
            QStringLiteral("/bin/sh"), QStringLiteral("-c"),
            QStringLiteral("touch \"$0/ready.$$\" && i=0 && while [ ! -e \"$0/open\" ] && "
                           "[ $i -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done; exec \"$@\""),
            gate};
        std::vector<std::unique_ptr<QProcess>> processes;
        std::vector<QString> outputs;
        for (int i = 0; i < count; ++i) {
            const QString out = folder() + QStringLiteral("/out%1").arg(m_runs);
            const QString err = folder() + QStringLiteral("/err%1").arg(m_runs);
            ++m_runs;
            auto process = std::make_unique<QProcess>();
            configure(*process, arguments, waitAtGate);
            process->setStandardOutputFile(out);
            process->setStandardErrorFile(err);
            outputs.push_back(out);
            outputs.push_back(err);
            processes.push_back(std::move(process));
        }
        for (const auto& process : processes)
            process->start();
        // Opened for the late ones too, should one not get there.
        [[maybe_unused]] const bool allThere = QTest::qWaitFor(
            [&] {
                return QDir(gate).entryList({QStringLiteral("ready.*")}, QDir::Files).size() >=
                       count;
            },
            PROCESS_TIMEOUT_MS);
        QFile(gate + QStringLiteral("/open")).open(QIODevice::WriteOnly);
        std::vector<ProgramRun> results(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            QProcess& process = *processes[size_t(i)];
            ProgramRun& result = results[size_t(i)];
            if (!process.waitForFinished(PROCESS_TIMEOUT_MS * 2)) {
                process.kill();
                process.waitForFinished();
                ADD_FAILURE() << "orb_service did not end: " << arguments.join(' ').toStdString();
            } else if (process.exitStatus() == QProcess::NormalExit) {
                result.exitCode = process.exitCode();
            }
            result.out = readFile(outputs[size_t(2 * i)]);
            result.err = readFile(outputs[size_t(2 * i + 1)]);
        }
        return results;
    }

    // Takes charge of the one detached daemon that runs now, started some other way than by
    // startDetached(), and waits until its HTTP API answers.
    bool adoptDetached()
    {
        m_detached = 0;
        return QTest::qWaitFor([this] { return (m_detached = adoptedDaemon()) > 0; }, 10000) &&
               waitForHttp();
    }

    // Starts orb_service in the foreground ("-e") and waits until its HTTP API answers.
    bool startForeground(const QStringList& arguments = {})
    {
        configure(m_foreground, QStringList{QStringLiteral("-e")} + arguments);
        m_foreground.setStandardOutputFile(folder() + "/foreground.out");
        m_foreground.setStandardErrorFile(folder() + "/foreground.err");
        m_foreground.start();
        return m_foreground.waitForStarted() && waitForHttp();
    }

    // The foreground daemon: the first child of the sandbox's first process.
    pid_t foregroundPid() const
    {
        const qint64 sandbox = m_foreground.processId();
        const QByteArray children =
            readFile(QStringLiteral("/proc/%1/task/%1/children").arg(sandbox));
        return pid_t(children.trimmed().split(' ').value(0).toInt());
    }

    // How the foreground daemon ended: the process status, once it has.
    bool waitForForegroundEnd(int* exit_code, QProcess::ExitStatus* status)
    {
        if (!m_foreground.waitForFinished(PROCESS_TIMEOUT_MS))
            return false;
        *exit_code = m_foreground.exitCode();
        *status = m_foreground.exitStatus();
        return true;
    }

    void stopForeground()
    {
        if (m_foreground.state() == QProcess::NotRunning)
            return;
        // The sandbox's first process passes no signal on but takes its child along when killed.
        const pid_t daemon = foregroundPid();
        m_foreground.kill();
        m_foreground.waitForFinished(PROCESS_TIMEOUT_MS);
        // Its SIGTERM makes the daemon stop in order, which takes a moment: the next test must
        // find its ports free. Once the sandbox is gone, the daemon is this process's child.
        if (daemon > 0) {
            [[maybe_unused]] const bool ended = QTest::qWaitFor(
                [daemon] { return ::waitpid(daemon, nullptr, WNOHANG) != 0; }, PROCESS_TIMEOUT_MS);
        }
    }

    // Starts the detached daemon copy (no argument) and waits until its HTTP API answers.
    bool startDetached()
    {
        const ProgramRun start = run({});
        if (start.exitCode != 0) {
            ADD_FAILURE() << "start failed: " << start.exitCode << start.err.constData();
            return false;
        }
        m_detached = 0;
        return QTest::qWaitFor([this] { return (m_detached = adoptedDaemon()) > 0; }, 10000) &&
               waitForHttp();
    }

    pid_t detachedPid() const { return m_detached; }

    // The daemons that run now among this process's children, adopted or not.
    int runningDaemons() const { return int(daemonChildren().size()); }

    // Waits until the detached daemon has ended; its wait status then. With no time, tells whether
    // it has ended already.
    bool waitForDetachedEnd(int* wait_status, int timeout_ms = PROCESS_TIMEOUT_MS)
    {
        if (m_detached <= 0)
            return false;
        const bool ended = QTest::qWaitFor(
            [&] { return ::waitpid(m_detached, wait_status, WNOHANG) == m_detached; }, timeout_ms);
        if (ended)
            m_adopted.removeAll(m_detached);
        return ended;
    }

    // Whether the detached daemon ended by itself with exit code 0 (in the sanitizer build: with
    // nothing leaked).
    bool endedCleanly(int wait_status) const
    {
        return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
    }

    static bool waitForHttp(int timeout_ms = 20000)
    {
        return QTest::qWaitFor([] { return get("/api/config").status == 200; }, timeout_ms);
    }

    static HttpAnswer request(const QByteArray& method, const QByteArray& path,
                              const QByteArray& body = QByteArray())
    {
        QByteArray bytes = method + ' ' + path + " HTTP/1.1\r\nHost: localhost\r\n";
        if (!body.isNull())
            bytes += "Content-Type: application/json\r\nContent-Length: " +
                     QByteArray::number(body.size()) + "\r\n";
        return httpExchange(HTTP_PORT, bytes + "\r\n" + body);
    }
    static HttpAnswer get(const QByteArray& path) { return request("GET", path); }
    static QJsonObject getJson(const QByteArray& path)
    {
        return QJsonDocument::fromJson(get(path).body).object();
    }

    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The lines of a log that hold the text.
    static QList<QByteArray> linesWith(const QByteArray& log, const QByteArray& text)
    {
        QList<QByteArray> found;
        const QList<QByteArray> lines = log.split('\n');
        for (const QByteArray& line : lines)
            if (line.contains(text))
                found << line;
        return found;
    }

private:
    void configure(QProcess& process, const QStringList& arguments,
                   const QStringList& gate = QStringList())
    {
        process.setProcessEnvironment(m_environment);
        process.setProgram(QStringLiteral(ORB_DAEMON_SANDBOX));
        process.setArguments(QStringList{QStringLiteral("--same-network"), folder()} + m_wrapper +
                             gate + QStringList{QStringLiteral(ORB_DAEMON)} + arguments);
    }

    // The children of this process that run the daemon's program; a zombie runs nothing.
    static QList<pid_t> daemonChildren()
    {
        QList<pid_t> daemons;
        const QStringList tasks =
            QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        for (const QString& task : tasks) {
            const QList<QByteArray> children =
                readFile(QStringLiteral("/proc/self/task/%1/children").arg(task))
                    .trimmed()
                    .split(' ');
            for (const QByteArray& child : children) {
                const QString exe = QFile::symLinkTarget(
                    QStringLiteral("/proc/%1/exe").arg(QString::fromLatin1(child)));
                if (!child.isEmpty() && exe == QStringLiteral(ORB_DAEMON))
                    daemons.append(pid_t(child.toInt()));
            }
        }
        return daemons;
    }

    // A child of this process that runs the daemon's program: the detached copy, adopted.
    pid_t adoptedDaemon()
    {
        const QList<pid_t> daemons = daemonChildren();
        if (daemons.isEmpty())
            return 0;
        const pid_t pid = daemons.first();
        if (!m_adopted.contains(pid))
            m_adopted.append(pid);
        return pid;
    }

    QTemporaryDir m_folder;
    QProcessEnvironment m_environment;
    QStringList m_wrapper; // runs the daemon's program, when set
    QProcess m_foreground;
    QList<pid_t> m_adopted;
    pid_t m_detached = 0;
    int m_runs = 0;
};

} // namespace orb::test
