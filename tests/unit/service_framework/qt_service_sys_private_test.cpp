/*
 * Tests the control socket's server, which listens on a path inside a temporary folder and keeps
 * one socket child for each accepted connection. Clients are QLocalSockets or plain AF_UNIX
 * sockets. They send command lines ended by CR LF and read back bare "true" or "false" answers,
 * with nothing between two answers. The server runs in the test's own thread, so every wait here
 * spins the event loop and lets it accept, read and answer. A recording service shows which hooks
 * each command reached.
 */
#include "control_socket.h"
#include "qt_service_sys_private.h"

#include <service_framework/qt_service.h>

#include <descriptor_exhaustion.h>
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

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

void PrintTo(const QByteArray& bytes, std::ostream* os)
{
    *os << '"' << bytes.toStdString() << '"';
}

// Joins the items so that a list prints as "a", "b".
void PrintTo(const QStringList& list, std::ostream* os)
{
    *os << '"' << list.join(QStringLiteral("\", \"")).toStdString() << '"';
}

namespace {

// Upper bound of every wait in this file. A wait whose condition holds returns at once, so the
// bound costs time only on failure.
constexpr int WAIT_MS = 5000;

// Records the hooks the control socket calls.
class RecordingService : public QtService<QCoreApplication>
{
public:
    // Passes one argument, the program name. ARGV ends with a null entry, and the cast only drops
    // const to fit the constructor's parameter.
    RecordingService() : QtService(1, const_cast<char**>(ARGV), QStringLiteral("Protocol Test")) {}

