/*
 * Tests a server that listens on a Unix-domain socket file: it listens until closed and then
 * deletes only the file it bound, replaces leftover files that refuse connections, and leaves a
 * live listener's socket in place. Further tests cover one that binds and only later listens,
 * files owned by other users when run as root, overlong paths and an empty path. Each test gets a
 * fresh temporary folder from the fixture. Helpers bind raw sockets, read a file's inode or owner,
 * switch the effective user, and check acceptance by connecting a client and waiting for the
 * server's newConnection signal.
 */
#include "qt_unix_server_socket.h"
#include "qt_unix_socket.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

// Lets gtest print QString values in failed expectations as quoted text.
void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace {

bool isSocketFile(const QString& path)
{
    struct stat info;
    // stat follows symlinks; false when the path is missing or is anything but a socket.
    return ::stat(path.toLatin1().constData(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Whether the server accepts a connection made to the path.
bool accepts(QtUnixServerSocket& server, const QString& path)
{
    QSignalSpy accepted(&server, &QTcpServer::newConnection);
    QtUnixSocket client;
    // The client fails at once when nothing listens, and the wait is skipped then; otherwise the
    // spy runs the event loop for up to 5000 ms so the server can accept and signal.
    return client.connectTo(path) && accepted.wait(5000);
}

class QtUnixServerSocketTest : public ::testing::Test
{
protected:
    QTemporaryDir folder;
    // Declared after folder, so the folder exists before its path is built; the file itself does
    // not exist yet.
    const QString path = folder.filePath(QStringLiteral("control"));
};

TEST_F(QtUnixServerSocketTest, ListensUntilClosedAndThenRemovesItsFile)
{
    QtUnixServerSocket server(path);
    ASSERT_TRUE(server.isListening());
    EXPECT_TRUE(isSocketFile(path));
    EXPECT_TRUE(accepts(server, path));

    server.close();
    EXPECT_FALSE(server.isListening());
    // Closing removes the socket file, so a later client has nothing to connect to.
    EXPECT_FALSE(QFileInfo::exists(path));
    QtUnixSocket client;
    EXPECT_FALSE(client.connectTo(path));
}

TEST_F(QtUnixServerSocketTest, ReplacesAFileThatNobodyAnswersOn)
{
    struct Case
    {
        const char* name;
        std::function<void(const QString&)> leave;
    };
    const Case cases[] = {
        {"regular file",
         [](const QString& at) {
             QFile file(at);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         }},
        {"socket of a process that ended",
         [](const QString& at) {
             // Bound and listening, then closed: the file stays but connections to it are refused.
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             const QByteArray bytes = at.toLatin1();
             std::copy(bytes.begin(), bytes.end(), address.sun_path);
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
             ASSERT_EQ(::listen(fd, 5), 0);
             ::close(fd);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file, named after the case without spaces, such as "regularfile".
        const QString at = folder.filePath(QString::fromLatin1(c.name).remove(' '));
        c.leave(at);
        QtUnixServerSocket server(at);
        EXPECT_TRUE(server.isListening());
        EXPECT_TRUE(accepts(server, at));
        server.close();
    }
}

TEST_F(QtUnixServerSocketTest, LeavesTheSocketOfALiveServerAlone)
{
    QtUnixServerSocket running(path);
    ASSERT_TRUE(running.isListening());

    QtUnixServerSocket second(path);
    EXPECT_FALSE(second.isListening());
    // The server reports why it did not listen, instead of taking over the path.
    EXPECT_EQ(second.failure(), "another process of this user listens on " + path);
    // Closing the one that never listened must not remove the running server's file either.
    second.close();
    EXPECT_TRUE(isSocketFile(path));
    EXPECT_TRUE(accepts(running, path));
}

// A Unix stream socket bound to the path; listening unless told otherwise.
int bindSocket(const QString& path, bool listening = true)
{
    // Returns -1 after closing the descriptor if bind or listen fails.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = path.toLatin1();
    std::copy(bytes.begin(), bytes.end(), address.sun_path);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == -1 ||
        (listening && ::listen(fd, 5) == -1)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

ino_t inodeOf(const QString& path)
{
    struct stat info;
    // lstat does not follow symlinks; the inode tells which bind made the file, and 0 means no
    // file.
    return ::lstat(path.toLatin1().constData(), &info) == 0 ? info.st_ino : 0;
}

TEST_F(QtUnixServerSocketTest, LeavesASocketAloneThatBeginsToListenSoonAfterItsBind)
{
    // Another copy between its bind and its listen: its socket refuses connections for a moment.
    const int other = bindSocket(path, false);
    ASSERT_NE(other, -1);
    const ino_t bound = inodeOf(path);
    std::thread listener([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::listen(other, 5);
    });
    // Constructed while the thread still sleeps, so the server first sees a refusing socket.
    QtUnixServerSocket second(path);
    listener.join();
    EXPECT_FALSE(second.isListening());
    EXPECT_EQ(second.failure(), "another process of this user listens on " + path);
    // An unchanged inode shows the server neither removed the file nor bound a new one.
    EXPECT_EQ(inodeOf(path), bound);
    second.close();
    EXPECT_EQ(inodeOf(path), bound);
    ::close(other);
}

TEST_F(QtUnixServerSocketTest, RemovesOnlyTheSocketFileItBound)
{
    QtUnixServerSocket server(path);
    ASSERT_TRUE(server.isListening());
    // Another process took the path meanwhile (as one does that took this socket for stale).
    ASSERT_EQ(::unlink(path.toLatin1().constData()), 0);
    const int other = bindSocket(path);
    ASSERT_NE(other, -1);
    const ino_t taken = inodeOf(path);

    server.close();
    // The server's close leaves a file with a different inode than the one it bound.
    EXPECT_EQ(inodeOf(path), taken);
    ::close(other);
}

// The expected failure texts below name this uid as user nobody.
constexpr uid_t SQUATTER = 65534;
constexpr uid_t OTHER_USER = 65533;

// Acts as another user for its life: files it makes are that user's, and a socket it listens on
// names that user as its peer. The saved user id keeps root to come back to.
class ActingAs
{
public:
    // Only the effective uid changes; the saved uid stays 0, so seteuid(0) can restore root. When
    // the switch fails, the destructor restores nothing.
    explicit ActingAs(uid_t uid) : ok_(::seteuid(uid) == 0) {}
    ~ActingAs()
    {
        if (ok_) {
            EXPECT_EQ(::seteuid(0), 0);
        }
    }
    bool ok() const { return ok_; }

private:
    bool ok_;
};

uid_t ownerOf(const QString& path)
{
    struct stat info;
    // uid_t(-1) when the path does not exist.
    return ::lstat(path.toLatin1().constData(), &info) == 0 ? info.st_uid : uid_t(-1);
}

TEST_F(QtUnixServerSocketTest, TakesThePathBackFromAnotherUserWhereItMay)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as other users";
    // Like /var/tmp: anyone may create files, only their owner (or root) remove them.
    ASSERT_EQ(::chmod(folder.path().toLatin1().constData(), 01777), 0);

    enum Squat { ListeningSocket, StaleSocket, Folder };
    struct Case
    {
        const char* name;
        Squat squat;
        // The user the server runs as.
        uid_t server;
        // The failure's words after the path, or empty when the server takes the path back.
        QString failure;
    };
    // Root may remove any socket in the sticky folder, listening or stale, but refuses a folder
    // because it is not a socket; another user gets EPERM on unlink.
    const Case cases[] = {
        {"a listening socket, root", ListeningSocket, 0, ""},
        {"a stale socket, root", StaleSocket, 0, ""},
        {"a folder, root", Folder, 0, " belongs to user nobody (uid 65534) and is not a socket"},
        {"a listening socket, another user", ListeningSocket, OTHER_USER,
         " belongs to user nobody (uid 65534) and cannot be removed: Operation not permitted"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Names come from each case's index, such as control0 to control3.
        const QString at = folder.filePath(QStringLiteral("control%1").arg(&c - cases));
        int squatter = -1;
        {
            ActingAs acting(SQUATTER);
            if (!acting.ok())
                GTEST_SKIP() << "no user " << SQUATTER << " here";
            if (c.squat == Folder)
                ASSERT_TRUE(QDir().mkdir(at));
            else
                ASSERT_NE(squatter = bindSocket(at, c.squat == ListeningSocket), -1);
        }
        ASSERT_EQ(ownerOf(at), SQUATTER);

        std::unique_ptr<QtUnixServerSocket> server;
        {
            ActingAs acting(c.server);
            ASSERT_TRUE(acting.ok());
            // Built as that user so the file it binds is owned by them; leaving the scope switches
            // back to root.
            server = std::make_unique<QtUnixServerSocket>(at);
        }
        if (c.failure.isEmpty()) {
            EXPECT_TRUE(server->isListening()) << server->failure().toStdString();
            EXPECT_TRUE(server->failure().isEmpty());
            // Ownership by the server's user shows the server made a new file in place of the
            // squatter's.
            EXPECT_EQ(ownerOf(at), c.server);
            EXPECT_TRUE(accepts(*server, at));
        } else {
            EXPECT_FALSE(server->isListening());
            EXPECT_EQ(server->failure(), at + c.failure);
            EXPECT_EQ(ownerOf(at), SQUATTER);
        }
        // Cleanup tries both unlink and rmdir; whichever does not fit the path's kind fails and is
        // ignored.
        server->close();
        if (squatter != -1)
            ::close(squatter);
        ::unlink(at.toLatin1().constData());
        QDir().rmdir(at);
    }
}

TEST_F(QtUnixServerSocketTest, CutsALongPathTo108Bytes)
{
    // filePath adds a '/', so the path is 131 characters: a folder of 8 characters gets 122 's'
    // characters, 8 + 1 + 122.
    const QString longPath = folder.filePath(QString(130 - folder.path().size(), QLatin1Char('s')));
    // 108 bytes is the size of sun_path.
    const QString cutPath = longPath.left(108);
    QtUnixServerSocket server(longPath);
    ASSERT_TRUE(server.isListening());
    EXPECT_TRUE(isSocketFile(cutPath));
    // The client given the same long path is expected to reach the server.
    EXPECT_TRUE(accepts(server, longPath));
    server.close();
    EXPECT_FALSE(QFileInfo::exists(cutPath));
}

TEST_F(QtUnixServerSocketTest, DoesNotListenWithoutAPath)
{
    // An empty path leaves the server not listening.
    QtUnixServerSocket server(QString(), nullptr);
    EXPECT_FALSE(server.isListening());
}

} // namespace
