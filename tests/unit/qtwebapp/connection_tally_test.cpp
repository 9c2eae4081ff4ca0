#include "connection_tally.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <vector>

using qtwebapp::ConnectionTally;
using namespace std::chrono_literals;

namespace {

// One connection as the library would hold it: the tally's end of a socket pair, and whether
// the peer's end has seen it shut down.
class Peer
{
public:
    Peer() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds); }
    ~Peer()
    {
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int fd() const { return m_fds[0]; }
    // An answer written to the peer, and the peer reading all there is.
    void answer(int bytes) const
    {
        const QByteArray data(bytes, 'x');
        ::send(m_fds[0], data.constData(), data.size(), MSG_DONTWAIT);
    }
    void take() const
    {
        char data[4096];
        while (::recv(m_fds[1], data, sizeof data, MSG_DONTWAIT) > 0) {
        }
    }
    bool ended() const
    {
        char byte;
        return ::recv(m_fds[1], &byte, 1, MSG_DONTWAIT) == 0;
    }

private:
    int m_fds[2] = {-1, -1};
};

class ConnectionTallyTest : public ::testing::Test
{
protected:
    // Admits a connection from `address` and has the library start it.
    ConnectionTally::Held*
    connect(const char* address,
            ConnectionTally::Verdict expected = ConnectionTally::Verdict::Admitted)
    {
        peers.push_back(std::make_unique<Peer>());
        const ConnectionTally::Verdict verdict =
            tally.admit(peers.back()->fd(), address,
                        [this](const QByteArray& ended, ConnectionTally::Owed owed) {
                            announced.append(ended);
                            owed_answers += owed == ConnectionTally::Owed::Answer;
                        });
        EXPECT_EQ(verdict, expected);
        return verdict == ConnectionTally::Verdict::Admitted ? tally.started(peers.back()->fd())
                                                             : nullptr;
    }

    ConnectionTally::Clock::time_point now{1000s};
    ConnectionTally tally{3, 2, [this] { return now; }};
    std::vector<std::unique_ptr<Peer>> peers;
    QList<QByteArray> announced;
    int owed_answers = 0;
};

// One request served on the connection and its answer written by the library: `untaken` bytes of
// it the peer has not read yet.
void serveOne(ConnectionTally& tally, ConnectionTally::Held* held, const Peer& peer, int untaken)
{
    ASSERT_TRUE(tally.serving(held));
    tally.answering(held);
    peer.answer(untaken);
    tally.answered(held);
}

TEST_F(ConnectionTallyTest, GivesTheLastPlaceToANewPeerByEndingTheConnectionThatOwedLongest)
{
    ConnectionTally::Held* first = connect("a");
    now += 1s;
    ConnectionTally::Held* second = connect("a");
    // An address with its share gets no more, whatever is free.
    connect("a", ConnectionTally::Verdict::OverAddress);
    now += 1s;
    ConnectionTally::Held* third = connect("b");

    // The first was answered just now: the second owes its request longest and makes room.
    now += 1s;
    tally.answered(first);
    ConnectionTally::Held* fourth = connect("c");
    EXPECT_TRUE(peers[1]->ended());
    EXPECT_FALSE(peers[0]->ended());
    EXPECT_FALSE(peers[3]->ended());
    EXPECT_EQ(announced, QList<QByteArray>{"a"});
    EXPECT_EQ(tally.total(), 3);
    EXPECT_EQ(tally.ending(), 1);
    // The library reports the ended one closed: counted once, not twice.
    tally.closed(second);
    EXPECT_EQ(tally.ending(), 0);
    EXPECT_EQ(tally.total(), 3);

    // Connections whose requests are being served keep their places: the cap holds.
    for (ConnectionTally::Held* held : {first, third, fourth})
        tally.serving(held);
    connect("d", ConnectionTally::Verdict::OverTotal);
    EXPECT_EQ(announced.size(), 1);
    EXPECT_FALSE(peers[0]->ended());
    for (ConnectionTally::Held* held : {first, third, fourth})
        tally.closed(held);
    EXPECT_EQ(tally.total(), 0);
}

