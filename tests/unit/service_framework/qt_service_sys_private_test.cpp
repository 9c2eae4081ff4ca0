#include "qt_service_sys_private.h"

#include <service_framework/qt_service.h>

#include <message_capture.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLocalSocket>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

void PrintTo(const QByteArray& bytes, std::ostream* os)
{
    *os << '"' << bytes.toStdString() << '"';
}

void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '"' << list.join(QStringLiteral("\", \"")).toStdString() << '"';
}

namespace {

constexpr int WAIT_MS = 5000;

// Records the hooks the control socket calls.
class RecordingService : public QtService<QCoreApplication>
{
public:
    RecordingService() : QtService(1, const_cast<char**>(ARGV), QStringLiteral("Protocol Test")) {}

    QStringList hooks;

protected:
    void start() override { hooks << QStringLiteral("start"); }
    void stop() override { hooks << QStringLiteral("stop"); }
    void pause() override { hooks << QStringLiteral("pause"); }
    void resume() override { hooks << QStringLiteral("resume"); }
    void processCommand(int code) override { hooks << QStringLiteral("num %1").arg(code); }

private:
    static constexpr const char* ARGV[] = {"protocol_test", nullptr};
};

class QtServiceSysPrivateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.setPath(folder.filePath(QStringLiteral("control")));
        ASSERT_TRUE(server.isListening());
    }

    std::unique_ptr<QLocalSocket> connectClient()
    {
        auto client = std::make_unique<QLocalSocket>();
        client->connectToServer(folder.filePath(QStringLiteral("control")));
        EXPECT_TRUE(client->waitForConnected(WAIT_MS));
        return client;
    }

    // A client on a plain socket, which allocates nothing in this process.
    int connectPlainClient() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = folder.filePath(QStringLiteral("control")).toLatin1();
        std::copy(path.begin(), path.end(), address.sun_path);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == -1) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    static QByteArray readPlain(int fd, int size)
    {
        QByteArray answer;
        [[maybe_unused]] const bool complete = QTest::qWaitFor(
            [&] {
                char buffer[64];
                const ssize_t n = ::recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
                if (n > 0)
                    answer.append(buffer, int(n));
                return answer.size() >= size;
            },
            WAIT_MS);
        return answer;
    }

    // The server's end of the next connection it accepts.
    QTcpSocket* acceptedPeer()
    {
        QTcpSocket* found = nullptr;
        [[maybe_unused]] const bool accepted = QTest::qWaitFor(
            [&] {
                const QList<QTcpSocket*> sockets = server.findChildren<QTcpSocket*>();
                for (QTcpSocket* socket : sockets) {
                    if (!seen.contains(socket)) {
                        found = socket;
                        return true;
                    }
                }
                return false;
            },
            WAIT_MS);
        if (found)
            seen.append(found);
        return found;
    }

    // Writes the bytes and waits until the server has read them, without waiting for an answer.
    void deliver(QLocalSocket& client, QTcpSocket* peer, const QByteArray& bytes)
    {
        ASSERT_NE(peer, nullptr);
        QSignalSpy read(peer, &QTcpSocket::readyRead);
        client.write(bytes);
        client.flush();
        ASSERT_TRUE(read.wait(WAIT_MS));
    }

    static QByteArray readAnswer(QLocalSocket& client, int size)
    {
        QByteArray answer = client.readAll();
        while (answer.size() < size) {
            QSignalSpy ready(&client, &QLocalSocket::readyRead);
            if (!ready.wait(WAIT_MS))
                break;
            answer += client.readAll();
        }
        return answer;
    }

    static QByteArray exchange(QLocalSocket& client, const QByteArray& bytes, int answerSize)
    {
        client.write(bytes);
        client.flush();
        return readAnswer(client, answerSize);
    }

    RecordingService service;
    QTemporaryDir folder;
    QtServiceSysPrivate server;
    // Peers already handed out; a deleted one turns null and no longer counts.
    QList<QPointer<QTcpSocket>> seen;
};

