// Which upstream server the daemon follows and what its responders tell their clients, checked
// from outside on one daemon with fake upstreams on loopback: a server that answers only with
// kisses is lost like a silent one, a reply that takes the followed server to stratum 15 gives no
// time, an address that becomes this host's after it was listed is never followed, and no reply
// names a reference time after its transmit time while the clock is behind its source.

#include "daemon_rig.h"

#include "ntp/ntp_peer.h"

#include <orb_types/ntp_packet.h>
#include <orb_types/protocol.h>
#include <orb_types/time_point.h>

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>

namespace {

using orb::NtpPacket;
using orb::TimePoint;
using orb::test::DaemonRig;
using orb::test::FakeNtpServer;
using orb::test::NO_SOURCE_STRATUM;
using orb::test::NtpPeer;

constexpr int WAIT_MS = 20000;

quint32 ipv4Of(const FakeNtpServer& server)
{
    return QHostAddress(server.address().host()).toIPv4Address();
}

// Calls `done` about five times a second until it holds or the time is up.
bool pollUntil(const std::function<bool()>& done, int timeout_ms)
{
    const QDeadlineTimer deadline(timeout_ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(200);
    }
    return true;
}

// An address on the loopback device of the test's own network namespace, which the daemon
// shares: this host's address from now on, until the end of the scope.
class OwnAddress
{
public:
    explicit OwnAddress(const QString& address) : m_address(address + QStringLiteral("/32"))
    {
        m_added = QProcess::execute(QStringLiteral("ip"),
                                    {"address", "add", m_address, "dev", "lo"}) == 0;
    }
    ~OwnAddress()
    {
        if (m_added)
            QProcess::execute(QStringLiteral("ip"), {"address", "del", m_address, "dev", "lo"});
    }
    OwnAddress(const OwnAddress&) = delete;
    OwnAddress& operator=(const OwnAddress&) = delete;

    bool added() const { return m_added; }

private:
    QString m_address;
    bool m_added = false;
};

class FollowedServerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_rig = std::make_unique<DaemonRig>();
        s_started = s_rig->startForeground();
    }
    static void TearDownTestSuite() { s_rig.reset(); }

    void SetUp() override { ASSERT_TRUE(s_started) << s_rig->log().constData(); }

    static int putServers(const QStringList& servers)
    {
        return DaemonRig::request("PUT", "/api/config",
                                  QStringLiteral(R"({"servers": ["%1"]})")
                                      .arg(servers.join(QStringLiteral("\", \"")))
                                      .toUtf8())
            .status;
    }

    static QJsonObject status() { return DaemonRig::getJson("/api/status"); }

    // Whether port 123 comes to answer with this stratum and reference identifier in time.
    static bool serves(int stratum, quint32 reference_id, int timeout_ms = WAIT_MS)
    {
        NtpPeer peer;
        return pollUntil(
            [&] {
                const std::optional<NtpPacket> reply = peer.ask(orb::NTP_PRIMARY_PORT);
                return reply && reply->stratum == stratum &&
                       reply->identifier.getIPv4address() == reference_id;
            },
            timeout_ms);
    }

    static std::unique_ptr<DaemonRig> s_rig;
    static bool s_started;
};

std::unique_ptr<DaemonRig> FollowedServerTest::s_rig;
bool FollowedServerTest::s_started = false;

TEST_F(FollowedServerTest, LosesAServerThatOnlyAsksItToSlowDownAndFollowsOneThatAnswers)
{
    std::atomic<bool> limiting{false};
    std::atomic<int> kissed{0};
    const FakeNtpServer::Answer answer = FakeNtpServer::honest(2);
    const FakeNtpServer::Answer kiss = FakeNtpServer::kissing("RATE");
    const FakeNtpServer a(
        [&](const NtpPacket& request) {
            if (!limiting)
                return answer(request);
            ++kissed;
            return kiss(request);
        },
        QHostAddress(QStringLiteral("127.0.0.2")));
    const FakeNtpServer b(FakeNtpServer::honest(3), QHostAddress(QStringLiteral("127.0.0.3")));
    ASSERT_EQ(putServers({a.address().toString(), b.address().toString()}), 200);
    ASSERT_TRUE(serves(3, ipv4Of(a))) << s_rig->log().constData();

    limiting = true;
    // Kissed at once, then after 2, 4, 8 and 16 s: the fifth kiss loses it, some 30 s on.
    ASSERT_TRUE(serves(4, ipv4Of(b), 90000)) << s_rig->log().constData();
    EXPECT_EQ(status().value("current_source").toString(), b.address().toString());
    EXPECT_EQ(kissed, 5);
    // Lost, it is still asked only after the wait the kisses set: 32 s.
    EXPECT_FALSE(QTest::qWaitFor([&] { return kissed > 5; }, 5000));
    EXPECT_TRUE(s_rig->log().contains("the next request follows in 32000 ms"));
}