    QStringList hooks;
    // Runs inside every hook after it is recorded, as a hook that serves events would.
    std::function<void()> inHook;

protected:
    // Recorded directly rather than through record, so inHook never runs for start.
    void start() override { hooks << QStringLiteral("start"); }
    void stop() override { record(QStringLiteral("stop")); }
    void pause() override { record(QStringLiteral("pause")); }
    void resume() override { record(QStringLiteral("resume")); }
    void processCommand(int code) override { record(QStringLiteral("num %1").arg(code)); }

private:
    void record(const QString& hook)
    {
        hooks << hook;
        if (inHook)
            inHook();
    }

private:
    static constexpr const char* ARGV[] = {"protocol_test", nullptr};
};

// Members are built in the order they are declared. The service therefore exists before the server
// and is destroyed after it, and the folder outlives the server that listens in it.
class QtServiceSysPrivateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        server.setPath(folder.filePath(QStringLiteral("control")));
        // Setting the path starts listening. A server that is not listening fails the test before
        // any client tries to connect.
        ASSERT_TRUE(server.isListening());
    }

    std::unique_ptr<QLocalSocket> connectClient()
    {
        auto client = std::make_unique<QLocalSocket>();
        client->connectToServer(folder.filePath(QStringLiteral("control")));
        // A failed connection is reported here, but the socket is still returned.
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
        // On a failed connect the descriptor is closed and -1 is returned, which the tests check
        // before writing.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == -1) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Whether the server ends the plain connection without a word.
    static bool closedByServer(int fd)
    {
        // recv returns 0 only once the peer has shut down. While the connection is open and silent
        // it fails with EAGAIN. A received byte is consumed and polling continues.
        return QTest::qWaitFor(
            [fd] {
                char byte;
                return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
            },
            WAIT_MS);
    }

    static QByteArray readPlain(int fd, int size)
    {
        // Collects bytes until at least size of them have arrived or the wait ends, and returns
        // whatever came. A short answer therefore shows up in the comparison. Reads take up to 64
        // bytes, so more than size can come back.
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
        // Polls the server's socket children for one not yet handed out, and returns null if none
        // appears in time.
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
        // The spy exists before the write, so a readyRead caused by it is caught. A failed ASSERT
        // here ends only this helper, not the calling test.
        QSignalSpy read(peer, &QTcpSocket::readyRead);
        client.write(bytes);
        client.flush();
        ASSERT_TRUE(read.wait(WAIT_MS));
    }

    static QByteArray readAnswer(QLocalSocket& client, int size)
    {
        QByteArray answer = client.readAll();
        // Stops once size bytes are in, or when a wait passes with nothing new. Size is a lower
        // bound, and any extra bytes from the last read are kept.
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
    // "alive\r\nalive\r\n" gives "truetrue": one answer per line, with no separator. Commands
    // match by exact case, so "TERMINATE" and "Alive" are unknown and log a warning. "num:" needs
    // text after it, but text that is not a whole integer, such as "abc" or "12x", still answers
    // true and calls the hook with 0. "pause" is refused unless the service can be suspended, and
    // "terminate" is refused when it cannot be stopped; neither calls a hook.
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
        // Messages are captured for each case, so the warning flag checks only that case's lines.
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
    // No answer yet: "alive" without CR LF stays pending on the connection.
    EXPECT_EQ(client->bytesAvailable(), 0);
    // "\r\n" ends the pending "alive" and gives "true", and the following "alive\r\n" gives the
    // second "true".
    EXPECT_EQ(exchange(*client, "\r\nalive\r\n", 8), "truetrue");
}

TEST_F(QtServiceSysPrivateTest, KeepsPendingTextPerConnectionAndDropsItOnClose)
{
    auto first = connectClient();
    QTcpSocket* firstPeer = acceptedPeer();
    const auto second = connectClient();
    ASSERT_NE(acceptedPeer(), nullptr);
    deliver(*first, firstPeer, "ali");
    // The second connection holds only "ve", an unknown command, so it gets "false". The first
    // connection then completes "alive" from its own "ali".
    EXPECT_EQ(exchange(*second, "ve\r\n", 5), "false");
    EXPECT_EQ(exchange(*first, "ve\r\n", 4), "true");

    // A later connection may get the memory, and so the address, of one that closed; it must
    // start with no pending text. A plain socket client leaves more of that memory to the server.
    QTcpSocket* closingPeer = firstPeer;
    // Each round leaves "ali" pending, closes that connection and waits until the server deletes
    // its peer before a new client connects.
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
        // Marks the plain client's peer as seen, so the next acceptedPeer returns the peer of the
        // new first connection.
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
    // Exactly the limit of bytes without CR LF is still kept.
    deliver(*patient, acceptedPeer(), QByteArray(QtServiceSysPrivate::MAX_PENDING_COMMAND, 'x'));
    EXPECT_EQ(patient->state(), QLocalSocket::ConnectedState);
    // CR LF ends a line made only of x's, which is an unknown command, hence "false".
    EXPECT_EQ(exchange(*patient, "\r\n", 5), "false");

    const auto flooding = connectClient();
    QSignalSpy closed(flooding.get(), &QLocalSocket::disconnected);
    // One byte over the limit closes this connection and logs a warning. The patient connection
    // keeps working.
    flooding->write(QByteArray(QtServiceSysPrivate::MAX_PENDING_COMMAND + 1, 'x'));
    EXPECT_TRUE(closed.wait(WAIT_MS));
    EXPECT_TRUE(messages.contains(QtWarningMsg, "without CR LF"));
    EXPECT_EQ(exchange(*patient, "alive\r\n", 4), "true");
}

TEST_F(QtServiceSysPrivateTest, HoldsAliveAndWhatFollowsItUntilTheStartIsOver)
{
    struct Case
    {
        const char* name;
        std::function<void()> end;
        QByteArray answer;
    };
    const Case cases[] = {
        {"start over", [this] { server.setStarting(false); }, "truetrue"},
        // Stopped before it served: no running copy for a start that asks.
        {"stopping", [this] { server.setStopping(); }, "falsetrue"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service.hooks.clear();
        // Each case starts holding. "alive" waits on the held connection, and "num:7" waits behind
        // it on the same connection.
        server.setStarting(true);
        const auto held = connectClient();
        deliver(*held, acceptedPeer(), "alive\r\nnum:7\r\n");
        // Other commands are served meanwhile, on other connections.
        const auto other = connectClient();
        ASSERT_NE(acceptedPeer(), nullptr);
        EXPECT_EQ(exchange(*other, "num:1\r\n", 4), "true");
        EXPECT_EQ(held->bytesAvailable(), 0);
        EXPECT_EQ(service.hooks, QStringList{QStringLiteral("num 1")});

        c.end();
        // Size 8 is a lower bound. The stopping case reads the 9 bytes of "falsetrue": "false" for
        // alive and "true" for num:7, whose hook still runs.
        EXPECT_EQ(readAnswer(*held, 8), c.answer);
        EXPECT_EQ(service.hooks, (QStringList{QStringLiteral("num 1"), QStringLiteral("num 7")}));
    }
}

TEST_F(QtServiceSysPrivateTest, TerminateStopsTheServiceAndQuitsTheEventLoop)
{
    const auto client = connectClient();
    client->write("terminate\r\n");
    client->flush();
    // A fallback exit with 99, so a terminate that never quits the loop fails the check below
    // instead of hanging.
    QTimer::singleShot(WAIT_MS, [] { QCoreApplication::exit(99); });
    // 0 shows that the terminate command, not the timer, ended the loop.
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(service.hooks, QStringList{QStringLiteral("stop")});
    EXPECT_EQ(readAnswer(*client, 4), "true");
    // A copy on its way out is no running copy for a start that asks, on any connection.
    EXPECT_EQ(exchange(*client, "alive\r\n", 5), "false");
    EXPECT_EQ(exchange(*connectClient(), "alive\r\n", 5), "false");
}

} // namespace

namespace {

TEST_F(QtServiceSysPrivateTest, ClosesConnectionsBeyondTheCapAndTakesNewOnesOnceOneCloses)
{
    // The default cap, and a lower one set as under a low descriptor limit.
    for (const int cap : {int(QtServiceSysPrivate::MAX_CONNECTIONS), 3}) {
        SCOPED_TRACE(cap);
        // The first round keeps the default cap; the second lowers it to 3.
        if (cap != QtServiceSysPrivate::MAX_CONNECTIONS)
            server.setMaxConnections(cap);
        orb::test::MessageCapture messages;
        std::vector<int> clients;
        for (int i = 0; i < cap; ++i) {
            clients.push_back(connectPlainClient());
            ASSERT_NE(clients.back(), -1);
            ASSERT_EQ(::write(clients.back(), "alive\r\n", 7), 7);
            // Each client is answered before the next one connects, so all cap connections are
            // accepted and counted.
            ASSERT_EQ(readPlain(clients.back(), 4), "true") << i;
        }
        EXPECT_EQ(messages.count(QtWarningMsg, "closing a control connection"), 0);

        const int refused = connectPlainClient();
        ASSERT_NE(refused, -1);
        // The connection one beyond the cap is closed with one warning, while the earlier
        // connections keep working.
        EXPECT_TRUE(closedByServer(refused));
        ::close(refused);
        EXPECT_EQ(messages.count(QtWarningMsg, "closing a control connection"), 1);
        EXPECT_EQ(::write(clients.front(), "alive\r\n", 7), 7);
        EXPECT_EQ(readPlain(clients.front(), 4), "true");

        // A connection that ends makes room for the next one.
        ::close(clients.front());
        clients.erase(clients.begin());
        // Waits until the server has dropped the closed peer, so its count has gone down before
        // the next client tries.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return server.findChildren<QTcpSocket*>().size() == cap - 1; }, WAIT_MS));
        const int next = connectPlainClient();
        ASSERT_EQ(::write(next, "alive\r\n", 7), 7);
        EXPECT_EQ(readPlain(next, 4), "true");
        ::close(next);
        for (int fd : clients)
            ::close(fd);
        // Every peer is gone before the next round, so that round's count starts at zero.
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return server.findChildren<QTcpSocket*>().isEmpty(); }, WAIT_MS));
    }
}

