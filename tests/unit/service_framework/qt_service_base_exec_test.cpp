// The command line of the daemon framework, run through the sample service: the foreground copy,
// the detached daemon and its control socket, and the installation record.
#include <sample_service/sample_service_runner.h>

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>

#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using orb::test::SampleRun;
using orb::test::SampleServiceRunner;

// As in the control-socket tests, prints QByteArray values in failed expectations as quoted text.
void PrintTo(const QByteArray& bytes, std::ostream* os)
{
    *os << '"' << bytes.toStdString() << '"';
}

namespace {

// An exit status keeps only its low 8 bits, so -1 arrives as 255 and -4 as 252.
constexpr int EXIT_FAILED = 255;      // -1
constexpr int EXIT_NOT_STARTED = 252; // -4

// Each test gets a fresh fixture and so a fresh SampleServiceRunner; name and program read from
// it, which relies on sample being declared first, since members are initialized in declaration
// order.
class QtServiceBaseExecTest : public ::testing::Test
{
protected:
    SampleServiceRunner sample{QStringLiteral(ORB_SAMPLE_SERVICE)};
    const QByteArray name = sample.name().toLatin1();
    const QByteArray program = sample.program().toLocal8Bit();

    // Builds the exact output of -v; e.g. statusBlock("installed", "not running") ends in "\n\nis
    // installed and not running\n\n".
    QByteArray statusBlock(const char* installed, const char* running) const
    {
        return "The service\n\t" + name + "\n\t" + program + "\n\nis " + installed + " and " +
               running + "\n\n";
    }

    // A plain connection to the daemon's control socket; -1 when there is none.
    int connectToSocket() const
    {
        // Closes the descriptor when connect fails, so -1 leaves nothing open; a returned
        // descriptor is the caller's to close.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = socketAddress();
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == -1) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // The zeroed address leaves a terminating zero after the copied path.
    sockaddr_un socketAddress() const
    {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = sample.socketPath().toLatin1();
        std::copy(path.begin(), path.end(), address.sun_path);
        return address;
    }

    // stat follows links, so this is true only when the path resolves to a socket; an entry of any
    // other kind counts as absent.
    bool socketFileExists() const
    {
        struct stat info;
        return ::stat(sample.socketPath().toLocal8Bit().constData(), &info) == 0 &&
               S_ISSOCK(info.st_mode);
    }
};

// With no copy running, each control option fails naming the empty socket path, and -u and
// -uninstall still exit 0 after saying the service is not installed.
TEST_F(QtServiceBaseExecTest, AnswersEveryOptionWhileNoCopyRuns)
{
    struct Case
    {
        QStringList arguments;
        int exitCode;
        QByteArray out;
        // A regular expression for standard error, matched whole.
        QString err;
    };
    // The whole expected line is escaped, so dots in the socket path and the brackets match
    // literally.
    const auto noDaemon = [this](const char* report) {
        return QRegularExpression::escape(QString::fromLatin1(report) + " (no daemon listens on " +
                                          sample.socketPath() + ")\n");
    };
    const QString notStopped = noDaemon("The service could not be stopped.");
    const QString notPaused = noDaemon("The service could not be paused.");
    const QString notResumed = noDaemon("The service could not be resumed.");
    const QString notSent = noDaemon("The service could not be sent the command.");
    const QString notInstalled =
        QRegularExpression::escape("The service " + name + " is not installed\n");
    const QByteArray status = statusBlock("not installed", "not running");
    const Case cases[] = {
        {{"-v"}, 0, status, ""},
        {{"-version"}, 0, status, ""},
        {{"-t"}, EXIT_FAILED, "", notStopped},
        {{"-terminate"}, EXIT_FAILED, "", notStopped},
        {{"-p"}, EXIT_FAILED, "", notPaused},
        {{"-pause"}, EXIT_FAILED, "", notPaused},
        {{"-r"}, EXIT_FAILED, "", notResumed},
        {{"-resume"}, EXIT_FAILED, "", notResumed},
        {{"-c", "5"}, EXIT_FAILED, "", notSent},
        {{"-command"}, EXIT_FAILED, "", notSent},
        {{"-u"}, 0, "", notInstalled},
        {{"-uninstall"}, 0, "", notInstalled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const SampleRun result = sample.run(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.out, c.out);
        // anchoredPattern makes the expression cover all of standard error, so an empty pattern
        // requires no error output at all.
        const QRegularExpression err(QRegularExpression::anchoredPattern(c.err));
        EXPECT_TRUE(err.match(QString::fromLocal8Bit(result.err)).hasMatch())
            << result.err.toStdString();
    }
    // None of the options may have started a copy.
    EXPECT_TRUE(sample.events(QStringLiteral("start")).isEmpty());
}

TEST_F(QtServiceBaseExecTest, HelpListsEveryOptionInOrder)
{
    const SampleRun shortForm = sample.run({QStringLiteral("-h")});
    const SampleRun longForm = sample.run({QStringLiteral("-help")});
    EXPECT_EQ(shortForm.exitCode, 0);
    EXPECT_EQ(longForm.exitCode, 0);
    EXPECT_EQ(shortForm.out, longForm.out);
    EXPECT_TRUE(shortForm.err.isEmpty());

    // The help begins and ends with a newline, so splitting gives an empty first and last entry:
    // 13 entries for 11 lines of text.
    const QStringList lines = QString::fromLocal8Bit(shortForm.out).split('\n');
    const QStringList expected = {
        QString(),
        QString::fromLocal8Bit(program) + " -[i|u|e|t|p|r|c|v|h]",
        "\t-i(nstall) [account] [password]",
        "\t-u(ninstall)",
        "\t-e(xec)",
        "\t-t(erminate)",
        "\t-p(ause)",
        "\t-r(esume)",
        "\t-c(ommand) num",
        "\t-v(ersion)",
        "\t-h(elp)",
        "\tNo arguments\t: Start the service.",
        QString(),
    };
    ASSERT_EQ(lines.size(), expected.size()) << shortForm.out.toStdString();
    for (int i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i].toStdString());
        // The usage line, the blank entries and the "No arguments" line are compared whole; only
        // option lines carry free-form descriptions.
        if (i < 2 || i >= expected.size() - 2) {
            EXPECT_EQ(lines[i], expected[i]);
            continue;
        }
        // The option, one or more tabs, a colon, a blank and a description.
        const QRegularExpression line(QRegularExpression::anchoredPattern(
            QRegularExpression::escape(expected[i]) + "\\t+: \\S.*"));
        EXPECT_TRUE(line.match(lines[i]).hasMatch());
    }
}

