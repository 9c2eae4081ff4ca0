/*
 * Tests the control-socket helpers of the service framework: how controlSocketPath builds a path
 * under /var/tmp from a service name and a login, how sendControlCommand and
 * exchangeControlCommand send one command line and read the reply, how QtUnixSocket refuses a path
 * that is not this user's socket, and how waitForListenerEnd waits for a daemon to end.
 * ScriptedDaemon plays the daemon in this process on a raw Unix socket and answers from a second
 * thread. Tests that need another user or a separate process fork a child and use a pipe to learn
 * when it listens. Most tests run table-driven cases, each on its own socket path inside a
 * QTemporaryDir.
 */
#include "control_socket.h"
#include "qt_unix_socket.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QTemporaryDir>

#include <csignal>
#include <functional>
#include <memory>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// gtest picks up these PrintTo overloads when it prints a QString or QByteArray in a failed
// expectation, so the message shows the text in quotes instead of raw bytes.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

void PrintTo(const QByteArray& bytes, std::ostream* os)
{
    *os << '"' << bytes.toStdString() << '"';
}

namespace {

// The cases fix the rules the path follows: the service name is lowercased and keeps only ASCII
// letters and digits, so "../../etc/passwd" becomes "etcpasswd"; the login keeps its dots but
// loses slashes, so "../../etc/cron.d/x" becomes "....etccron.dx"; the two are joined with a dot,
// and a joined name of "." or ".." gives an empty path.
TEST(ControlSocketPathTest, StaysOneEntryOfVarTmpWhateverTheNames)
{
    struct Case
    {
        QString service;
        QString login;
        QString path;
    };
    // For {"", ".."} the empty service and ".." join as "...", which is neither "." nor "..", so a
    // path remains; {"//", "."} joins as "..", so none does.
    const Case cases[] = {
        {"ORB", "root", "/var/tmp/orb.root"},
        {"My Service-2.0 (Test)!", "alice", "/var/tmp/myservice20test.alice"},
        {QString::fromUtf8("Zähler Ωmega"), "bob", "/var/tmp/zhlermega.bob"},
        {"../../etc/passwd", "root", "/var/tmp/etcpasswd.root"},
        {"ORB", "../../etc/cron.d/x", "/var/tmp/orb.....etccron.dx"},
        {"ORB", "/", "/var/tmp/orb."},
        // No password-database entry.
        {"ORB", "", "/var/tmp/orb."},
        {"", "..", "/var/tmp/..."},
        // Names that would leave only "." or "..": no path at all.
        {"...", "", ""},
        {"//", ".", ""},
        {"", "/./", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.service.toStdString() + " / " + c.login.toStdString());
        EXPECT_EQ(qtservice::controlSocketPath(c.service, c.login), c.path);
    }
}

TEST(ControlSocketPathTest, UsesTheLoginNameOfTheRealUser)
{
    // The one-argument controlSocketPath is expected to use the login of the real user, getuid(),
    // not the effective one.
    EXPECT_EQ(qtservice::loginName(0), QStringLiteral("root"));
    EXPECT_EQ(qtservice::controlSocketPath("Some Service"),
              "/var/tmp/someservice." + qtservice::loginName(::getuid()));

    // Starting from a high uid, the loop steps down until getpwuid finds no account, so the uid
    // given to loginName surely has no entry and an empty name is expected.
    uid_t unknown = 3999999999u;
    while (::getpwuid(unknown))
        --unknown;
    EXPECT_EQ(qtservice::loginName(unknown), QString());
}

// A daemon on a raw socket that reads one command and answers with the given pieces.
class ScriptedDaemon
{
public:
    // Binds and listens at once, so a client can connect (the kernel completes the connection into
    // the backlog of 5) even before answer starts accepting. The zeroed address keeps a
    // terminating zero after the copied path. A failed bind is only an EXPECT, so the test goes on
    // with an unbound socket.
    explicit ScriptedDaemon(const QString& path)
    {
        m_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = path.toLatin1();
        std::copy(bytes.begin(), bytes.end(), address.sun_path);
        EXPECT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(m_listener, 5), 0);
    }
    // Joins the answering thread before closing the listener that thread is still using. The
    // socket file stays on disk, which is why every case picks its own path.
    ~ScriptedDaemon()
    {
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listener);
    }

    // Answers on another thread, since the client blocks.
    void answer(std::vector<QByteArray> pieces)
    {
        // The lambda copies pieces, so the vector outlives this call. The thread takes one
        // connection, reads until the command ends with "\r\n" or the client closes, then writes
        // each piece and yields between them so the client may see them in separate reads.
        m_thread = std::thread([this, pieces] {
            const int connection = ::accept(m_listener, nullptr, nullptr);
            char buffer[256];
            // m_received is written only here and read by received() after the join, so no lock is
            // needed.
            while (!m_received.endsWith("\r\n")) {
                const ssize_t n = ::read(connection, buffer, sizeof(buffer));
                if (n <= 0)
                    break;
                m_received.append(buffer, int(n));
            }
            // A failed write, as when the client has already gone, skips the remaining pieces.
            for (const QByteArray& piece : pieces) {
                if (::write(connection, piece.constData(), size_t(piece.size())) < 0)
                    break;
                std::this_thread::yield();
            }
            ::close(connection);
        });
    }

    // Call only after answer: joining a thread that was never started throws std::system_error.
    // The join waits for the exchange to finish, so the bytes returned are complete.
    QByteArray received()
    {
        m_thread.join();
        return m_received;
    }