TEST_F(ConnectionTallyTest, EndsRequestsOverdueSinceTheAcceptOrTheLastAnswerButNotOnesBeingServed)
{
    ConnectionTally::Held* idle = connect("a");
    ConnectionTally::Held* answered = connect("b");
    ConnectionTally::Held* served = connect("c");
    tally.serving(served);
    now += 8s;
    tally.answered(answered);
    now += 2s;
    EXPECT_EQ(tally.endOverdue(10s), 0) << "exactly at the deadline is not past it";
    now += 1ms;
    EXPECT_EQ(tally.endOverdue(10s), 1);
    EXPECT_TRUE(peers[0]->ended());
    now += 8s;
    EXPECT_EQ(tally.endOverdue(10s), 1);
    EXPECT_TRUE(peers[1]->ended());
    // However long it is served, and then owes again from its answer.
    EXPECT_FALSE(peers[2]->ended());
    tally.answered(served);
    now += 10s + 1ms;
    EXPECT_EQ(tally.endOverdue(10s), 1);
    EXPECT_TRUE(peers[2]->ended());
    for (ConnectionTally::Held* held : {idle, answered, served})
        tally.closed(held);
    EXPECT_EQ(tally.total(), 0);
    EXPECT_EQ(tally.ending(), 0);
}

TEST_F(ConnectionTallyTest, EndsAtMostSixteenConnectionsTheLibraryHasNotClosedYet)
{
    ConnectionTally wide(3, 100, [this] { return now; });
    std::vector<std::unique_ptr<Peer>> held;
    int ended = 0;
    int refused = 0;
    std::vector<ConnectionTally::Held*> started;
    for (int i = 0; i < 40; ++i) {
        held.push_back(std::make_unique<Peer>());
        const auto verdict = wide.admit(held.back()->fd(), "a");
        if (verdict == ConnectionTally::Verdict::Admitted)
            started.push_back(wide.started(held.back()->fd()));
        else
            ++refused;
        now += 1ms;
    }
    for (const auto& peer : held)
        ended += peer->ended();
    // Each ended connection keeps its descriptor until the library closes it: the flood beyond
    // those is closed at once instead.
    EXPECT_EQ(ended, 16);
    EXPECT_EQ(wide.ending(), 16);
    EXPECT_EQ(refused, 40 - 3 - 16);
    // Closed by the library, each frees its descriptor's place again.
    for (ConnectionTally::Held* connection : started)
        wide.closed(connection);
    EXPECT_EQ(wide.ending(), 0);
    EXPECT_EQ(wide.total(), 0);
}

TEST_F(ConnectionTallyTest, EndsAnAnswerThePeerDoesNotTakeHoweverManyRequestsItPipelines)
{
    ConnectionTally::Held* reader = connect("a");
    ConnectionTally::Held* stalled = connect("b");
    serveOne(tally, stalled, *peers[1], 100);
    // Each pipelined request is answered into the system's buffer while the first answer is still
    // there: the connection owes it from its start all along.
    for (int i = 0; i < 9; ++i) {
        now += 1s;
        serveOne(tally, stalled, *peers[1], 100);
        serveOne(tally, reader, *peers[0], 100);
        peers[0]->take();
        // The reader asks again with its answers taken: it owes from its last answer.
        serveOne(tally, reader, *peers[0], 0);
    }
    now += 1s;
    EXPECT_EQ(tally.endOverdue(10s), 0) << "exactly at the deadline is not past it";
    now += 1ms;
    EXPECT_EQ(tally.endOverdue(10s,
                               [&](const QByteArray& address, ConnectionTally::Owed owed) {
                                   announced.append(address);
                                   owed_answers += owed == ConnectionTally::Owed::Answer;
                               }),
              1);
    peers[1]->take();
    EXPECT_TRUE(peers[1]->ended());
    EXPECT_FALSE(peers[0]->ended());
    EXPECT_EQ(announced, QList<QByteArray>{"b"});
    EXPECT_EQ(owed_answers, 1);
    // Ended, its next request is not served.
    EXPECT_FALSE(tally.serving(stalled));
    now += 5s;
    EXPECT_EQ(tally.endOverdue(10s), 0);
    for (ConnectionTally::Held* held : {reader, stalled})
        tally.closed(held);
    EXPECT_EQ(tally.total(), 0);
}