TEST_F(QtServiceBaseExecTest, InstallsAndUninstallsItsOwnRecord)
{
    // A second service in the same store must keep its record.
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, sample.settingsFolder());
    {
        // The store is opened in its own block so QSettings writes the neighbour record out when
        // destroyed, before the sample runs; setPath above points this process's system-scope
        // store at the sample's settings folder, where the sample's record is then read.
        QSettings store(QSettings::SystemScope, QStringLiteral("QtSoftware"));
        store.setValue(QStringLiteral("services/Neighbour/path"), QStringLiteral("/usr/bin/n"));
    }
    // The installed record is expected to show automaticStartup as "1", taken from this variable.
    sample.environment().insert(QStringLiteral("ORB_SAMPLE_STARTUP"), QStringLiteral("1"));

    // -i is given only an account, no password.
    SampleRun result = sample.run({QStringLiteral("-i"), QStringLiteral("account")});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "The service " + name + " has been installed under: " + program + "\n");
    EXPECT_TRUE(result.err.isEmpty());
    {
        QSettings store(QSettings::SystemScope, QStringLiteral("QtSoftware"));
        store.beginGroup(QStringLiteral("services/") + sample.name());
        EXPECT_EQ(store.value("path").toString(), sample.program());
        EXPECT_EQ(store.value("description").toString(),
                  QStringLiteral("Sample service of the framework's tests"));
        EXPECT_EQ(store.value("automaticStartup").toString(), QStringLiteral("1"));
    }
    // After installing, -v reports the service as installed but not running.
    EXPECT_EQ(sample.run({QStringLiteral("-version")}).out,
              statusBlock("installed", "not running"));

    // A second install changes nothing, says so on standard error and still exits 0.
    result = sample.run({QStringLiteral("-install")});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.out.isEmpty());
    EXPECT_EQ(result.err, "The service " + name + " is already installed\n");

    result = sample.run({QStringLiteral("-u")});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "The service " + name + " has been uninstalled.\n");
    EXPECT_TRUE(result.err.isEmpty());

    // Uninstalling twice also exits 0, with the notice on standard error.
    result = sample.run({QStringLiteral("-uninstall")});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "The service " + name + " is not installed\n");

    QSettings store(QSettings::SystemScope, QStringLiteral("QtSoftware"));
    store.beginGroup(QStringLiteral("services"));
    // Only the neighbour's group remains: uninstall removed this service's record alone.
    EXPECT_EQ(store.childGroups(), QStringList{QStringLiteral("Neighbour")});
}

TEST_F(QtServiceBaseExecTest, InstallReportsAnUnwritableStore)
{
    // Even root cannot write a settings file where a folder stands.
    ASSERT_TRUE(QDir().mkpath(sample.settingsFile()));
    const SampleRun result = sample.run({QStringLiteral("-i")});
    EXPECT_EQ(result.exitCode, EXIT_FAILED);
    EXPECT_TRUE(result.out.isEmpty());
    EXPECT_EQ(result.err, "Cannot install \"" + name + "\". Cannot write to: " +
                              sample.settingsFile().toLatin1() + ". Check permissions.\n" +
                              "The service " + name + " could not be installed\n");
}

