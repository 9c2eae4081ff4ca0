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
                        [this](const QByteArray& ended) { announced.append(ended); });
        EXPECT_EQ(verdict, expected);
        return verdict == ConnectionTally::Verdict::Admitted ? tally.started(peers.back()->fd())
                                                             : nullptr;
    }

    ConnectionTally::Clock::time_point now{1000s};
    ConnectionTally tally{3, 2, [this] { return now; }};
    std::vector<std::unique_ptr<Peer>> peers;
    QList<QByteArray> announced;
};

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

} // namespace
