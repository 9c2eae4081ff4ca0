// The real daemon's command line and life cycle, checked from outside: the version request, the
// daemon framework's help and status, a detached start with its single running copy, concurrent
// starts, a debug switch passed on to the running copy, "-t" while HTTP requests are in flight,
// SIGTERM, SIGINT and the signals it only logs, commands that fail and why, a stopped daemon, a
// planted symbolic link, the descriptor limit, a copy that cannot take its port, and a crash.

#include "daemon_rig.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QTcpServer>
#include <QUdpSocket>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace {

using orb::test::DaemonRig;
using orb::test::HttpAnswer;
using orb::test::ProgramRun;
using orb::test::RawHttpConnection;

// The sandbox's /var/tmp as on a real system: another user reaches it and anyone may write it.
// Empty when it could not be made so.
QByteArray sharedTmp(const DaemonRig& rig)
{
    const QByteArray tmp = (rig.folder() + "/tmp").toLocal8Bit();
    const bool made = ::chmod(rig.folder().toLocal8Bit().constData(), 0711) == 0 &&
                      QDir().mkpath(tmp) && ::chmod(tmp.constData(), 01777) == 0;
    return made ? tmp : QByteArray();
}

TEST(CommandLineTest, AnswersAVersionRequestAnywhereAndStartsNothing)
{
    DaemonRig rig;
    const QStringList cases[] = {
        {"-v"},
        {"--version"},
        {"-e", "--debug", "-v"},
        {"-t", "--version"},
    };
    for (const QStringList& arguments : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const ProgramRun run = rig.run(arguments);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, orb::test::versionText() + '\n');
        EXPECT_EQ(run.err, "");
    }
    EXPECT_FALSE(QFileInfo::exists(rig.logPath()));
}

TEST(CommandLineTest, LeavesHelpAndStatusToTheDaemonFramework)
{
    DaemonRig rig;
    const ProgramRun help = rig.run({"-h"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_TRUE(help.out.contains("\t-e(xec)\t\t: Run as a regular application."))
        << help.out.constData();
    EXPECT_TRUE(help.out.contains("\t-t(erminate)\t: Stop the service.\n"));

    const ProgramRun status = rig.run({"-version"});
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_EQ(status.out, QByteArray("The service\n\tORB\n\t") + ORB_DAEMON +
                              "\n\nis not installed and not running\n\n");
}

// What the HTTP clients saw while the daemon was told to stop.
struct Traffic
{
    std::mutex mutex;
    std::vector<std::string> faults;
    std::atomic<int> served{0};
    std::atomic<bool> terminating{false};
    std::atomic<bool> done{false};

    void fault(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        faults.push_back(text);
    }
};

// Sends requests of every route on one keep-alive connection after the other, a new connection
// whenever the last one ended, and checks each answer: whole, or 503 once the stop has begun.
void sendRequests(Traffic* traffic, int client)
{
    struct Route
    {
        QByteArray request;
        QByteArray body_start;
    };
    const QByteArray put_body = R"({"offset limit": 120000})";
    const Route routes[] = {
        {"GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n", "{\""},
        {"GET /api/config HTTP/1.1\r\nHost: x\r\n\r\n", "{\""},
        {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "# HELP"},
        {"PUT /api/config HTTP/1.1\r\nHost: x\r\nContent-Length: " +
             QByteArray::number(put_body.size()) + "\r\n\r\n" + put_body,
         "{\""},
    };
    for (int i = client; !traffic->done; ++i) {
        RawHttpConnection connection(orb::test::HTTP_PORT);
        for (; !traffic->done; ++i) {
            const Route& route = routes[i % 4];
            const bool terminating = traffic->terminating;
            const HttpAnswer answer =
                connection.send(route.request) ? connection.read(10000) : HttpAnswer();
            if (answer.status == 200 && answer.body.startsWith(route.body_start)) {
                ++traffic->served;
                continue;
            }
            if (answer.status == 503 && answer.body.isEmpty() && traffic->terminating)
                continue;
            // No answer at all: a connection ended by the stop, or no daemon any more.
            if (answer.status == 0 && (terminating || traffic->terminating))
                break;
            traffic->fault(route.request.left(20).toStdString() + " -> " +
                           std::to_string(answer.status) + " " +
                           answer.body.left(80).toStdString());
            break;
        }
    }
}

// Sends one command to the control socket, ends the writing side and reads the answer to the
// end.
QByteArray controlCommand(const QString& path, const QByteArray& command)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = path.toLocal8Bit();
    std::memcpy(address.sun_path, name.constData(),
                std::min(sizeof address.sun_path - 1, size_t(name.size())));
    QByteArray answer;
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, (command + "\r\n").constData(), size_t(command.size() + 2), MSG_NOSIGNAL) ==
            command.size() + 2) {
        ::shutdown(fd, SHUT_WR);
        pollfd ready{fd, POLLIN, 0};
        char buffer[64];
        ssize_t n = 0;
        while (::poll(&ready, 1, 10000) > 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
            answer.append(buffer, int(n));
    }
    if (fd >= 0)
        ::close(fd);
    return answer;
}