private:
    int m_listener = -1;
    std::thread m_thread;
    QByteArray m_received;
};

// Only the exact lowercase "true" counts, whether it comes in one piece or three; the last case
// expects the bytes after a zero byte to be ignored.
TEST(SendControlCommandTest, IsTrueOnlyForTheAnswerTrue)
{
    struct Case
    {
        const char* name;
        std::vector<QByteArray> answer;
        bool result;
    };
    const Case cases[] = {
        {"true", {"true"}, true},
        {"in pieces", {"t", "ru", "e"}, true},
        {"false", {"false"}, false},
        {"capitals", {"TRUE"}, false},
        {"cut short", {"tru"}, false},
        {"nothing, then closed", {}, false},
        {"bytes after a zero byte", {QByteArray("true\0junk", 9)}, true},
    };
    QTemporaryDir folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs its own path, since the socket file left by the previous case would make
        // bind fail.
        const QString path = folder.filePath(c.name);
        ScriptedDaemon daemon(path);
        daemon.answer(c.answer);
        // Blocks until the scripted answer has come or the connection has closed.
        EXPECT_EQ(qtservice::sendControlCommand(path, QStringLiteral("alive")), c.result);
        // The client sends the command followed by "\r\n" whatever the answer turns out to be.
        EXPECT_EQ(daemon.received(), "alive\r\n");
    }
}

TEST(SendControlCommandTest, GivesUpOnADaemonThatNeverAnswers)
{
    QTemporaryDir folder;
    const QString path = folder.filePath("hung");
    // Listening but never accepting: the connection succeeds, the answer never comes.
    ScriptedDaemon daemon(path);
    // The third argument is a timeout in milliseconds (elsewhere 200 shows as 0.2 seconds); answer
    // is never called, so false can come only from the timeout.
    EXPECT_FALSE(qtservice::sendControlCommand(path, QStringLiteral("terminate"), 200));
}

TEST(SendControlCommandTest, DoesNotTrustAListenerOfAnotherUser)
{
    // /var/tmp is open to every user, so anyone may listen where a daemon's socket belongs.
    QTemporaryDir folder;
    // Mode 01777 gives write access to all plus the sticky bit, as on /var/tmp, so the child
    // running as nobody may create its socket here.
    ASSERT_EQ(::chmod(folder.path().toLatin1().constData(), 01777), 0);
    const QString path = folder.filePath("squatted");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child drops to group and then user nobody (setgid first, since setuid gives up the
    // privilege setgid needs), binds, tells the parent through the pipe, and answers "true" to
    // every connection until killed.
    const pid_t squatter = ::fork();
    ASSERT_NE(squatter, -1);
    if (squatter == 0) {
        const uid_t nobody = 65534;
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            ::_exit(1);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray bytes = path.toLatin1();
        std::copy(bytes.begin(), bytes.end(), address.sun_path);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener, 5) != 0)
            ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        // MSG_NOSIGNAL keeps a client that already hung up from killing the child with SIGPIPE.
        for (;;) {
            const int connection = ::accept(listener, nullptr, nullptr);
            char buffer[64];
            (void)!::read(connection, buffer, sizeof(buffer));
            (void)!::send(connection, "true", 4, MSG_NOSIGNAL);
            ::close(connection);
        }
    }
    ::close(ready[1]);
    char signal = 0;
    // With its own write end closed, the parent's read returns 0 instead of blocking if the child
    // exits before writing, so listening is then false.
    const bool listening = ::read(ready[0], &signal, 1) == 1;
    ::close(ready[0]);

    EXPECT_TRUE(listening);
    // Both the raw connect and the command refuse the listener, although it would answer "true".
    EXPECT_FALSE(QtUnixSocket().connectTo(path));
    EXPECT_FALSE(qtservice::sendControlCommand(path, QStringLiteral("alive")));
    ::kill(squatter, SIGKILL);
    ::waitpid(squatter, nullptr, 0);
}

