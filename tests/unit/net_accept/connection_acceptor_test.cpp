/*
 * Tests AcceptRule on raw listening sockets, and ConnectionAcceptor fitted to a QTcpServer.
 * acceptTurn takes at most MAX_PER_TURN connections per call and hands each to a receiver; a false
 * return ends the turn. It reports More, Drained or Stopped, and refuses connections while
 * descriptors are down to the reserve. run loops on a thread until a wake descriptor is written.
 * Clients are plain sockets made before DescriptorExhaustion lowers the limit, and Taken collects,
 * then finally closes, whatever is handed over.
 */
#include <net_accept/accept_rule.h>
#include <net_accept/connection_acceptor.h>

#include "descriptor_exhaustion.h"
#include "listen_queue_probe.h"
#include "message_capture.h"

#include <QDir>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using orb::AcceptedConnection;
using orb::AcceptRule;
using orb::ConnectionAcceptor;
using orb::DescriptorBudget;
using orb::test::DescriptorExhaustion;
using orb::test::MessageCapture;

// This bounds every wait, so a broken acceptor fails the test instead of hanging it.
constexpr int WAIT_MS = 10000;

// A loopback TCP listener on a free port, with a queue as short as Qt's default.
int listenTcp(quint16* port)
{
    // The socket is non-blocking, so an accept on an empty queue returns at once.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding port 0 lets the kernel pick a free port, which getsockname reads back. Any failing
    // step gives -1.
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd, 5) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length))
        return -1;
    *port = ntohs(address.sin_port);
    return fd;
}

// A client socket, made before descriptors run out and connected (which takes none) after.
struct Client
{
    // The descriptor is taken here, so the client still works after the limit has been lowered. fd
    // is negative if socket failed.
    Client() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Client() { ::close(fd); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Binding to `from` first, with port 0, gives each connection a chosen loopback source
    // address, which the tests later read back as the peer.
    bool connectTo(quint16 port, const char* from = "127.0.0.1")
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
               ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    quint16 localPort() const
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    // Whether the other side closed the connection (EOF), waiting at most WAIT_MS.
    bool closedByPeer() const
    {
        // SO_RCVTIMEO bounds the wait. recv returns 0 only at end of stream; a timeout or an error
        // returns -1 and so gives false.
        timeval timeout{WAIT_MS / 1000, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char byte = 0;
        return ::recv(fd, &byte, 1, 0) == 0;
    }

    const int fd;
};

std::vector<std::unique_ptr<Client>> makeClients(int count)
{
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < count; ++i)
        clients.push_back(std::make_unique<Client>());
    return clients;
}

// Collects what a rule hands over and closes it when it goes.
struct Taken
{
    // Closes every handed-over descriptor, so the connections never outlive the test.
    ~Taken()
    {
        for (const AcceptedConnection& connection : connections)
            ::close(connection.descriptor);
    }
    AcceptRule::Take take()
    {
        // Returning true asks the rule to go on; the stop case below shows that false ends the
        // turn.
        return [this](const AcceptedConnection& connection) {
            connections.push_back(connection);
            return true;
        };
    }
    std::vector<AcceptedConnection> connections;
};

TEST(AcceptRuleTest, TakesAtMostItsShareEachTurnWithEveryPeerAddress)
{
    quint16 port = 0;
    const int listening = listenTcp(&port);
    ASSERT_GE(listening, 0);
    QString cause;
    ASSERT_TRUE(AcceptRule::useSystemListenQueue(listening, &cause)) << qPrintable(cause);

    // The first two turns are full and report More. The third takes the last 8 and reports
    // Drained.
    constexpr int COUNT = 2 * AcceptRule::MAX_PER_TURN + 8;
    const auto clients = makeClients(COUNT);
    for (int i = 0; i < COUNT; ++i) {
        const QByteArray from = "127.0.0." + QByteArray::number(2 + i % 3);
        ASSERT_TRUE(clients[i]->connectTo(port, from.constData()));
    }

    AcceptRule rule(QStringLiteral("test listener"));
    Taken taken;
    EXPECT_EQ(rule.acceptTurn(listening, taken.take()), AcceptRule::Turn::More);
    EXPECT_EQ(int(taken.connections.size()), AcceptRule::MAX_PER_TURN);
    EXPECT_EQ(rule.acceptTurn(listening, taken.take()), AcceptRule::Turn::More);
    EXPECT_EQ(rule.acceptTurn(listening, taken.take()), AcceptRule::Turn::Drained);
    ASSERT_EQ(int(taken.connections.size()), COUNT);
    for (int i = 0; i < COUNT; ++i) {
        EXPECT_EQ(taken.connections[i].peer(),
                  QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i % 3)));
        EXPECT_EQ(taken.connections[i].peerPort(), clients[i]->localPort());
    }

    // A receiver that says stop ends the turn at once.
    Client late;
    Client later;
    ASSERT_TRUE(late.connectTo(port) && later.connectTo(port));
    int calls = 0;
    EXPECT_EQ(rule.acceptTurn(listening,
                              [&](const AcceptedConnection& connection) {
                                  ::close(connection.descriptor);
                                  // The first call already returns false (calls goes to 1, and 1 >
                                  // 1 is false), so the turn stops after one connection.
                                  return ++calls > 1;
                              }),
              AcceptRule::Turn::Stopped);
    EXPECT_EQ(calls, 1);
    ::close(listening);
}