TEST(CommandLineTest, RunsOneDetachedCopyThatStopsCleanlyWhileRequestsAreInFlight)
{
    DaemonRig rig;
    ASSERT_TRUE(rig.startDetached()) << rig.log().constData();
    EXPECT_TRUE(rig.run({"-version"}).out.contains("is not installed and running"));

    const ProgramRun second = rig.run({});
    EXPECT_EQ(second.exitCode, 252);
    EXPECT_TRUE(second.err.contains("The service ORB could not start"));

    // A foreground start with a switch passes it on to the running copy and then ends. It says so
    // on its own standard error: the running copy's log and log datagrams are that copy's alone.
    QUdpSocket log_agent;
    ASSERT_TRUE(log_agent.bind(QHostAddress::LocalHost, 53809));
    const QRegularExpression sender(QStringLiteral("app_pid=\"(\\d+)\""));
    struct Switch
    {
        const char* argument;
        bool enabled;
        const char* word;
    };
    for (const Switch& s :
         {Switch{"--debug", true, "enabling"}, Switch{"--no-debug", false, "disabling"},
          Switch{"--debug", true, "enabling"}}) {
        SCOPED_TRACE(s.argument);
        const int logged = rig.log().size();
        const ProgramRun run = rig.run({"-e", s.argument});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(DaemonRig::getJson("/api/config").value("debug logging").toBool(), s.enabled);
        EXPECT_TRUE(run.err.contains(QByteArray("Request for ") + s.word +
                                     " debug logging on has been sent to the local service "
                                     "what is already started."))
            << run.err.constData();
        const QByteArray added = rig.log().mid(logged);
        for (const char* line : {"Request for", "Open descriptors limit", "CAP_SYS_TIME",
                                 "STDOUT and STDERR", "COMMUNICATION_PORT"})
            EXPECT_FALSE(added.contains(line)) << added.constData();
        // Sent before the copy ended, so they are all here.
        while (log_agent.hasPendingDatagrams()) {
            const QString datagram = QString::fromUtf8(log_agent.receiveDatagram().data());
            EXPECT_EQ(sender.match(datagram).captured(1).toStdString(),
                      std::to_string(rig.detachedPid()))
                << datagram.toStdString();
        }
    }
    log_agent.close();

    // "terminate" the way the README's socat does it: the command, then the end of the
    // connection's writing side, while clients keep asking.
    Traffic traffic;
    std::vector<std::thread> clients;
    for (int client = 0; client < 4; ++client)
        clients.emplace_back(sendRequests, &traffic, client);
    ASSERT_TRUE(QTest::qWaitFor([&] { return traffic.served >= 40; }, 20000));
    traffic.terminating = true;
    const QByteArray answer = controlCommand(rig.folder() + "/tmp/orb.root", "terminate");
    int wait_status = 0;
    const bool ended = rig.waitForDetachedEnd(&wait_status);
    traffic.done = true;
    for (std::thread& client : clients)
        client.join();

    EXPECT_EQ(answer, "true");
    ASSERT_TRUE(ended);
    EXPECT_TRUE(rig.endedCleanly(wait_status)) << wait_status << rig.log().constData();
    for (const std::string& fault : traffic.faults)
        ADD_FAILURE() << "answered during the stop: " << fault;
    EXPECT_FALSE(rig.log().contains("crashed")) << rig.log().constData();
    EXPECT_FALSE(QFileInfo::exists(rig.folder() + "/tmp/orb.root"));

    // And the command line's way, which waits for the answer.
    ASSERT_TRUE(rig.startDetached()) << rig.log().constData();
    EXPECT_EQ(rig.run({"-t"}).exitCode, 0);
    ASSERT_TRUE(rig.waitForDetachedEnd(&wait_status));
    EXPECT_TRUE(rig.endedCleanly(wait_status)) << wait_status << rig.log().constData();
    EXPECT_EQ(rig.run({"-t"}).exitCode, 255);
}