TEST_F(QtServiceBaseExecTest, ForegroundRunKeepsTheOtherArgumentsAndReturnsTheExitCode)
{
    sample.environment().insert(QStringLiteral("ORB_SAMPLE_EXIT"), QStringLiteral("3"));
    // umask can only be read by setting it, so it is set to 0 and restored at once; the foreground
    // copy should report this same value.
    const mode_t ownUmask = ::umask(0);
    ::umask(ownUmask);

    const char* forms[] = {"-e", "-exec"};
    for (const char* form : forms) {
        SCOPED_TRACE(form);
        // The argument after -e is passed on to the service.
        const SampleRun result = sample.run({form, QStringLiteral("--debug")});
        EXPECT_EQ(result.exitCode, 3);
        // constLast picks this form's entry, since both forms add to the same record.
        EXPECT_EQ(sample.events(QStringLiteral("args")).constLast(), sample.program() + " --debug");
        // The "run" event is empty in the foreground, unlike the "1" of the detached daemon below.
        EXPECT_EQ(sample.events(QStringLiteral("run")).constLast(), QString());
        EXPECT_EQ(sample.events(QStringLiteral("cwd")).constLast(), sample.settingsFolder());
        // The umask is compared in octal, e.g. 022 gives "22".
        EXPECT_EQ(sample.events(QStringLiteral("umask")).constLast(), QString::number(ownUmask, 8));
        EXPECT_EQ(sample.events(QStringLiteral("exit")).constLast(), QStringLiteral("3"));
        // A foreground copy opens no control socket.
        EXPECT_FALSE(QFileInfo::exists(sample.socketPath()));
    }
}

TEST_F(QtServiceBaseExecTest, DetachedDaemonAnswersUntilTerminated)
{
    // An unknown first argument starts the daemon and is passed on to it.
    ASSERT_TRUE(sample.startDaemon({QStringLiteral("--debug"), QStringLiteral("x")}));
    // The detached copy is expected in working directory "/" with umask 027, whatever the test's
    // own.
    EXPECT_EQ(sample.events(QStringLiteral("run")), QStringList{QStringLiteral("1")});
    EXPECT_EQ(sample.events(QStringLiteral("cwd")), QStringList{QStringLiteral("/")});
    EXPECT_EQ(sample.events(QStringLiteral("umask")), QStringList{QStringLiteral("27")});
    EXPECT_EQ(sample.events(QStringLiteral("args")), QStringList{sample.program() + " --debug x"});
    EXPECT_TRUE(socketFileExists());

    // A plain start while the daemon answers exits with 252 and starts nothing, so the start count
    // stays 1.
    SampleRun result = sample.run({});
    EXPECT_EQ(result.exitCode, EXIT_NOT_STARTED);
    EXPECT_EQ(result.err, "The service " + name + " could not start\n");
    EXPECT_EQ(sample.events(QStringLiteral("start")).size(), 1);

    EXPECT_EQ(sample.run({QStringLiteral("-v")}).out, statusBlock("not installed", "running"));

    struct Command
    {
        QStringList arguments;
        int exitCode;
        QString command; // what processCommand saw, if called
        QByteArray err;
    };
    const QByteArray daemon = "the daemon on " + sample.socketPath().toLatin1();
    // -c without a number or with "abc" reaches processCommand as 0, while "-12" passes as given.
    const Command commands[] = {
        {{"-c", "7"}, 0, "7", ""},
        {{"-command"}, 0, "0", ""},
        {{"-c", "abc"}, 0, "0", ""},
        {{"-c", "-12"}, 0, "-12", ""},
        // Without CanBeSuspended the daemon refuses both.
        {{"-p"},
         EXIT_FAILED,
         "",
         "The service could not be paused. (" + daemon + " refused \"pause\")\n"},
        {{"-resume"},
         EXIT_FAILED,
         "",
         "The service could not be resumed. (" + daemon + " refused \"resume\")\n"},
    };
    for (const Command& c : commands) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        // Counts earlier command events so only the ones this run adds are compared.
        const int seen = sample.events(QStringLiteral("command")).size();
        result = sample.run(c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode);
        EXPECT_EQ(result.err, c.err);
        const QStringList after = sample.events(QStringLiteral("command"));
        // An empty command means processCommand must not have been called for this run.
        EXPECT_EQ(after.mid(seen), c.command.isEmpty() ? QStringList() : QStringList{c.command});
    }
    EXPECT_TRUE(sample.events(QStringLiteral("pause")).isEmpty());
    EXPECT_TRUE(sample.events(QStringLiteral("resume")).isEmpty());

    // -t exits 0 once the daemon accepted; waitForDaemonEnd then checks that it ended, ran its
    // stop once, exited 0 and removed its socket file.
    result = sample.run({QStringLiteral("-t")});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(result.err.isEmpty());
    ASSERT_TRUE(sample.waitForDaemonEnd());
    EXPECT_EQ(sample.events(QStringLiteral("stop")).size(), 1);
    EXPECT_EQ(sample.events(QStringLiteral("exit")), QStringList{QStringLiteral("0")});
    EXPECT_FALSE(QFileInfo::exists(sample.socketPath()));

    // With the daemon gone, a second terminate finds no listener.
    EXPECT_EQ(sample.run({QStringLiteral("-terminate")}).exitCode, EXIT_FAILED);
}