TEST(AcceptRuleTest, RefusesWhileTheDescriptorsLeftAreTheReserveAndSaysSoOnce)
{
    MessageCapture messages;
    quint16 port = 0;
    const int listening = listenTcp(&port);
    ASSERT_GE(listening, 0);
    AcceptRule rule(QStringLiteral("test listener"));
    Taken taken;
    const auto clients = makeClients(6);

    {
        // Three descriptors above the reserve: the first two connections are taken, the rest
        // closed at once however many come.
        DescriptorExhaustion exhaustion(DescriptorBudget::MIN_RESERVE + 2);
        ASSERT_TRUE(exhaustion.lowered());
        for (int i = 0; i < 5; ++i)
            ASSERT_TRUE(clients[i]->connectTo(port));
        // Five connections are queued. Two are taken and three refused, and the turn still ends
        // Drained.
        EXPECT_EQ(rule.acceptTurn(listening, taken.take()), AcceptRule::Turn::Drained);
        EXPECT_EQ(taken.connections.size(), 2u);
        // The refused connections were closed, so their clients read end of stream.
        for (int i = 2; i < 5; ++i)
            EXPECT_TRUE(clients[i]->closedByPeer()) << i;
        // Three refusals produce only one warning.
        EXPECT_EQ(messages.count(QtWarningMsg, "test listener refuses connections"), 1);
    }
    // Room again: the next one is taken and ends the episode.
    ASSERT_TRUE(clients[5]->connectTo(port));
    // The sixth client, connected once the headroom is back, is taken normally.
    EXPECT_EQ(rule.acceptTurn(listening, taken.take()), AcceptRule::Turn::Drained);
    EXPECT_EQ(taken.connections.size(), 3u);
    // There is still one warning in all: ending the episode logs nothing that matches "refuses
    // connections".
    EXPECT_EQ(messages.count(QtWarningMsg, "refuses connections"), 1);
    ::close(listening);
}

TEST(AcceptRuleTest, RunsOnAPlainThreadUntilWokenUnixSocketsAlike)
{
    // The pid in the path keeps concurrent runs apart. The unlink clears a file left behind, which
    // would otherwise make bind fail.
    const QByteArray path =
        QDir::tempPath().toLocal8Bit() + "/net_accept_test." + QByteArray::number(::getpid());
    ::unlink(path.constData());
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening, SOMAXCONN), 0);
    // Writing to this eventfd is what ends run, so the thread can be joined.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    std::atomic<int> count{0};
    std::atomic<bool> unixPeer{true};
    AcceptRule rule(QStringLiteral("unix listener"));
    std::thread runner([&] {
        rule.run(listening, wake, [&](const AcceptedConnection& connection) {
            // A Unix-domain peer has no IP address or port. The flag stays true only if every
            // connection reports a null address and port 0. It is atomic because run calls the
            // receiver on the runner thread.
            unixPeer = unixPeer && connection.peer().isNull() && connection.peerPort() == 0;
            ::close(connection.descriptor);
            ++count;
            return true;
        });
    });
    // This is three times the per-turn cap, so run must come back for several turns on its own.
    constexpr int COUNT = 3 * AcceptRule::MAX_PER_TURN;
    std::vector<int> clients;
    for (int i = 0; i < COUNT; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        clients.push_back(fd);
    }
    // The result is kept and checked only after join. An ASSERT here would leave the thread
    // joinable, and destroying a joinable std::thread terminates the program.
    const bool all = QTest::qWaitFor([&] { return count == COUNT; }, WAIT_MS);
    ::eventfd_write(wake, 1);
    runner.join();
    EXPECT_TRUE(all);
    EXPECT_TRUE(unixPeer);
    for (const int fd : clients)
        ::close(fd);
    ::close(wake);
    ::close(listening);
    ::unlink(path.constData());
}

class ConnectionAcceptorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // QSignalSpy can record acceptError's argument only once its type is registered.
        qRegisterMetaType<QAbstractSocket::SocketError>();
        // The system picks the port. The receiver below only stores each connection in taken.
        ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
        acceptor = ConnectionAcceptor::forServer(&server, QStringLiteral("test server"),
                                                 [this](const AcceptedConnection& connection) {
                                                     taken.connections.push_back(connection);
                                                 });
    }

    QTcpServer server;
    Taken taken;
    ConnectionAcceptor* acceptor = nullptr;
};

TEST_F(ConnectionAcceptorTest, QueuesAsManyAsTheSystemAllowsWhileTheLoopIsBusy)
{
    // Qt listens with a queue of 50.
    constexpr int COUNT = 200;
    // The helper must count all 200 connections as established while nothing is taken, far more
    // than that queue would hold.
    EXPECT_EQ(orb::test::establishedWhileNoneIsTaken(server.serverPort(), COUNT, WAIT_MS), COUNT);
    // Once the event loop runs, the acceptor hands every one of them to the receiver.
    EXPECT_TRUE(QTest::qWaitFor([&] { return int(taken.connections.size()) == COUNT; }, WAIT_MS));
    // The server took none itself.
    EXPECT_FALSE(server.hasPendingConnections());
}

TEST_F(ConnectionAcceptorTest, PauseHoldsWhileDescriptorsAreOutAndEachEpisodeIsLoggedOnce)
{
    MessageCapture messages;
    QSignalSpy failures(&server, &QTcpServer::acceptError);
    // Long enough that a second attempt within the wait below can only be a pause that leaks.
    acceptor->rule().setPauseMs(2000);
    constexpr int COUNT = 8;
    // Eight clients serve the first episode and one the second, all made before any limit is
    // lowered.
    const auto clients = makeClients(COUNT + 1);

    for (int episode = 1; episode <= 2; ++episode) {
        SCOPED_TRACE(episode);
        const size_t before = taken.connections.size();
        {
            DescriptorExhaustion exhaustion(DescriptorBudget::MIN_RESERVE + 16);
            ASSERT_TRUE(exhaustion.lowered());
            // With no descriptor free, accepting fails and the server emits acceptError.
            ASSERT_TRUE(exhaustion.takeAll());
            const int count = episode == 1 ? COUNT : 1;
            const int first = episode == 1 ? 0 : COUNT;
            for (int i = first; i < first + count; ++i)
                ASSERT_TRUE(clients[i]->connectTo(server.serverPort()));
            ASSERT_TRUE(failures.wait(WAIT_MS));
            const int failed = failures.count();
            // For 300 ms, well within the 2000 ms pause, no further failure may come. The acceptor
            // must be paused, not retrying, and must have handed nothing over.
            QTest::qWait(300);
            EXPECT_EQ(failures.count(), failed);
            EXPECT_TRUE(acceptor->isPaused());
            EXPECT_EQ(taken.connections.size(), before);
        }
        // Once the descriptors are back, the pause ends by itself and the queue is taken.
        const size_t expected = before + (episode == 1 ? COUNT : 1);
        // Leaving the scope above gave the descriptors back.
        EXPECT_TRUE(QTest::qWaitFor([&] { return taken.connections.size() == expected; }, WAIT_MS));
        // The reported failure is a resource error.
        EXPECT_EQ(failures.first().at(0).value<QAbstractSocket::SocketError>(),
                  QAbstractSocket::SocketResourceError);
        // The accepted connection ended the episode: the next one is logged again.
        EXPECT_EQ(messages.count(QtWarningMsg, "test server cannot accept connections for now"),
                  episode);
        // The spy is emptied so the next episode's wait sees only its own failure.
        failures.clear();
    }
}

TEST_F(ConnectionAcceptorTest, ReceiverMayDeleteTheAcceptorAndCloseTheServer)
{
    Client first;
    Client second;
    taken.connections.clear();
    // The fixture's acceptor is replaced by one whose receiver deletes it and closes the server on
    // the first connection.
    delete acceptor;
    acceptor = ConnectionAcceptor::forServer(&server, QStringLiteral("test server"),
                                             [this](const AcceptedConnection& connection) {
                                                 taken.connections.push_back(connection);
                                                 // The acceptor is deleted from inside its own
                                                 // receiver, so it must not touch itself after this
                                                 // call.
                                                 delete acceptor;
                                                 acceptor = nullptr;
                                                 server.close();
                                             });
    // Two clients queue, but only one may reach the receiver.
    ASSERT_TRUE(first.connectTo(server.serverPort()));
    ASSERT_TRUE(second.connectTo(server.serverPort()));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !taken.connections.empty(); }, WAIT_MS));
    // A further 50 ms gives a second delivery time to show up if it were going to.
    QTest::qWait(50);
    EXPECT_EQ(taken.connections.size(), 1u);
    EXPECT_FALSE(server.isListening());
}

} // namespace