TEST_F(QtServiceSysPrivateTest, AStartsProbeClosedByTheCapIsAskedAgainUntilItIsAnswered)
{
    struct Case
    {
        const char* name;
        // Whether a connection of the flood ends once the probe has been closed.
        bool roomMade;
        int deadlineMs;
        bool answered;
    };
    const Case cases[] = {
        {"room made", true, 10000, true},
        // Asked again only until its deadline: a start never hangs on a flood.
        {"flood stays", false, 1500, false},
    };
    constexpr int cap = 3;
    server.setMaxConnections(cap);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orb::test::MessageCapture messages;
        std::vector<int> flood;
        for (int i = 0; i < cap; ++i) {
            flood.push_back(connectPlainClient());
            ASSERT_NE(flood.back(), -1);
            ASSERT_NE(acceptedPeer(), nullptr);
        }
        // The probe blocks, as in a start; the server answers in this thread.
        qtservice::ControlReply reply;
        std::atomic<bool> done{false};
        // askAlive blocks, so it runs in its own thread while this thread's event loop lets the
        // server accept and close its connections. The reply is read only after join.
        std::thread probe([&] {
            reply = qtservice::askAlive(folder.filePath(QStringLiteral("control")),
                                        QDeadlineTimer(c.deadlineMs));
            done = true;
        });
        const bool closedOnce = QTest::qWaitFor(
            [&] { return messages.count(QtWarningMsg, "closing a control connection") >= 1; },
            WAIT_MS);
        // With room made, the probe's next try is accepted and answered. Otherwise the probe gives
        // up at its 1500 ms deadline, within the wait below.
        if (c.roomMade) {
            ::close(flood.front());
            flood.erase(flood.begin());
        }
        const bool ended = QTest::qWaitFor([&] { return done.load(); }, WAIT_MS);
        probe.join();
        ASSERT_TRUE(closedOnce);
        ASSERT_TRUE(ended);
        // An answered probe is accepted and not closed; an unanswered one reports that it was
        // closed. Either way, the reply names this process as the listener.
        EXPECT_EQ(reply.accepted(), c.answered);
        EXPECT_EQ(reply.closed, !c.answered);
        EXPECT_EQ(reply.listener, ::getpid());

        // The cap still closes a flood's next connection.
        const auto open = [this] { return int(server.findChildren<QTcpSocket*>().size()); };
        // The probe's connection is gone once the open peers equal the flood's size.
        ASSERT_TRUE(QTest::qWaitFor([&] { return open() == int(flood.size()); }, WAIT_MS));
        while (int(flood.size()) < cap)
            flood.push_back(connectPlainClient());
        ASSERT_TRUE(QTest::qWaitFor([&] { return open() == cap; }, WAIT_MS));
        const int beyond = connectPlainClient();
        ASSERT_NE(beyond, -1);
        EXPECT_TRUE(closedByServer(beyond));
        ::close(beyond);
        for (const int fd : flood)
            ::close(fd);
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return server.findChildren<QTcpSocket*>().isEmpty(); }, WAIT_MS));
    }
}

