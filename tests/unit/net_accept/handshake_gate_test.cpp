/*
 * Tests HandshakeGate against real loopback connections. Admitted sockets wait until identify
 * moves them to the identified set, which refuses peers beyond its cap. Waiting peers beyond their
 * cap or past the deadline go to an eviction callback with the reason. The fixture connects
 * clients, admits the server-side sockets in connection order, reads each identity on readyRead
 * and removes a socket from the gate when it disconnects. Each peer is known by its index among
 * the clients.
 */
#include <net_accept/handshake_gate.h>

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <map>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using orb::HandshakeGate;
using Eviction = HandshakeGate::Eviction;

namespace {

constexpr int WAIT_MS = 5000;
// These are the bytes a peer sends to identify itself.
const QByteArray IDENTITY = "ID";

enum class Peer {
    Silent,
    // Sends its identity before the gate has read anything from anyone.
    Identifies,
};

// A listener with a gate in front: a waiting peer is identified by IDENTITY, one over the cap of
// identified peers is refused and closed.
class HandshakeGateTest : public testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(server.listen(QHostAddress::LocalHost)); }

    void makeGate(int max_waiting, int max_identified, std::chrono::milliseconds deadline)
    {
        // The callback records the reason under the peer's index and aborts the socket, which is
        // how an evicted client ends up unconnected.
        gate = std::make_unique<HandshakeGate>(max_waiting, max_identified, deadline,
                                               [this](QTcpSocket* socket, Eviction why) {
                                                   evictions[index(socket)] = why;
                                                   socket->abort();
                                               });
    }

    // Connects every peer and lets the identifying ones send, then admits them all in one go, in
    // order, as a listener does with a full backlog.
    void admit(const std::vector<Peer>& peers)
    {
        for (const Peer peer : peers) {
            clients.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket& client = *clients.back();
            client.connectToHost(QHostAddress::LocalHost, server.serverPort());
            ASSERT_TRUE(client.waitForConnected(WAIT_MS));
            if (peer == Peer::Identifies) {
                client.write(IDENTITY);
                ASSERT_TRUE(client.waitForBytesWritten(WAIT_MS));
            }
        }
        std::vector<QTcpSocket*> accepted;
        // Accepted sockets may turn up over several waits, so this loops until there is one per
        // peer.
        while (accepted.size() < peers.size()) {
            ASSERT_TRUE(server.hasPendingConnections() || server.waitForNewConnection(WAIT_MS));
            while (QTcpSocket* socket = server.nextPendingConnection())
                accepted.push_back(socket);
        }
        // Keyed by index, so the sockets are admitted in the order their clients connected,
        // whatever order the server gave them.
        std::map<int, QTcpSocket*> fresh;
        for (QTcpSocket* socket : accepted)
            fresh[index(socket)] = socket;
        served.insert(fresh.begin(), fresh.end());
        for (const auto& entry : fresh) {
            QTcpSocket* const socket = entry.second;
            // The socket is the context object, so these connections go away with it.
            QObject::connect(socket, &QTcpSocket::readyRead, socket,
                             [this, socket] { readIdentity(socket); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket,
                             [this, socket] { gate->remove(socket); });
            gate->admit(socket);
        }
    }

    void readIdentity(QTcpSocket* socket)
    {
        // Skips a socket the gate no longer holds as waiting, and one that has sent only part of
        // the identity.
        if (!gate->isWaiting(socket) || socket->bytesAvailable() < IDENTITY.size())
            return;
        // Other bytes are consumed and leave the peer waiting. A correct identity that the gate
        // turns down, because its cap of identified peers is full, is recorded and the socket
        // aborted.
        if (socket->read(IDENTITY.size()) == IDENTITY && !gate->identify(socket)) {
            refused.push_back(index(socket));
            socket->abort();
        }
    }

    // The peer's place in the order of connection.
    int index(const QTcpSocket* socket) const
    {
        // A server-side socket's peer port is its client's local port. The result is -1 if no
        // client matches.
        for (size_t i = 0; i < clients.size(); ++i)
            if (clients[i]->localPort() == socket->peerPort())
                return int(i);
        return -1;
    }

    std::vector<int> identified() const
    {
        std::vector<int> indexes;
        for (const QTcpSocket* socket : gate->identified())
            indexes.push_back(index(socket));
        return indexes;
    }

    // Until every peer's deadline has passed and been dealt with.
    bool deadlinesPassed()
    {
        return QTest::qWaitFor(
            [&] {
                // Waits until no QTimer child of any served socket is still active.
                for (const auto& [i, socket] : served)
                    for (const QTimer* timer : socket->findChildren<QTimer*>())
                        if (timer->isActive())
                            return false;
                return true;
            },
            WAIT_MS);
    }

    std::unique_ptr<HandshakeGate> gate;
    std::vector<std::unique_ptr<QTcpSocket>> clients;
    std::map<int, QTcpSocket*> served;
    std::map<int, Eviction> evictions;
    std::vector<int> refused;
    // Last, so that its sockets go first: their last `disconnected` still finds the gate.
    QTcpServer server;
};

