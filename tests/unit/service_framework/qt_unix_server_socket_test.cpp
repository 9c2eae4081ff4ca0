#include "qt_unix_server_socket.h"
#include "qt_unix_socket.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <functional>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool isSocketFile(const QString& path)
{
    struct stat info;
    return ::stat(path.toLatin1().constData(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Whether the server accepts a connection made to the path.
bool accepts(QtUnixServerSocket& server, const QString& path)
{
    QSignalSpy accepted(&server, &QTcpServer::newConnection);
    QtUnixSocket client;
    return client.connectTo(path) && accepted.wait(5000);
}

class QtUnixServerSocketTest : public ::testing::Test
{
protected:
    QTemporaryDir folder;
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
    // Closing the one that never listened must not remove the running server's file either.
    second.close();
    EXPECT_TRUE(isSocketFile(path));
    EXPECT_TRUE(accepts(running, path));
}

TEST_F(QtUnixServerSocketTest, CutsALongPathTo108Bytes)
{
    const QString longPath = folder.filePath(QString(130 - folder.path().size(), QLatin1Char('s')));
    const QString cutPath = longPath.left(108);
    QtUnixServerSocket server(longPath);
    ASSERT_TRUE(server.isListening());
    EXPECT_TRUE(isSocketFile(cutPath));
    EXPECT_TRUE(accepts(server, longPath));
    server.close();
    EXPECT_FALSE(QFileInfo::exists(cutPath));
}

TEST_F(QtUnixServerSocketTest, DoesNotListenWithoutAPath)
{
    QtUnixServerSocket server(QString(), nullptr);
    EXPECT_FALSE(server.isListening());
}

} // namespace