TEST(CommandLineTest, RestartByScriptLeavesOneCopyServingEveryRound)
{
    DaemonRig rig;
    const QString socket = rig.folder() + "/tmp/orb.root";
    ASSERT_TRUE(rig.startDetached()) << rig.log().constData();
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const ProgramRun stop = rig.run({"-t"});
        EXPECT_EQ(stop.exitCode, 0) << stop.err.constData();
        // Back only once the daemon has ended and taken its socket along.
        int wait_status = 0;
        EXPECT_TRUE(rig.waitForDetachedEnd(&wait_status, 0));
        EXPECT_TRUE(rig.endedCleanly(wait_status)) << wait_status;
        EXPECT_FALSE(QFileInfo::exists(socket));

        ASSERT_TRUE(rig.startDetached()) << rig.log().constData();
        EXPECT_EQ(rig.runningDaemons(), 1);
        EXPECT_TRUE(QFileInfo::exists(socket));
    }
    EXPECT_EQ(rig.run({"-t"}).exitCode, 0);
    int wait_status = 0;
    EXPECT_TRUE(rig.waitForDetachedEnd(&wait_status, 0));
    EXPECT_FALSE(rig.log().contains("Unable to listen")) << rig.log().constData();
}

// Leaves a socket at the path that nobody listens on, as a copy does that was killed.
bool leaveStaleSocket(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = path.toLocal8Bit();
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
    const bool bound = QDir().mkpath(QFileInfo(path).path()) && fd != -1 &&
                       ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd != -1)
        ::close(fd);
    return bound;
}

TEST(CommandLineTest, OfConcurrentStartsOnlyTheOneWhoseCopyServesSucceeds)
{
    DaemonRig rig;
    const QString socket = rig.folder() + "/tmp/orb.root";
    // A stale socket makes every copy try the bind: the losers' probes and their starters'
    // questions meet the winner's control socket all at once.
    for (const bool stale : {false, true}) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(stale ? "stale socket, " : "") + "round " +
                         std::to_string(round));
            if (stale) {
                ASSERT_TRUE(leaveStaleSocket(socket));
            }
            const std::vector<ProgramRun> starts = rig.runConcurrently({}, 20);
            int succeeded = 0;
            for (const ProgramRun& start : starts) {
                if (start.exitCode == 0) {
                    ++succeeded;
                    EXPECT_FALSE(start.err.contains("could not start")) << start.err.constData();
                    continue;
                }
                // Another copy runs, found before or after this start's own copy was launched.
                EXPECT_EQ(start.exitCode, 252) << start.err.constData();
                EXPECT_TRUE(start.err.contains("The service ORB could not start"))
                    << start.err.constData();
            }
            EXPECT_EQ(succeeded, 1);
            ASSERT_TRUE(rig.adoptDetached()) << rig.log().constData();
            EXPECT_EQ(rig.runningDaemons(), 1);
            EXPECT_EQ(controlCommand(socket, "alive"), "true");

            const ProgramRun stop = rig.run({"-t"});
            EXPECT_EQ(stop.exitCode, 0) << stop.err.constData();
            int wait_status = 0;
            ASSERT_TRUE(rig.waitForDetachedEnd(&wait_status));
            EXPECT_TRUE(rig.endedCleanly(wait_status)) << wait_status;
            EXPECT_FALSE(QFileInfo::exists(socket));
        }
    }
}