TEST_F(HandshakeGateTest, KeepsWaitingAndIdentifiedPeersWithinTheirCaps)
{
    struct Case
    {
        const char* name;
        int max_waiting;
        int max_identified;
        std::vector<Peer> peers;
        std::map<int, Eviction> evicted;
        std::vector<int> identified;
        std::vector<int> refused;
        int waiting;
    };
    // In the first case, with a cap of 2, admitting peers 2 and 3 pushes out 0 and 1, leaving 2
    // waiting. In the last, a cap of 1 identified lets peer 0 in and refuses 1 and 2, so none are
    // left waiting.
    const Case cases[] = {
        {"cap reached: the oldest waiting peer makes room",
         2,
         4,
         {Peer::Silent, Peer::Silent, Peer::Silent, Peer::Silent},
         {{0, Eviction::TooManyWaiting}, {1, Eviction::TooManyWaiting}},
         {},
         {},
         2},
        {"what the oldest sent is read first: identified, it is not evicted",
         2,
         4,
         {Peer::Identifies, Peer::Silent, Peer::Silent},
         {},
         {0},
         {},
         2},
        {"an identified peer never makes room; the next waiting one does",
         2,
         4,
         {Peer::Identifies, Peer::Silent, Peer::Silent, Peer::Silent},
         {{1, Eviction::TooManyWaiting}},
         {0},
         {},
         2},
        {"identities beyond the cap of identified peers are refused",
         2,
         1,
         {Peer::Identifies, Peer::Identifies, Peer::Identifies},
         {},
         {0},
         {1, 2},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from nothing, and a new gate is made below.
        clients.clear();
        served.clear();
        evictions.clear();
        refused.clear();
        // A 10 s deadline keeps deadline evictions out of these cases.
        makeGate(c.max_waiting, c.max_identified, 10s);
        admit(c.peers);
        // The peers still waiting are read in their turn.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return int(refused.size()) == int(c.refused.size()); }, WAIT_MS));
        // Handles events already queued before the checks.
        QTest::qWait(0);
        EXPECT_EQ(evictions, c.evicted);
        EXPECT_EQ(identified(), c.identified);
        EXPECT_EQ(refused, c.refused);
        EXPECT_EQ(gate->waitingCount(), c.waiting);
        // The client of an evicted peer sees the connection closed.
        for (const auto& eviction : c.evicted) {
            const int i = eviction.first;
            EXPECT_TRUE(QTest::qWaitFor(
                [&] { return clients[i]->state() == QAbstractSocket::UnconnectedState; }, WAIT_MS))
                << i;
        }
        for (const int i : c.identified)
            EXPECT_EQ(clients[i]->state(), QAbstractSocket::ConnectedState) << i;
    }
}

TEST_F(HandshakeGateTest, ClosesAPeerStillWaitingAtItsDeadlineOnly)
{
    // Caps of 4 keep TooManyWaiting out, so only the 300 ms deadline acts. Peer 1 identifies in
    // time and is spared.
    makeGate(4, 4, 300ms);
    admit({Peer::Silent, Peer::Identifies, Peer::Silent});
    ASSERT_TRUE(deadlinesPassed());
    EXPECT_EQ(evictions, (std::map<int, Eviction>{{0, Eviction::DeadlinePassed},
                                                  {2, Eviction::DeadlinePassed}}));
    EXPECT_EQ(identified(), std::vector<int>{1});
    EXPECT_EQ(gate->waitingCount(), 0);
}

TEST_F(HandshakeGateTest, ASmallerCapAppliesFromTheNextPeerOn)
{
    makeGate(4, 4, 10s);
    admit({Peer::Silent, Peer::Silent, Peer::Silent});
    // Lowering the cap evicts no one at once: three peers stay waiting over a cap of 2.
    gate->setMaxWaiting(2);
    EXPECT_TRUE(evictions.empty());
    // The fourth peer makes four waiting, so the two oldest, 0 and 1, are evicted to get back to
    // 2.
    admit({Peer::Silent});
    EXPECT_EQ(evictions, (std::map<int, Eviction>{{0, Eviction::TooManyWaiting},
                                                  {1, Eviction::TooManyWaiting}}));
    EXPECT_EQ(gate->waitingCount(), 2);
}

} // namespace