TEST_F(QtServiceBaseExecTest, SuspendableDaemonRunsTheExecutableItself)
{
    // Started through a link, the detached copy runs the file the link points to.
    QTemporaryDir links;
    const QString link = links.filePath(QStringLiteral("linked_sample"));
    ASSERT_TRUE(QFile::link(sample.program(), link));
    sample.environment().insert(QStringLiteral("ORB_SAMPLE_FLAGS"), QStringLiteral("1"));
    // The daemon is started through the link, yet the recorded args show the program's own path,
    // so the detached copy resolved the link.
    ASSERT_TRUE(sample.startDaemon({}, link));
    EXPECT_EQ(sample.events(QStringLiteral("args")), QStringList{sample.program()});

    // With these flags pause and resume succeed, and each hook runs once.
    EXPECT_EQ(sample.run({QStringLiteral("-pause")}).exitCode, 0);
    EXPECT_EQ(sample.run({QStringLiteral("-r")}).exitCode, 0);
    EXPECT_EQ(sample.events(QStringLiteral("pause")).size(), 1);
    EXPECT_EQ(sample.events(QStringLiteral("resume")).size(), 1);

    EXPECT_EQ(sample.run({QStringLiteral("-terminate")}).exitCode, 0);
    EXPECT_TRUE(sample.waitForDaemonEnd());
}

TEST_F(QtServiceBaseExecTest, UnstoppableDaemonRefusesTerminateAndItsStaleSocketIsReplaced)
{
    sample.environment().insert(QStringLiteral("ORB_SAMPLE_FLAGS"), QStringLiteral("2"));
    ASSERT_TRUE(sample.startDaemon());
    // The daemon refuses terminate and its stop hook never runs.
    const SampleRun result = sample.run({QStringLiteral("-t")});
    EXPECT_EQ(result.exitCode, EXIT_FAILED);
    EXPECT_EQ(result.err, "The service could not be stopped. (the daemon on " +
                              sample.socketPath().toLatin1() + " refused \"terminate\")\n");
    EXPECT_TRUE(sample.events(QStringLiteral("stop")).isEmpty());

    // Killed, it leaves its socket file behind; the next start takes the path over.
    sample.killDaemon();
    // The killed copy left its socket file, so the next start must replace a stale socket rather
    // than find a free path.
    ASSERT_TRUE(socketFileExists());
    ASSERT_TRUE(sample.startDaemon());
    EXPECT_EQ(sample.run({QStringLiteral("-c"), QStringLiteral("1")}).exitCode, 0);
    // The new copy handled a command sent through the replaced socket.
    EXPECT_TRUE(sample.waitForEvent(QStringLiteral("command")));
}

TEST_F(QtServiceBaseExecTest, StopsOnSigtermAndSigintLikeTerminate)
{
    struct Case
    {
        bool detached;
        int signalNumber;
    };
    // Both signals are tried on a detached daemon and on a foreground -e copy.
    const Case cases[] = {{true, SIGTERM}, {true, SIGINT}, {false, SIGTERM}, {false, SIGINT}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.detached ? "detached " : "-e ") + ::strsignal(c.signalNumber));
        const int stops = sample.events(QStringLiteral("stop")).size();
        const int exits = sample.events(QStringLiteral("exit")).size();
        if (c.detached) {
            ASSERT_TRUE(sample.startDaemon());
            ASSERT_TRUE(socketFileExists());
            // The daemon's process id comes from its latest "pid" event.
            const pid_t pid = sample.events(QStringLiteral("pid")).constLast().toInt();
            ASSERT_EQ(::kill(pid, c.signalNumber), 0);
            ASSERT_TRUE(sample.waitForDaemonEnd());
        } else {
            const int starts = sample.events(QStringLiteral("start")).size();
            // The foreground copy is run directly through QProcess, its output discarded, so the
            // test holds its process id.
            QProcess foreground;
            foreground.setProcessEnvironment(sample.environment());
            foreground.setStandardOutputFile(QProcess::nullDevice());
            foreground.setStandardErrorFile(QProcess::nullDevice());
            foreground.start(sample.program(), {QStringLiteral("-e")});
            // Signals only after the copy's start event, so the signal reaches a running service
            // rather than a process still setting up.
            ASSERT_TRUE(sample.waitForEvent(QStringLiteral("start"), starts + 1));
            ASSERT_EQ(::kill(pid_t(foreground.processId()), c.signalNumber), 0);
            ASSERT_TRUE(foreground.waitForFinished(SampleServiceRunner::PROCESS_TIMEOUT_MS));
            EXPECT_EQ(foreground.exitStatus(), QProcess::NormalExit);
            EXPECT_EQ(foreground.exitCode(), 0);
        }
        // Either way the copy stops through its stop hook once, exits 0 and leaves no socket file.
        EXPECT_EQ(sample.events(QStringLiteral("stop")).size(), stops + 1);
        EXPECT_EQ(sample.events(QStringLiteral("exit")).mid(exits),
                  QStringList{QStringLiteral("0")});
        EXPECT_FALSE(socketFileExists());
    }
}