TEST(CommandLineTest, LogsAndIgnoresTheSignalsThatWouldOtherwiseEndIt)
{
    DaemonRig rig;
    const QString socket = rig.folder() + "/tmp/orb.root";
    ASSERT_TRUE(rig.startDetached()) << rig.log().constData();
    struct Signal
    {
        int number;
        const char* name;
    };
    for (const Signal s : {Signal{SIGHUP, "SIGHUP"}, Signal{SIGUSR1, "SIGUSR1"},
                           Signal{SIGUSR2, "SIGUSR2"}, Signal{SIGALRM, "SIGALRM"}}) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(::kill(rig.detachedPid(), s.number), 0);
        const QByteArray line = QByteArray("QtService: ignoring signal ") + s.name;
        EXPECT_TRUE(QTest::qWaitFor([&] { return rig.log().contains(line); }, 10000))
            << rig.log().constData();
        int wait_status = 0;
        EXPECT_FALSE(rig.waitForDetachedEnd(&wait_status, 0));
        EXPECT_EQ(controlCommand(socket, "alive"), "true");
        EXPECT_EQ(DaemonRig::get("/api/config").status, 200);
    }
    EXPECT_EQ(rig.run({"-t"}).exitCode, 0);
    int wait_status = 0;
    ASSERT_TRUE(rig.waitForDetachedEnd(&wait_status));
    EXPECT_TRUE(rig.endedCleanly(wait_status)) << wait_status << rig.log().constData();
    EXPECT_FALSE(QFileInfo::exists(socket));
}

TEST(CommandLineTest, EveryFailingCommandSaysWhy)
{
    DaemonRig rig;
    struct Case
    {
        QStringList arguments;
        QByteArray report;
        const char* command;
    };
    const Case cases[] = {
        {{"-t"}, "The service could not be stopped.", "terminate"},
        {{"-p"}, "The service could not be paused.", "pause"},
        {{"-r"}, "The service could not be resumed.", "resume"},
        {{"-c", "5"}, "The service could not be sent the command.", "num:5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const ProgramRun run = rig.run(c.arguments);
        EXPECT_EQ(run.exitCode, 255);
        EXPECT_EQ(run.err, c.report + " (no daemon listens on /var/tmp/orb.root)\n");
    }

    // ORB cannot be paused: the running daemon refuses.
    ASSERT_TRUE(rig.startDetached()) << rig.log().constData();
    for (const Case& c : {cases[1], cases[2]}) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const ProgramRun run = rig.run(c.arguments);
        EXPECT_EQ(run.exitCode, 255);
        EXPECT_EQ(run.err,
                  c.report + " (the daemon on /var/tmp/orb.root refused \"" + c.command + "\")\n");
    }
    EXPECT_EQ(rig.run({"-c", "5"}).exitCode, 0);

    // A stopped daemon gets "terminate" but cannot answer; it reads it once it runs again.
    ASSERT_EQ(::kill(rig.detachedPid(), SIGSTOP), 0);
    const ProgramRun stop = rig.run({"-t"});
    EXPECT_EQ(stop.exitCode, 255);
    EXPECT_EQ(stop.err, "The service could not be stopped. (\"terminate\" was delivered to "
                        "/var/tmp/orb.root but not answered within 10 seconds; the service may "
                        "still stop)\n");
    ASSERT_EQ(::kill(rig.detachedPid(), SIGCONT), 0);
    int wait_status = 0;
    ASSERT_TRUE(rig.waitForDetachedEnd(&wait_status));
    EXPECT_TRUE(rig.endedCleanly(wait_status)) << wait_status << rig.log().constData();
    EXPECT_FALSE(QFileInfo::exists(rig.folder() + "/tmp/orb.root"));
}