TEST_F(ConnectionTallyTest, GivesTheLastPlaceToANewPeerByEndingAStalledAnswerFirst)
{
    // The library is still writing its answer to a peer that reads nothing.
    ConnectionTally::Held* stalled = connect("b");
    ASSERT_TRUE(tally.serving(stalled));
    tally.answering(stalled);
    now += 1s;
    ConnectionTally::Held* idle = connect("a");
    now += 1s;
    ConnectionTally::Held* busy = connect("c");
    ASSERT_TRUE(tally.serving(busy));
    now += 1s;
    ConnectionTally::Held* fresh = connect("d");
    EXPECT_TRUE(peers[0]->ended());
    EXPECT_FALSE(peers[1]->ended());
    EXPECT_EQ(owed_answers, 1);
    EXPECT_FALSE(tally.serving(stalled));
    // The connection whose request is with the handler keeps its place; the idle one goes next.
    ConnectionTally::Held* next = connect("e");
    EXPECT_TRUE(peers[1]->ended());
    EXPECT_FALSE(tally.serving(idle));
    EXPECT_FALSE(peers[2]->ended());
    EXPECT_EQ(announced, (QList<QByteArray>{"b", "a"}));
    for (ConnectionTally::Held* held : {stalled, idle, fresh, next})
        tally.closed(held);

    // An answer just begun is the library's to write first: a connection accepted after it goes
    // instead, until the answer has had its time.
    tally.answering(busy);
    now += 100ms;
    ConnectionTally::Held* later = connect("g");
    now += 100ms;
    ConnectionTally::Held* latest = connect("h");
    ConnectionTally::Held* third = connect("i");
    EXPECT_TRUE(peers[5]->ended());
    EXPECT_FALSE(peers[2]->ended());
    now += 1s;
    ConnectionTally::Held* fourth = connect("j");
    EXPECT_TRUE(peers[2]->ended());
    EXPECT_EQ(announced, (QList<QByteArray>{"b", "a", "g", "c"}));
    for (ConnectionTally::Held* held : {busy, later, latest, third, fourth})
        tally.closed(held);
    EXPECT_EQ(tally.total(), 0);
}

TEST_F(ConnectionTallyTest, CountsAnIpv6PeerByItsSlash64AndAnIpv4MappedOneByItsIpv4Address)
{
    const struct
    {
        const char* address;
        const char* share;
    } shares[] = {
        {"fd00::1", "fd00::/64"},
        {"fd00::ffff:1:2:3", "fd00::/64"},
        {"fd00:0:0:1::1", "fd00:0:0:1::/64"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"::ffff:127.0.0.5", "127.0.0.5"},
        {"127.0.0.5", "127.0.0.5"},
        {"?", "?"},
    };
    for (const auto& c : shares) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(ConnectionTally::shareOf(c.address), QByteArray(c.share));
    }

    ConnectionTally wide(100, 2, [this] { return now; });
    const struct
    {
        const char* address;
        ConnectionTally::Verdict verdict;
    } cases[] = {
        {"fd00::1", ConnectionTally::Verdict::Admitted},
        {"fd00::2", ConnectionTally::Verdict::Admitted},
        {"fd00::14", ConnectionTally::Verdict::OverAddress},
        {"fd00::ffff:ffff:ffff:ffff", ConnectionTally::Verdict::OverAddress},
        {"fd00:0:0:1::1", ConnectionTally::Verdict::Admitted},
        {"127.0.0.1", ConnectionTally::Verdict::Admitted},
        {"::ffff:127.0.0.1", ConnectionTally::Verdict::Admitted},
        {"127.0.0.1", ConnectionTally::Verdict::OverAddress},
    };
    std::vector<ConnectionTally::Held*> held;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        peers.push_back(std::make_unique<Peer>());
        EXPECT_EQ(wide.admit(peers.back()->fd(), c.address), c.verdict);
        if (c.verdict == ConnectionTally::Verdict::Admitted)
            held.push_back(wide.started(peers.back()->fd()));
    }
    // Closing one gives its /64 a place again.
    wide.closed(held.front());
    peers.push_back(std::make_unique<Peer>());
    EXPECT_EQ(wide.admit(peers.back()->fd(), "fd00::99"), ConnectionTally::Verdict::Admitted);
    held.front() = wide.started(peers.back()->fd());
    for (ConnectionTally::Held* connection : held)
        wide.closed(connection);
    EXPECT_EQ(wide.total(), 0);
}

} // namespace