TEST_F(QtServiceSysPrivateTest, DropsTheAnswerOfAConnectionThatClosedWhileItsHookRan)
{
    server.setServiceFlags(QtServiceBase::CanBeSuspended);
    struct Case
    {
        const char* sent;
        const char* hook;
    };
    const Case cases[] = {
        {"num:1\r\nnum:2\r\n", "num 1"},
        {"pause\r\nresume\r\n", "pause"},
        {"resume\r\npause\r\n", "resume"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        service.hooks.clear();
        auto client = connectClient();
        QPointer<QTcpSocket> peer = acceptedPeer();
        ASSERT_FALSE(peer.isNull());
        bool peerClosed = false;
        // Aborts the client and spins the event loop inside the hook until the server's peer is
        // closed or deleted. The server then returns from the hook to a connection that no longer
        // exists.
        service.inHook = [&] {
            client->abort();
            peerClosed = QTest::qWaitFor(
                [&] { return peer.isNull() || peer->state() == QAbstractSocket::UnconnectedState; },
                WAIT_MS);
        };
        client->write(c.sent);
        client->flush();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !service.hooks.isEmpty(); }, WAIT_MS));
        // Cleared so that no later hook aborts a client.
        service.inHook = nullptr;
        EXPECT_TRUE(peerClosed);
        EXPECT_TRUE(QTest::qWaitFor([&] { return peer.isNull(); }, WAIT_MS));
        // The command behind it had no connection left to answer on.
        EXPECT_EQ(service.hooks, QStringList{QLatin1String(c.hook)});
        const auto other = connectClient();
        EXPECT_EQ(exchange(*other, "alive\r\n", 4), "true");
    }
}

TEST_F(QtServiceSysPrivateTest, AcceptsAgainOnItsOwnAfterRunningOutOfDescriptors)
{
    orb::test::MessageCapture messages;
    const auto before = connectClient();
    ASSERT_NE(acceptedPeer(), nullptr);
    int failures = 0;
    // Counts every failed accept the server reports.
    QObject::connect(&server, &QTcpServer::acceptError, [&failures] { ++failures; });

    // Created before the descriptors run out, since creating a socket needs one. Connecting and
    // writing need no new descriptor in this process, but the server's accept does.
    const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(waiting, -1);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray path = folder.filePath(QStringLiteral("control")).toLatin1();
    std::copy(path.begin(), path.end(), address.sun_path);
    bool sent = false;
    bool failed = false;
    {
        // Leave no descriptor for accept: a low soft limit, filled up to the top; given back
        // before anything may end the test.
        orb::test::DescriptorExhaustion exhaustion(64);
        ASSERT_TRUE(exhaustion.lowered());
        ASSERT_TRUE(exhaustion.takeAll());
        sent = ::connect(waiting, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
               ::write(waiting, "alive\r\n", 7) == 7;
        // Several failed accepts make one episode, logged once.
        failed = sent && QTest::qWaitFor([&] { return failures >= 3; }, WAIT_MS);
    }
    ASSERT_TRUE(sent);
    ASSERT_TRUE(failed);
    // Once the descriptors are given back, the server accepts the waiting connection and answers
    // it without any call from the test.
    EXPECT_EQ(readPlain(waiting, 4), "true");
    ::close(waiting);
    // One warning for the whole episode, and the connection made before it still works.
    EXPECT_EQ(messages.count(QtWarningMsg, "cannot accept connections"), 1);
    EXPECT_EQ(exchange(*before, "alive\r\n", 4), "true");
}

} // namespace