TEST(CommandLineTest, SendsNothingThroughASymbolicLinkAtItsSocketPath)
{
    constexpr uid_t squatter = 65534;
    DaemonRig rig;
    const QByteArray tmp = sharedTmp(rig);
    ASSERT_FALSE(tmp.isEmpty());

    // Another program of root, listening on a socket of its own.
    const QByteArray target = (rig.folder() + "/other.sock").toLocal8Bit();
    const int other = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, target.constData(), size_t(target.size()));
    ASSERT_EQ(::bind(other, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(other, 64), 0);

    // The link that the other user plants where root's control socket belongs.
    const QByteArray link = tmp + "/orb.root";
    ASSERT_EQ(::seteuid(squatter), 0);
    const bool planted = ::symlink(target.constData(), link.constData()) == 0;
    ASSERT_EQ(::seteuid(0), 0);
    ASSERT_TRUE(planted);

    const QByteArray fault =
        "/var/tmp/orb.root belongs to user nobody (uid 65534) and is a symbolic link, not a socket";
    struct Case
    {
        QStringList arguments;
        int exitCode;
        QByteArray err;
    };
    const Case cases[] = {
        {{"-t"}, 255, "The service could not be stopped. (" + fault + ")\n"},
        {{"-p"}, 255, "The service could not be paused. (" + fault + ")\n"},
        {{"-r"}, 255, "The service could not be resumed. (" + fault + ")\n"},
        {{"-c", "5"}, 255, "The service could not be sent the command. (" + fault + ")\n"},
        // The start's probe sends nothing either, and its copy will not bind there.
        {{}, 1, "QtService: cannot listen on the control socket: " + fault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const ProgramRun run = rig.run(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_TRUE(run.err.contains(c.err)) << run.err.constData();
        // Nothing reached the other program.
        const int connection = ::accept(other, nullptr, nullptr);
        EXPECT_EQ(connection, -1);
        if (connection != -1)
            ::close(connection);
    }
    EXPECT_TRUE(rig.run({"-version"}).out.contains("and not running"));
    EXPECT_EQ(rig.runningDaemons(), 0);
    struct stat info;
    ASSERT_EQ(::lstat(link.constData(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    ::close(other);
}

TEST(CommandLineTest, GivesUpOnARunningCopyThatDoesNotAnswerTheDebugSwitch)
{
    // A "running copy" that holds both ports and takes connections but never answers.
    QTcpServer control_panel;
    QTcpServer http;
    ASSERT_TRUE(control_panel.listen(QHostAddress::Any, 10163));
    ASSERT_TRUE(http.listen(QHostAddress::Any, orb::test::HTTP_PORT));
    DaemonRig rig;
    const ProgramRun run = rig.run({"-e", "--debug"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_TRUE(rig.log().contains("Request for enabling debug logging on has been sent"))
        << rig.log().constData();
}

TEST(CommandLineTest, StopsInOrderOnSigtermAndOnSigintInTheForeground)
{
    DaemonRig rig;
    const QString socket = rig.folder() + "/tmp/orb.root";
    ASSERT_TRUE(rig.startDetached()) << rig.log().constData();
    EXPECT_TRUE(QFileInfo::exists(socket));
    ASSERT_EQ(::kill(rig.detachedPid(), SIGTERM), 0);
    int wait_status = 0;
    ASSERT_TRUE(rig.waitForDetachedEnd(&wait_status));
    EXPECT_TRUE(rig.endedCleanly(wait_status)) << wait_status << rig.log().constData();
    EXPECT_FALSE(QFileInfo::exists(socket));
    EXPECT_TRUE(rig.log().contains("stopping on signal SIGTERM"));
    EXPECT_FALSE(rig.log().contains("crashed"));

    // Ctrl-C in a terminal, or a service manager's stop of a "-e" copy.
    ASSERT_TRUE(rig.startForeground()) << rig.log().constData();
    ASSERT_EQ(::kill(rig.foregroundPid(), SIGINT), 0);
    int exit_code = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    ASSERT_TRUE(rig.waitForForegroundEnd(&exit_code, &status));
    EXPECT_EQ(status, QProcess::NormalExit);
    EXPECT_TRUE(rig.endedCleanly(W_EXITCODE(exit_code, 0))) << exit_code << rig.log().constData();
    EXPECT_TRUE(rig.log().contains("stopping on signal SIGINT"));
    // The service core went down: the HTTP API no longer answers.
    EXPECT_EQ(DaemonRig::get("/api/config").status, 0);
}

TEST(CommandLineTest, RaisesItsDescriptorLimitToTheHardLimit)
{
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 256)
        GTEST_SKIP() << "the hard descriptor limit leaves no room below it";
    // The daemon inherits a soft limit below its hard one, as from a shell.
    rlimit lowered = saved;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    DaemonRig rig;
    const bool started = rig.startDetached();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(started) << rig.log().constData();

    const QByteArray limits =
        DaemonRig::readFile(QStringLiteral("/proc/%1/limits").arg(rig.detachedPid()));
    const QByteArray hard = QByteArray::number(quint64(saved.rlim_max));
    const QRegularExpression line(QStringLiteral("Max open files +(\\d+) +(\\d+) "));
    const QRegularExpressionMatch match = line.match(QString::fromLatin1(limits));
    ASSERT_TRUE(match.hasMatch()) << limits.constData();
    EXPECT_EQ(match.captured(1), QString::fromLatin1(hard));
    EXPECT_EQ(match.captured(2), QString::fromLatin1(hard));
    EXPECT_TRUE(rig.log().contains("Open descriptors limit: " + hard)) << rig.log().constData();
    EXPECT_EQ(rig.run({"-t"}).exitCode, 0);
}

TEST(CommandLineTest, CopyThatFindsTheControlPanelPortTakenLeavesNoSocketFile)
{
    // A "-e" copy has no control socket: a plain start cannot see it, and its copy ends at once.
    DaemonRig rig;
    ASSERT_TRUE(rig.startForeground()) << rig.log().constData();
    // The start waits for its copy's end and says why.
    const ProgramRun start = rig.run({});
    EXPECT_EQ(start.exitCode, 1);
    EXPECT_TRUE(start.err.contains("Unable to listen the COMMUNICATION_PORT(10163)"))
        << start.err.constData();
    EXPECT_TRUE(rig.log().contains("Unable to listen the COMMUNICATION_PORT(10163)"))
        << rig.log().constData();
    EXPECT_FALSE(QFileInfo::exists(rig.folder() + "/tmp/orb.root"));
    // The foreground copy serves on.
    EXPECT_EQ(DaemonRig::get("/api/config").status, 200);
}

TEST(CommandLineTest, SaysWhyAStartIsRefusedWhereTheStartWasAsked)
{
    struct Case
    {
        const char* name;
        QStringList arguments;
        int descriptorLimit; // 0: as inherited
        bool portTaken;
        QByteArray reason;
    };
    const QByteArray tooFew = "The limit of open descriptors, 100, is below 128";
    const QByteArray portTaken = "Unable to listen the COMMUNICATION_PORT(10163)";
    const Case cases[] = {
        {"too few descriptors, in the background", {}, 100, false, tooFew},
        {"too few descriptors, in the foreground", {"-e"}, 100, false, tooFew},
        {"port taken, in the background", {}, 0, true, portTaken},
        {"port taken, in the foreground", {"-e"}, 0, true, portTaken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTcpServer control_panel;
        if (c.portTaken) {
            ASSERT_TRUE(control_panel.listen(QHostAddress::Any, 10163));
        }
        DaemonRig rig;
        if (c.descriptorLimit > 0)
            rig.limitDescriptors(c.descriptorLimit);
        const ProgramRun run = rig.run(c.arguments);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_TRUE(run.err.contains(c.reason)) << run.err.constData();
        EXPECT_TRUE(rig.log().contains(c.reason)) << rig.log().constData();
        // Ended before the start returned.
        EXPECT_EQ(rig.runningDaemons(), 0);
        EXPECT_FALSE(QFileInfo::exists(rig.folder() + "/tmp/orb.root"));
    }
}

TEST(CommandLineTest, TakesItsControlSocketPathBackFromAnotherUserOrRefusesToStart)
{
    constexpr uid_t squatter = 65534;
    DaemonRig rig;
    const QByteArray tmp = sharedTmp(rig);
    ASSERT_FALSE(tmp.isEmpty());
    const QByteArray socket = tmp + "/orb.root";
    const QByteArray owner = "/var/tmp/orb.root belongs to user nobody (uid 65534)";

    // A folder: not even root takes it for a socket.
    ASSERT_EQ(::mkdir(socket.constData(), 0755), 0);
    ASSERT_EQ(::chown(socket.constData(), squatter, squatter), 0);
    const QByteArray refusal = "QtService: cannot listen on the control socket: " + owner +
                               " and is not a socket. The service ORB does not start.";
    const ProgramRun refused = rig.run({});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains(refusal)) << refused.err.constData();
    EXPECT_TRUE(rig.log().contains(refusal)) << rig.log().constData();
    EXPECT_EQ(rig.runningDaemons(), 0);
    ASSERT_EQ(::rmdir(socket.constData()), 0);

    // A socket of that user that listens, as one does that waited for the path to fall free.
    ASSERT_EQ(::seteuid(squatter), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.constData(), size_t(socket.size()));
    const bool listening =
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(listener, 5) == 0;
    ASSERT_EQ(::seteuid(0), 0);
    ASSERT_TRUE(listening);

    const ProgramRun stop = rig.run({"-t"});
    EXPECT_EQ(stop.exitCode, 255);
    EXPECT_TRUE(stop.err.contains(owner)) << stop.err.constData();
    ASSERT_TRUE(rig.startDetached()) << rig.log().constData();
    ::close(listener);
    struct stat info;
    ASSERT_EQ(::lstat(socket.constData(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    EXPECT_TRUE(rig.run({"-version"}).out.contains("and running"));
    EXPECT_EQ(rig.run({"-t"}).exitCode, 0);
    int wait_status = 0;
    ASSERT_TRUE(rig.waitForDetachedEnd(&wait_status));
    EXPECT_TRUE(rig.endedCleanly(wait_status)) << wait_status << rig.log().constData();
}

int openDescriptors(pid_t pid)
{
    return QDir(QStringLiteral("/proc/%1/fd").arg(pid))
        .entryList(QDir::NoDotAndDotDot | QDir::AllEntries)
        .size();
}

TEST(CommandLineTest, HoldsNoMoreThanSixteenControlConnections)
{
    DaemonRig rig;
    ASSERT_TRUE(rig.startDetached()) << rig.log().constData();
    const pid_t daemon = rig.detachedPid();
    const int idle = openDescriptors(daemon);
    const QString path = rig.folder() + "/tmp/orb.root";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = path.toLocal8Bit();
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));

    // Connections that never send a command, one after the other.
    std::vector<int> clients;
    for (int i = 0; i < 200; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_NE(fd, -1);
        clients.push_back(fd);
        ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
            << i;
    }
    // All but 16 are closed at once; the daemon keeps a descriptor for those 16 only (and may
    // open a few for its own work meanwhile).
    const auto closed = [](int fd) {
        pollfd ready{fd, POLLIN, 0};
        char byte;
        return ::poll(&ready, 1, 10000) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    };
    EXPECT_TRUE(closed(clients.back()));
    EXPECT_LE(openDescriptors(daemon), idle + 16 + 8);
    EXPECT_EQ(controlCommand(path, "alive"), "");
    const auto open = std::count_if(clients.begin(), clients.end(), [](int fd) {
        char byte;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) == -1 && errno == EAGAIN;
    });
    EXPECT_EQ(open, 16);

    for (const int fd : clients)
        ::close(fd);
    EXPECT_TRUE(QTest::qWaitFor([&] { return controlCommand(path, "alive") == "true"; }, 10000));
    EXPECT_EQ(rig.run({"-t"}).exitCode, 0);
    int wait_status = 0;
    EXPECT_TRUE(rig.waitForDetachedEnd(&wait_status));
}

TEST(CommandLineTest, WritesTheCrashReportIntoTheLogFile)
{
    DaemonRig rig;
    ASSERT_TRUE(rig.startForeground()) << rig.log().constData();
    const pid_t daemon = rig.foregroundPid();
    ASSERT_GT(daemon, 0);
    ASSERT_EQ(::kill(daemon, SIGSEGV), 0);
    int exit_code = 0;
    QProcess::ExitStatus status = QProcess::NormalExit;
    ASSERT_TRUE(rig.waitForForegroundEnd(&exit_code, &status));

    // The report ends with an abort, which the sandbox's first process passes on.
    EXPECT_EQ(status, QProcess::CrashExit);
    const QByteArray log = rig.log();
    EXPECT_TRUE(log.contains(QStringLiteral("\n*** process %1 (%2) crashed ***\n\n > why: uncaught "
                                            "signal 11 (")
                                 .arg(ORB_DAEMON)
                                 .arg(daemon)
                                 .toUtf8()))
        << log.constData();
    EXPECT_TRUE(log.contains("\n > backtrace:\n"));
    EXPECT_TRUE(log.contains("\n > the process will be aborted (core dump)\n"));
}

} // namespace