TEST_F(QtServiceSysPrivateTest, AnswersEachCommandAndCallsItsHook)
{
    using Flags = QtServiceBase::ServiceFlags;
    struct Case
    {
        Flags flags;
        QByteArray sent;
        QByteArray answer;
        QStringList hooks;
        bool warns = false;
    };
    const Case cases[] = {
        {QtServiceBase::Default, "alive\r\nalive\r\n", "truetrue", {}},
        {QtServiceBase::Default, "pause\r\n", "false", {}},
        {QtServiceBase::Default, "resume\r\n", "false", {}},
        {QtServiceBase::CanBeSuspended, "pause\r\nresume\r\n", "truetrue", {"pause", "resume"}},
        {QtServiceBase::CannotBeStopped, "terminate\r\n", "false", {}},
        {QtServiceBase::Default, "TERMINATE\r\n", "false", {}, true},
        {QtServiceBase::Default, "Alive\r\n", "false", {}, true},
        {QtServiceBase::Default, "num:\r\n", "false", {}, true},
        {QtServiceBase::Default, "num:42\r\n", "true", {"num 42"}},
        {QtServiceBase::Default, "num:-7\r\n", "true", {"num -7"}},
        {QtServiceBase::Default, "num:abc\r\n", "true", {"num 0"}},
        {QtServiceBase::Default, "num:12x\r\n", "true", {"num 0"}},
        {QtServiceBase::Default, "hello\r\n", "false", {}, true},
        // A blank line is no command and does not hold back the next one.
        {QtServiceBase::Default, "\r\nalive\r\n", "true", {}},
        // Whatever follows a zero byte in the same read is dropped.
        {QtServiceBase::Default, QByteArray("alive\r\n\0num:1\r\n", 15), "true", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.toStdString());
        service.hooks.clear();
        server.setServiceFlags(c.flags);
        orb::test::MessageCapture messages;
        const auto client = connectClient();
        EXPECT_EQ(exchange(*client, c.sent, c.answer.size()), c.answer);
        // Nothing more was said on the connection, and it still takes commands.
        EXPECT_EQ(exchange(*client, "alive\r\n", 4), "true");
        EXPECT_EQ(service.hooks, c.hooks);
        EXPECT_EQ(messages.contains(QtWarningMsg, "unknown control command"), c.warns);
    }
}

TEST_F(QtServiceSysPrivateTest, CompletesACommandThatArrivesInPieces)
{
    const auto client = connectClient();
    QTcpSocket* peer = acceptedPeer();
    deliver(*client, peer, "al");
    deliver(*client, peer, "ive");
    EXPECT_EQ(client->bytesAvailable(), 0);
    EXPECT_EQ(exchange(*client, "\r\nalive\r\n", 8), "truetrue");
}

TEST_F(QtServiceSysPrivateTest, KeepsPendingTextPerConnectionAndDropsItOnClose)
{
    auto first = connectClient();
    QTcpSocket* firstPeer = acceptedPeer();
    const auto second = connectClient();
    ASSERT_NE(acceptedPeer(), nullptr);
    deliver(*first, firstPeer, "ali");
    EXPECT_EQ(exchange(*second, "ve\r\n", 5), "false");
    EXPECT_EQ(exchange(*first, "ve\r\n", 4), "true");

    // A later connection may get the memory, and so the address, of one that closed; it must
    // start with no pending text. A plain socket client leaves more of that memory to the server.
    QTcpSocket* closingPeer = firstPeer;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        deliver(*first, closingPeer, "ali");
        QSignalSpy gone(closingPeer, &QObject::destroyed);
        first->disconnectFromServer();
        ASSERT_TRUE(gone.wait(WAIT_MS));
        const int later = connectPlainClient();
        ASSERT_NE(later, -1);
        ASSERT_EQ(::write(later, "ve\r\n", 4), 4);
        EXPECT_EQ(readPlain(later, 5), "false");
        ASSERT_NE(acceptedPeer(), nullptr);
        ::close(later);
        first = connectClient();
        closingPeer = acceptedPeer();
    }
}

TEST_F(QtServiceSysPrivateTest, ClosesAConnectionThatNeverEndsItsCommand)
{
    orb::test::MessageCapture messages;
    const auto patient = connectClient();
    deliver(*patient, acceptedPeer(), QByteArray(QtServiceSysPrivate::MAX_PENDING_COMMAND, 'x'));
    EXPECT_EQ(patient->state(), QLocalSocket::ConnectedState);
    EXPECT_EQ(exchange(*patient, "\r\n", 5), "false");

    const auto flooding = connectClient();
    QSignalSpy closed(flooding.get(), &QLocalSocket::disconnected);
    flooding->write(QByteArray(QtServiceSysPrivate::MAX_PENDING_COMMAND + 1, 'x'));
    EXPECT_TRUE(closed.wait(WAIT_MS));
    EXPECT_TRUE(messages.contains(QtWarningMsg, "without CR LF"));
    EXPECT_EQ(exchange(*patient, "alive\r\n", 4), "true");
}

TEST_F(QtServiceSysPrivateTest, TerminateStopsTheServiceAndQuitsTheEventLoop)
{
    const auto client = connectClient();
    client->write("terminate\r\n");
    client->flush();
    QTimer::singleShot(WAIT_MS, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(service.hooks, QStringList{QStringLiteral("stop")});
    EXPECT_EQ(readAnswer(*client, 4), "true");
}

} // namespace