TEST_F(FollowedServerTest, TakesNoTimeFromTheReplyThatTakesTheFollowedServerToStratum15)
{
    // At stratum 2 with this machine's time; for three replies at stratum 15 and 100 s ahead; then
    // at stratum 2 again.
    std::atomic<int> climbed{-1};
    const FakeNtpServer::Answer usual = FakeNtpServer::honest(2);
    const FakeNtpServer::Answer high = FakeNtpServer::honest(15, 100000);
    const FakeNtpServer a(
        [&](const NtpPacket& request) {
            if (climbed < 0 || climbed >= 3)
                return usual(request);
            ++climbed;
            return high(request);
        },
        QHostAddress(QStringLiteral("127.0.0.2")));
    ASSERT_EQ(putServers({a.address().toString()}), 200);
    ASSERT_TRUE(serves(3, ipv4Of(a))) << s_rig->log().constData();
    // The first three replies only fill the memory of response times; time comes from then on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return a.requestCount() >= 6; }, WAIT_MS));

    const double before = status().value("last_offset_sec").toDouble();
    double worst = 0.0;
    const auto watch = [&] {
        worst = std::max(worst, std::fabs(status().value("last_offset_sec").toDouble() - before));
    };
    climbed = 0;
    ASSERT_TRUE(pollUntil(
        [&] {
            watch();
            return climbed >= 3;
        },
        WAIT_MS));
    // Not followed at stratum 15, followed again at 2; its time is taken again and the jump never.
    NtpPeer peer;
    ASSERT_TRUE(pollUntil(
        [&] {
            watch();
            const std::optional<NtpPacket> reply = peer.ask(orb::NTP_PRIMARY_PORT);
            return reply && reply->stratum == 3;
        },
        WAIT_MS));
    const QDeadlineTimer settle(5000);
    pollUntil(
        [&] {
            watch();
            return settle.hasExpired();
        },
        10000);
    EXPECT_LE(worst, 1.0);
    EXPECT_TRUE(s_rig->log().contains("is at stratum 15; following it would make ours 16"));
}

TEST_F(FollowedServerTest, NeverFollowsAnAddressThatBecameThisHostsAfterItWasListed)
{
    const QString own = QStringLiteral("192.0.2.8");
    const quint32 own_id = QHostAddress(own).toIPv4Address();
    std::atomic<bool> silent{false};
    const FakeNtpServer::Answer answer = FakeNtpServer::honest(2);
    const FakeNtpServer a(
        [&](const NtpPacket& request) { return silent ? QList<QByteArray>() : answer(request); },
        QHostAddress(QStringLiteral("127.0.0.2")));
    // Not this host's address yet: taken.
    ASSERT_EQ(putServers({a.address().toString(), own + QStringLiteral(":123")}), 200);
    ASSERT_TRUE(serves(3, ipv4Of(a))) << s_rig->log().constData();

    const OwnAddress address(own);
    ASSERT_TRUE(address.added());
    // Its own responder answers there now, and is known for what it is.
    const QByteArray warning = "is this host's own NTP service (192.0.2.8) now";
    ASSERT_TRUE(QTest::qWaitFor([&] { return s_rig->log().contains(warning); }, WAIT_MS))
        << s_rig->log().constData();

    // Lost after five silent polls, the other server leaves the daemon without a source; it must
    // not fall back on itself, then or later.
    silent = true;
    NtpPeer peer;
    bool followed_itself = false;
    const auto servedNoSource = [&] {
        const std::optional<NtpPacket> reply = peer.ask(orb::NTP_PRIMARY_PORT);
        followed_itself =
            followed_itself || (reply && reply->identifier.getIPv4address() == own_id);
        return reply && reply->stratum == NO_SOURCE_STRATUM;
    };
    ASSERT_TRUE(pollUntil(servedNoSource, 60000)) << s_rig->log().constData();
    const QDeadlineTimer watch(10000);
    pollUntil(
        [&] {
            EXPECT_TRUE(servedNoSource());
            return watch.hasExpired();
        },
        20000);
    EXPECT_FALSE(followed_itself);
    EXPECT_EQ(s_rig->log().count(warning), 1);
}

TEST_F(FollowedServerTest, NeverAnswersAReferenceTimeAfterTheTransmitTimeWhileBehindItsSource)
{
    // The daemon may not set the clock here: it stays behind the server it follows. Within 0.5 s
    // it says it is synchronized.
    struct Case
    {
        qint64 ahead_ms;
        bool synchronized;
    } const cases[] = {{2000, false}, {300, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ahead_ms);
        const FakeNtpServer a(FakeNtpServer::honest(2, c.ahead_ms),
                              QHostAddress(QStringLiteral("127.0.0.2")));
        ASSERT_EQ(putServers({a.address().toString()}), 200);
        ASSERT_TRUE(serves(3, ipv4Of(a))) << s_rig->log().constData();
        // The first three replies only fill the memory of response times; time comes from then on.
        ASSERT_TRUE(QTest::qWaitFor([&] { return a.requestCount() >= 6; }, WAIT_MS));

        // Spread over three polls of the server, so that the reference time is of every age.
        NtpPeer peer;
        for (int i = 0; i < 30; ++i) {
            SCOPED_TRACE(i);
            const quint16 port = i % 2 ? orb::NTP_ADDITIONAL_PORT : orb::NTP_PRIMARY_PORT;
            const std::optional<NtpPacket> reply = peer.ask(port);
            ASSERT_TRUE(reply);
            if (c.synchronized) {
                EXPECT_EQ(reply->getLiFieldValue(), 0);
            }
            const TimePoint transmit =
                TimePoint::fromNtpTimeStamp(reply->transmit, TimePoint::currentTime());
            const TimePoint reference = TimePoint::fromNtpTimeStamp(reply->reference, transmit);
            EXPECT_LE(reference - transmit, 0);
            QTest::qWait(100);
        }
    }
}

} // namespace