TEST_F(QtServiceBaseExecTest, DaemonOutlivesAControlClientThatLeavesWhileItsHookServesEvents)
{
    // With ORB_SAMPLE_HOOK_MS at 300 the daemon spends time in a hook serving events, and the
    // client leaves meanwhile.
    sample.environment().insert(QStringLiteral("ORB_SAMPLE_HOOK_MS"), QStringLiteral("300"));
    ASSERT_TRUE(sample.startDaemon());
    const int client = connectToSocket();
    ASSERT_NE(client, -1);
    // Two commands in one 14-byte write; only the first is expected to be handled, since the
    // client closes while the hook runs and "2" is never recorded.
    ASSERT_EQ(::write(client, "num:1\r\nnum:2\r\n", 14), 14);
    ASSERT_TRUE(sample.waitForEvent(QStringLiteral("command")));
    ::close(client);
    ASSERT_TRUE(sample.waitForEvent(QStringLiteral("served")));

    // The daemon still serves a new client afterwards, so the command list ends with "3".
    EXPECT_EQ(sample.run({QStringLiteral("-c"), QStringLiteral("3")}).exitCode, 0);
    EXPECT_EQ(sample.events(QStringLiteral("command")),
              (QStringList{QStringLiteral("1"), QStringLiteral("3")}));
    EXPECT_EQ(sample.run({QStringLiteral("-t")}).exitCode, 0);
    ASSERT_TRUE(sample.waitForDaemonEnd());
    EXPECT_EQ(sample.events(QStringLiteral("exit")), QStringList{QStringLiteral("0")});
}

TEST_F(QtServiceBaseExecTest, StartCountsASilentListenerOfThisUserAsRunning)
{
    // Takes connections (the kernel completes them) but never reads or answers, as a hung copy.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The test binds the sample's socket path itself and never accepts; a connect still completes
    // through the backlog.
    const sockaddr_un address = socketAddress();
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 5), 0);

    // The listener stays open for the whole start and is closed only once it returns.
    const SampleRun result = sample.run({});
    ::close(listener);
    // A silent listener of this user counts as a running copy: exit 252 and no start event.
    EXPECT_EQ(result.exitCode, EXIT_NOT_STARTED);
    EXPECT_EQ(result.err, "The service " + name + " could not start\n");
    EXPECT_TRUE(sample.events(QStringLiteral("start")).isEmpty());
}

TEST_F(QtServiceBaseExecTest, RestartByScriptLeavesOneCopyRunningEveryRound)
{
    // Each copy takes a while to end after its event loop, its control socket still open.
    sample.environment().insert(QStringLiteral("ORB_SAMPLE_END_MS"), QStringLiteral("300"));
    ASSERT_TRUE(sample.startDaemon());
    // Eight stop-and-start rounds against copies that linger 300 ms after their event loop.
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const SampleRun stop = sample.run({QStringLiteral("-t")});
        EXPECT_EQ(stop.exitCode, 0);
        EXPECT_TRUE(stop.err.isEmpty()) << stop.err.toStdString();
        // Back only once the copy has ended and taken its socket along.
        EXPECT_TRUE(sample.daemonHasEnded());
        EXPECT_FALSE(socketFileExists());

        ASSERT_TRUE(sample.startDaemon());
        // Exactly one copy after each start, so the new copy never overlapped the old one.
        EXPECT_EQ(sample.runningCopies(), 1);
        EXPECT_TRUE(socketFileExists());
    }
    const QStringList exits = sample.events(QStringLiteral("exit"));
    // One exit per copy stopped in the loop, all with code 0; the final stop below comes after
    // this count.
    EXPECT_EQ(exits.size(), 8);
    EXPECT_EQ(exits.count(QStringLiteral("0")), exits.size());
    EXPECT_EQ(sample.run({QStringLiteral("-t")}).exitCode, 0);
    EXPECT_TRUE(sample.daemonHasEnded());
}