// Runs only as root, needed to lchown a link to nobody. Each case plants an entry at a fresh path
// and expects QtUnixSocket and exchangeControlCommand to refuse it with the same text.
TEST(QtUnixSocketTest, ConnectsOnlyToASocketFileOfThisUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to plant files of another user";
    constexpr uid_t squatter = 65534;
    // A folder without the sticky bit: the kernel follows any link in it, whatever
    // fs.protected_symlinks says, so only the client's own look stands between a command and the
    // program behind the link.
    QTemporaryDir folder;
    const QString target = folder.filePath("target");
    // A real listener stands at target and the links point at it, so a client that followed a link
    // would connect.
    ScriptedDaemon other(target);

    struct Case
    {
        const char* name;
        std::function<void(const QByteArray&)> plant;
        QString fault; // after the path
    };
    const Case cases[] = {
        {"a link of another user",
         [&](const QByteArray& at) {
             ASSERT_EQ(::symlink(target.toLatin1().constData(), at.constData()), 0);
             ASSERT_EQ(::lchown(at.constData(), squatter, squatter), 0);
         },
         " belongs to user nobody (uid 65534) and is a symbolic link, not a socket"},
        {"a link of this user",
         [&](const QByteArray& at) {
             ASSERT_EQ(::symlink(target.toLatin1().constData(), at.constData()), 0);
         },
         " belongs to user root (uid 0) and is a symbolic link, not a socket"},
        {"a folder", [](const QByteArray& at) { ASSERT_EQ(::mkdir(at.constData(), 0700), 0); },
         " belongs to user root (uid 0) and is not a socket"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The planted path is the case name without spaces, e.g. "afolder".
        const QString path = folder.filePath(QString::fromLatin1(c.name).remove(' '));
        c.plant(path.toLatin1());
        QtUnixSocket socket;
        EXPECT_FALSE(socket.connectTo(path));
        EXPECT_EQ(socket.refusal(), path + c.fault);
        const qtservice::ControlReply reply =
            qtservice::exchangeControlCommand(path, QStringLiteral("terminate"), 200);
        EXPECT_FALSE(reply.connected);
        // For a refused path failure() gives the refusal text itself, not a timeout or daemon
        // message.
        EXPECT_EQ(reply.failure(path, QStringLiteral("terminate"), 200), path + c.fault);
    }
    // The program behind the links was never reached.
    other.answer({"true"});
    QtUnixSocket direct;
    ASSERT_TRUE(direct.connectTo(target));
    direct.write("alive\r\n");
    direct.flush();
    // The listener accepts only once; had any refused attempt connected, its queued connection
    // would be accepted first and received() would not be "alive\r\n".
    EXPECT_EQ(other.received(), "alive\r\n");
}

TEST(ExchangeControlCommandTest, SaysWhyACommandFailed)
{
    QTemporaryDir folder;
    struct Case
    {
        const char* name;
        // Whether a daemon listens, whether it accepts and what it answers.
        bool listens;
        bool accepts;
        std::vector<QByteArray> answer;
        QString failure; // %1: the path
    };
    // Any case that sets accepts must also set listens, since answer is called through the daemon
    // pointer.
    const Case cases[] = {
        {"no daemon", false, false, {}, "no daemon listens on %1"},
        {"refused", true, true, {"false"}, "the daemon on %1 refused \"pause\""},
        {"odd answer", true, true, {"maybe"}, "the daemon on %1 answered \"pause\" with \"maybe\""},
        {"ended unanswered",
         true,
         true,
         {},
         "the daemon on %1 ended the connection without "
         "answering \"pause\""},
        {"silent",
         true,
         false,
         {},
         "\"pause\" was delivered to %1 but not answered within 0.2 "
         "seconds"},
        {"accepted", true, true, {"true"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = folder.filePath(QString::fromLatin1(c.name).remove(' '));
        std::unique_ptr<ScriptedDaemon> daemon;
        // Without a daemon nothing is bound at path, which gives "no daemon listens"; listening
        // without answer gives the timeout text.
        if (c.listens)
            daemon = std::make_unique<ScriptedDaemon>(path);
        if (c.accepts)
            daemon->answer(c.answer);
        const qtservice::ControlReply reply =
            qtservice::exchangeControlCommand(path, QStringLiteral("pause"), 200);
        // An empty expected failure means the reply counts as accepted and failure() returns an
        // empty string; otherwise %1 is filled with the path.
        EXPECT_EQ(reply.failure(path, QStringLiteral("pause"), 200),
                  c.failure.isEmpty() ? QString() : c.failure.arg(path));
    }
}

TEST(ExchangeControlCommandTest, NamesTheListenerAndTellsAnEndedConnectionFromASilentOne)
{
    QTemporaryDir folder;
    struct Case
    {
        const char* name;
        bool accepts;
        std::vector<QByteArray> answer;
        QString expected;
        bool closed;
    };
    const Case cases[] = {
        {"answered", true, {"false"}, QStringLiteral("false"), false},
        {"ended unanswered", true, {}, QString(), true},
        {"ended half-way", true, {"tr"}, QStringLiteral("tr"), true},
        {"silent", false, {}, QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = folder.filePath(c.name);
        ScriptedDaemon daemon(path);
        if (c.accepts)
            daemon.answer(c.answer);
        const qtservice::ControlReply reply =
            qtservice::exchangeControlCommand(path, QStringLiteral("alive"), 300);
        EXPECT_TRUE(reply.connected);
        // The ScriptedDaemon runs in this process, so the listener's process id is the test's own.
        EXPECT_EQ(reply.listener, ::getpid());
        EXPECT_EQ(reply.answer, c.expected);
        EXPECT_EQ(reply.closed, c.closed);
        // accepted() is false for every case here: a full "false", a partial "tr", a close without
        // an answer and silence.
        EXPECT_FALSE(reply.accepted());
    }
    // A path where nothing listens gives a reply that is not connected, names listener 0 and is
    // not closed.
    const qtservice::ControlReply none =
        qtservice::exchangeControlCommand(folder.filePath("none"), QStringLiteral("alive"));
    EXPECT_FALSE(none.connected);
    EXPECT_EQ(none.listener, 0);
    EXPECT_FALSE(none.closed);
}

TEST(WaitForListenerEndTest, WaitsUntilTheListeningProcessHasEndedEvenUncollected)
{
    QTemporaryDir folder;
    const QString path = folder.filePath("daemon");
    int release[2];
    int ready[2];
    ASSERT_EQ(::pipe(release), 0);
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t daemon = ::fork();
    ASSERT_NE(daemon, -1);
    // The child listens through a ScriptedDaemon that never accepts, signals readiness and blocks
    // on the release pipe; _exit then ends it without running destructors.
    if (daemon == 0) {
        ScriptedDaemon listener(path);
        (void)!::write(ready[1], "r", 1);
        char byte;
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    // The child never answers, so this times out after 100 ms, yet the reply still names the child
    // as the listener.
    const qtservice::ControlReply reply =
        qtservice::exchangeControlCommand(path, QStringLiteral("alive"), 100);
    ASSERT_EQ(reply.listener, daemon);

    // The child is alive and blocked, so a 100 ms wait must report that it has not ended.
    EXPECT_FALSE(qtservice::waitForListenerEnd(reply, path, QDeadlineTimer(100)));
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    // Not collected yet: a zombie has ended all the same.
    EXPECT_TRUE(qtservice::waitForListenerEnd(reply, path, QDeadlineTimer(10000)));
    int status = -1;
    // Only now is the child reaped, showing that the wait above did not depend on collection.
    EXPECT_EQ(::waitpid(daemon, &status, 0), daemon);
    EXPECT_TRUE(WIFEXITED(status));
    for (const int fd : {release[0], release[1], ready[0], ready[1]})
        ::close(fd);
}

TEST(WaitForListenerEndTest, WatchesTheSocketFileOfAListenerTheKernelDidNotName)
{
    // As for a daemon in another process-id namespace.
    QTemporaryDir folder;
    const QString path = folder.filePath("daemon");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // A reply with connected and closed set but listener left at 0 names no process, so the wait
    // is expected to follow the file at path: false while it exists, true once it is removed.
    qtservice::ControlReply reply;
    reply.connected = true;
    reply.closed = true;
    EXPECT_FALSE(qtservice::waitForListenerEnd(reply, path, QDeadlineTimer(100)));
    ASSERT_TRUE(file.remove());
    EXPECT_TRUE(qtservice::waitForListenerEnd(reply, path, QDeadlineTimer(10000)));
}

TEST(SendControlCommandTest, IsFalseWithoutADaemon)
{
    QTemporaryDir folder;
    EXPECT_FALSE(qtservice::sendControlCommand(folder.filePath("none"), QStringLiteral("alive")));
    // An empty path also gives false.
    EXPECT_FALSE(qtservice::sendControlCommand(QString(), QStringLiteral("alive")));
}

} // namespace