TEST_F(QtServiceBaseExecTest, StartWaitsForACopyThatIsStopping)
{
    struct Case
    {
        const char* variable;
        // Recorded once the copy is on its way out.
        const char* stopping;
    };
    const Case cases[] = {
        // Still serving events in its stop hook: it answers "alive" with "false".
        {"ORB_SAMPLE_HOOK_MS", "stop"},
        // Past its event loop: it no longer reads its socket.
        {"ORB_SAMPLE_END_MS", "ending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable);
        // The delay applies only to the copy started next and is removed before the plain start
        // below.
        sample.environment().insert(QLatin1String(c.variable), QStringLiteral("1000"));
        ASSERT_TRUE(sample.startDaemon());
        const QString stopped = sample.events(QStringLiteral("pid")).constLast();
        // Counted before terminate is sent, so the wait below sees this copy's stopping event.
        const int stoppingBefore = sample.events(QLatin1String(c.stopping)).size();
        const int client = connectToSocket();
        ASSERT_NE(client, -1);
        // Sends terminate raw without waiting for the reply, so the copy is left stopping while
        // the start runs.
        ASSERT_EQ(::write(client, "terminate\r\n", 11), 11);
        ASSERT_TRUE(sample.waitForEvent(QLatin1String(c.stopping), stoppingBefore + 1));
        // Removed so the copy started next runs without the delay.
        sample.environment().remove(QLatin1String(c.variable));

        const int starts = sample.events(QStringLiteral("start")).size();
        // The client stays connected until the start has returned.
        const SampleRun start = sample.run({});
        ::close(client);
        EXPECT_EQ(start.exitCode, 0) << start.err.toStdString();
        ASSERT_TRUE(sample.awaitDaemon(starts));
        // The serving copy must be a new process, not the one that was stopping.
        EXPECT_NE(sample.events(QStringLiteral("pid")).constLast(), stopped);
        // The stopping copy had ended before the new one began.
        const QStringList lines =
            QString::fromUtf8(SampleServiceRunner::readFile(sample.recordPath())).split('\n');
        // The record holds one exit line per earlier start, the stopping copy included, and the
        // last exit comes before the last start line.
        EXPECT_EQ(lines.filter(QRegularExpression("^exit ")).size(), starts);
        EXPECT_LT(lines.lastIndexOf(QRegularExpression("^exit ")),
                  lines.lastIndexOf(QStringLiteral("start ")));
        EXPECT_EQ(sample.runningCopies(), 1);

        EXPECT_EQ(sample.run({QStringLiteral("-t")}).exitCode, 0);
        EXPECT_TRUE(sample.daemonHasEnded());
    }
}

TEST_F(QtServiceBaseExecTest, StartWaitsForTheOutcomeOfACopyStillInItsStart)
{
    struct Case
    {
        const char* name;
        // How the first copy's start ends: serving, or leaving with this exit code.
        const char* quit;
        int secondExitCode;
    };
    const Case cases[] = {
        {"the first copy serves", nullptr, EXIT_NOT_STARTED},
        // As a copy that cannot take its ports: nothing serves, so the second start runs.
        {"the first copy fails", "3", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // In its start hook while the second start asks, as a copy is while it takes its ports.
        sample.environment().insert(QStringLiteral("ORB_SAMPLE_START_MS"), QStringLiteral("3000"));
        if (c.quit)
            sample.environment().insert(QStringLiteral("ORB_SAMPLE_QUIT"), QLatin1String(c.quit));
        // Start events are counted before the first copy begins.
        const int starts = sample.events(QStringLiteral("start")).size();
        // The first copy is a plain start with no arguments, left running in the background.
        QProcess first;
        first.setProcessEnvironment(sample.environment());
        first.setStandardOutputFile(QProcess::nullDevice());
        first.setStandardErrorFile(QProcess::nullDevice());
        first.start(sample.program(), QStringList());
        // Waits until the first copy is in its start hook before changing the environment.
        ASSERT_TRUE(sample.awaitDaemon(starts));
        // Removed so that the second start's own copy neither lingers nor quits.
        sample.environment().remove(QStringLiteral("ORB_SAMPLE_START_MS"));
        sample.environment().remove(QStringLiteral("ORB_SAMPLE_QUIT"));

        // The second start overlaps the first copy's start hook; it exits 252 if the first copy
        // goes on to serve and 0 if it quits.
        const SampleRun second = sample.run({});
        EXPECT_EQ(second.exitCode, c.secondExitCode) << second.err.toStdString();
        ASSERT_TRUE(first.waitForFinished(SampleServiceRunner::PROCESS_TIMEOUT_MS));
        // Failed, it says so with its copy's code, or with 252 once the second start's copy
        // serves.
        EXPECT_EQ(first.exitCode() == 0, c.quit == nullptr) << first.exitCode();
        // The one copy that serves, whichever it is, takes commands.
        if (c.secondExitCode == 0) {
            // When the second start succeeded, its own copy must have begun before terminate is
            // sent.
            ASSERT_TRUE(sample.awaitDaemon(starts + 1));
        }
        // Either way exactly one copy serves and ends on terminate.
        EXPECT_EQ(sample.runningCopies(), 1);
        EXPECT_EQ(sample.run({QStringLiteral("-t")}).exitCode, 0);
        EXPECT_TRUE(sample.waitForDaemonEnd());
    }
}

TEST_F(QtServiceBaseExecTest, TerminateGivesUpOnACopyThatDoesNotEnd)
{
    // The copy lingers two minutes after its event loop; the run is given 60 s so that terminate's
    // own 30-second limit decides.
    sample.environment().insert(QStringLiteral("ORB_SAMPLE_END_MS"), QStringLiteral("120000"));
    ASSERT_TRUE(sample.startDaemon());
    const SampleRun stop = sample.run({QStringLiteral("-t")}, QString(), 60000);
    EXPECT_EQ(stop.exitCode, EXIT_FAILED);
    EXPECT_EQ(stop.err,
              "The service " + name + " has not ended within 30 seconds of \"terminate\"\n");
    // The copy reached its ending step and is still alive when terminate gives up.
    EXPECT_EQ(sample.events(QStringLiteral("ending")).size(), 1);
    EXPECT_FALSE(sample.daemonHasEnded());
}

TEST_F(QtServiceBaseExecTest, StartTellsHowACopyThatEndsInItsStartHookWent)
{
    struct Case
    {
        const char* variable;
        const char* code;
        int exitCode;
        QByteArray err;
    };
    const QByteArray notStarted = "The service " + name + " could not start: its copy ended with ";
    const Case cases[] = {
        // Ends the process at once, as a copy does that cannot take its ports.
        {"ORB_SAMPLE_QUIT", "3", 3,
         "sample_service: ending in the start hook with 3\n" + notStarted + "exit code 3\n"},
        // Ends its event loop.
        {"ORB_SAMPLE_EXIT", "4", 4, notStarted + "exit code 4\n"},
        // Did what it was started for, as a copy does that passes a switch on to a running one.
        {"ORB_SAMPLE_EXIT", "0", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable) + "=" + c.code);
        // Each variable is removed right after its run so the next case starts clean.
        sample.environment().insert(QLatin1String(c.variable), QLatin1String(c.code));
        const int starts = sample.events(QStringLiteral("start")).size();
        // The start returns only after the copy has ended, so its exit code is passed through: 3
        // and 4 with a message, 0 with none.
        const SampleRun start = sample.run({});
        sample.environment().remove(QLatin1String(c.variable));
        EXPECT_EQ(start.exitCode, c.exitCode);
        EXPECT_EQ(start.err, c.err);
        // The start returns once the copy has ended.
        EXPECT_EQ(sample.events(QStringLiteral("start")).size(), starts + 1);
        EXPECT_EQ(sample.runningCopies(), 0);
        EXPECT_FALSE(QFileInfo::exists(sample.socketPath()));
    }
}

TEST_F(QtServiceBaseExecTest, StartStopsACopyThatHasNotBegunToServeInTime)
{
    // The start hook takes two minutes, longer than the 30 s the start waits; 60 s is only the
    // run's own limit.
    sample.environment().insert(QStringLiteral("ORB_SAMPLE_START_MS"), QStringLiteral("120000"));
    const SampleRun start = sample.run({}, QString(), 60000);
    // A start that gives up on its copy exits with 1.
    EXPECT_EQ(start.exitCode, 1);
    EXPECT_EQ(start.err, "The service " + name +
                             " could not start: its copy has not begun to serve within 30 "
                             "seconds and has been told to stop\n");
    // Told while still in its start hook, it stops as on "terminate", and says that it never
    // served.
    ASSERT_TRUE(sample.awaitDaemon());
    ASSERT_TRUE(sample.waitForDaemonEnd());
    EXPECT_EQ(sample.events(QStringLiteral("stop")).size(), 1);
    // The copy records its exit as 128 plus SIGTERM, which is 143 on Linux.
    EXPECT_EQ(sample.events(QStringLiteral("exit")), QStringList{QString::number(128 + SIGTERM)});
    EXPECT_FALSE(QFileInfo::exists(sample.socketPath()));
}

TEST_F(QtServiceBaseExecTest, StartFailsWhenItsCopyIsStoppedBeforeItServes)
{
    struct Case
    {
        int signalNumber; // 0: "terminate" on the control socket
        const char* name;
        int exitCode;
        QByteArray err;
    };
    const QByteArray notStarted = "The service " + name + " could not start: its copy ";
    const Case cases[] = {
        {SIGTERM, "SIGTERM", 128 + SIGTERM,
         notStarted + "stopped on signal SIGTERM before it began to serve\n"},
        {SIGINT, "SIGINT", 128 + SIGINT,
         notStarted + "stopped on signal SIGINT before it began to serve\n"},
        {0, "terminate", 1,
         "QtService: told to stop by \"terminate\" before the service " + name +
             " began to serve\n" + notStarted + "ended with exit code 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Still in its start hook, as a copy is while it takes its ports.
        sample.environment().insert(QStringLiteral("ORB_SAMPLE_START_MS"), QStringLiteral("60000"));
        const int starts = sample.events(QStringLiteral("start")).size();
        // Standard error goes to a file so the start's last message can be read after it ends.
        QTemporaryDir output;
        QProcess start;
        start.setProcessEnvironment(sample.environment());
        start.setStandardOutputFile(QProcess::nullDevice());
        start.setStandardErrorFile(output.filePath(QStringLiteral("err")));
        start.start(sample.program(), QStringList());
        // Acts only once the copy is in its start hook.
        ASSERT_TRUE(sample.awaitDaemon(starts));
        const pid_t copy = sample.events(QStringLiteral("pid")).constLast().toInt();
        int client = -1;
        if (c.signalNumber != 0) {
            ASSERT_EQ(::kill(copy, c.signalNumber), 0);
        } else {
            // The client is kept open until the start has finished and closed after it.
            ASSERT_NE(client = connectToSocket(), -1);
            ASSERT_EQ(::write(client, "terminate\r\n", 11), 11);
        }

        ASSERT_TRUE(start.waitForFinished(SampleServiceRunner::PROCESS_TIMEOUT_MS));
        if (client != -1)
            ::close(client);
        EXPECT_EQ(start.exitStatus(), QProcess::NormalExit);
        // A signal gives 128 plus its number, e.g. 128 + 15 = 143 for SIGTERM; terminate gives 1.
        EXPECT_EQ(start.exitCode(), c.exitCode);
        const QByteArray err =
            SampleServiceRunner::readFile(output.filePath(QStringLiteral("err")));
        // endsWith lets other output come before the expected lines.
        EXPECT_TRUE(err.endsWith(c.err)) << err.toStdString();
        // It ended, cleanly, before the start returned.
        EXPECT_TRUE(sample.waitForDaemonEnd());
        EXPECT_EQ(sample.runningCopies(), 0);
        EXPECT_FALSE(QFileInfo::exists(sample.socketPath()));
        // Each case adds one stop: the third case, at index 2, expects 3 in all.
        EXPECT_EQ(sample.events(QStringLiteral("stop")).size(), int(&c - cases) + 1);
        // Removed at the end of each round and set again at the top of the next.
        sample.environment().remove(QStringLiteral("ORB_SAMPLE_START_MS"));
    }
}

TEST_F(QtServiceBaseExecTest, LogsAndIgnoresSignalsThatWouldOtherwiseEndIt)
{
    ASSERT_TRUE(sample.startDaemon());
    const QString log = sample.lastErrorFile();
    const pid_t pid = sample.events(QStringLiteral("pid")).constLast().toInt();
    struct Case
    {
        int signalNumber;
        const char* name;
    };
    const Case cases[] = {
        {SIGHUP, "SIGHUP"}, {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::kill(pid, c.signalNumber), 0);
        // The daemon is expected to log one line per ignored signal to its error file.
        const QByteArray line = QByteArray("QtService: ignoring signal ") + c.name + "\n";
        // qWaitFor polls the file until the line appears or EVENT_TIMEOUT_MS passes.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return SampleServiceRunner::readFile(log).contains(line); },
                            SampleServiceRunner::EVENT_TIMEOUT_MS))
            << SampleServiceRunner::readFile(log).toStdString();
        // The daemon survives each signal and still handles a command.
        EXPECT_FALSE(sample.daemonHasEnded());
        EXPECT_EQ(sample.run({QStringLiteral("-c"), QStringLiteral("1")}).exitCode, 0);
    }
    EXPECT_EQ(sample.run({QStringLiteral("-t")}).exitCode, 0);
    ASSERT_TRUE(sample.waitForDaemonEnd());
    // One exit in all, with code 0, after the four signals.
    EXPECT_EQ(sample.events(QStringLiteral("exit")), QStringList{QStringLiteral("0")});
    EXPECT_FALSE(QFileInfo::exists(sample.socketPath()));
}

TEST_F(QtServiceBaseExecTest, TakesItsSocketPathBackFromAnotherUserOrRefusesToStart)
{
    // Root is needed to chown the folder to nobody and to switch the effective uid.
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t squatter = 65534;
    const QByteArray path = sample.socketPath().toLatin1();
    // Shared by the start and stop messages below.
    const QByteArray owner = path + " belongs to user nobody (uid 65534)";

    // A folder: nobody may take it away.
    ASSERT_EQ(::mkdir(path.constData(), 0755), 0);
    // A folder owned by nobody at the socket path cannot be taken away, so the copy refuses to
    // listen and the start reports its exit code 1.
    ASSERT_EQ(::chown(path.constData(), squatter, squatter), 0);
    const SampleRun refused = sample.run({});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_EQ(refused.err, "QtService: cannot listen on the control socket: " + owner +
                               " and is not a socket. The service " + name +
                               " does not start.\nThe service " + name +
                               " could not start: its copy ended with exit code 1\n");
    // The service's start hook never ran.
    EXPECT_TRUE(sample.events(QStringLiteral("start")).isEmpty());
    EXPECT_EQ(sample.runningCopies(), 0);
    const SampleRun stop = sample.run({QStringLiteral("-t")});
    EXPECT_EQ(stop.exitCode, EXIT_FAILED);
    // Terminate refuses the path with the same owner text.
    EXPECT_EQ(stop.err, "The service could not be stopped. (" + owner + " and is not a socket)\n");
    // Cleared so the second half can plant a socket at the same path.
    ASSERT_EQ(::rmdir(path.constData()), 0);

    // A socket of that user that listens, and so can answer as if it were this user's daemon.
    ASSERT_EQ(::seteuid(squatter), 0);
    // Bound under effective uid nobody, so the socket file belongs to that user.
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = socketAddress();
    const bool listening =
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        ::listen(listener, 5) == 0;
    // The euid is restored before ASSERT_TRUE(listening): a failed ASSERT returns from the test
    // and would otherwise leave it running as nobody.
    ASSERT_EQ(::seteuid(0), 0);
    ASSERT_TRUE(listening);

    // The start removes the other user's socket although it listens, says so on standard error and
    // exits 0.
    const SampleRun start = sample.run({});
    ::close(listener);
    EXPECT_EQ(start.exitCode, 0);
    EXPECT_EQ(start.err, "QtService: removed the socket of user nobody (uid 65534) that stood "
                         "where this user's control socket belongs, " +
                             path + "\n");
    ASSERT_TRUE(sample.awaitDaemon());
    struct stat info;
    // lstat looks at the path itself, not a link target, and the new socket must belong to root.
    ASSERT_EQ(::lstat(path.constData(), &info), 0);
    EXPECT_EQ(info.st_uid, 0u);
    // The new daemon takes commands and ends on terminate.
    EXPECT_EQ(sample.run({QStringLiteral("-c"), QStringLiteral("5")}).exitCode, 0);
    EXPECT_EQ(sample.run({QStringLiteral("-t")}).exitCode, 0);
    EXPECT_TRUE(sample.waitForDaemonEnd());
}

} // namespace
