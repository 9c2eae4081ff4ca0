// What the daemon takes from its upstream servers, checked from outside on one daemon with fake
// upstreams on loopback: a server at stratum 15 is not followed into stratum 16, a kiss-o'-death
// is obeyed, and the daemon never follows its own NTP service, named by address or by a name.

#include "daemon_rig.h"

#include "ntp/ntp_peer.h"

#include <orb_types/ntp_packet.h>
#include <orb_types/protocol.h>

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QTest>

#include <memory>
#include <optional>

namespace {

using orb::NtpPacket;
using orb::test::DaemonRig;
using orb::test::FakeNtpServer;
using orb::test::NO_SOURCE_STRATUM;
using orb::test::NtpPeer;

constexpr int WAIT_MS = 20000;

QString addressOf(const FakeNtpServer& server)
{
    return QStringLiteral("127.0.0.1:%1").arg(server.port());
}

class UpstreamTrustTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_stratum15 = std::make_unique<FakeNtpServer>(FakeNtpServer::honest(15));
        s_rig = std::make_unique<DaemonRig>();
        // The daemon's own NTP service beside an upstream at stratum 15, as an operator may
        // write them.
        s_rig->writeSettings("servers=127.0.0.1:53822 " + addressOf(*s_stratum15).toUtf8() + "\n");
        s_started = s_rig->startForeground();
    }
    static void TearDownTestSuite()
    {
        s_rig.reset();
        s_stratum15.reset();
    }

    void SetUp() override { ASSERT_TRUE(s_started) << s_rig->log().constData(); }

    static int put(const QString& body)
    {
        return DaemonRig::request("PUT", "/api/config", body.toUtf8()).status;
    }

    static QStringList configuredServers()
    {
        QStringList servers;
        const QJsonArray list = DaemonRig::getJson("/api/config").value("servers").toArray();
        for (const QJsonValue& server : list)
            servers << server.toString();
        return servers;
    }

    // Both NTP ports answer with this stratum, asked a few times.
    static void expectServed(int stratum)
    {
        NtpPeer peer;
        for (quint16 port : {orb::NTP_PRIMARY_PORT, orb::NTP_ADDITIONAL_PORT}) {
            SCOPED_TRACE(port);
            for (int i = 0; i < 3; ++i) {
                const std::optional<NtpPacket> reply = peer.ask(port);
                ASSERT_TRUE(reply);
                EXPECT_EQ(reply->stratum, stratum);
            }
        }
    }

    // Whether port 123 comes to answer with another stratum within the time.
    static bool advertisesOtherThan(int stratum, int timeout_ms)
    {
        NtpPeer peer;
        return QTest::qWaitFor(
            [&] {
                const std::optional<NtpPacket> reply = peer.ask(orb::NTP_PRIMARY_PORT);
                return reply && reply->stratum != stratum;
            },
            timeout_ms);
    }

    static std::unique_ptr<FakeNtpServer> s_stratum15;
    static std::unique_ptr<DaemonRig> s_rig;
    static bool s_started;
};

std::unique_ptr<FakeNtpServer> UpstreamTrustTest::s_stratum15;
std::unique_ptr<DaemonRig> UpstreamTrustTest::s_rig;
bool UpstreamTrustTest::s_started = false;

TEST_F(UpstreamTrustTest, LeavesItsOwnServiceOutOfTheSettingsFileAndAStratum15ServerUnfollowed)
{
    EXPECT_EQ(configuredServers(), QStringList{addressOf(*s_stratum15)});
    EXPECT_EQ(s_rig->log().count("lists this host's own NTP service as a server; it is not "
                                 "followed: 127.0.0.1:53822"),
              1)
        << s_rig->log().constData();

    // Answered, so the daemon has its replies; never followed: following makes stratum 16.
    ASSERT_TRUE(QTest::qWaitFor([] { return s_stratum15->requestCount() >= 4; }, WAIT_MS));
    EXPECT_FALSE(advertisesOtherThan(NO_SOURCE_STRATUM, 5000));
    expectServed(NO_SOURCE_STRATUM);
    EXPECT_TRUE(s_rig->log().contains("is at stratum 15; following it would make ours 16"))
        << s_rig->log().constData();
    EXPECT_EQ(s_rig->log().count("is at stratum 15"), 1);
}

TEST_F(UpstreamTrustTest, RefusesItsOwnServiceByAddressAndDropsANameThatResolvesToIt)
{
    for (const char* own : {"127.0.0.1:53822", "127.0.0.2", "127.0.0.1:123"}) {
        SCOPED_TRACE(own);
        EXPECT_EQ(put(QStringLiteral(R"({"servers": ["%1"]})").arg(own)), 400);
    }
    EXPECT_EQ(configuredServers(), QStringList{addressOf(*s_stratum15)});

    const FakeNtpServer upstream(FakeNtpServer::honest(2));
    ASSERT_EQ(
        put(QStringLiteral(R"({"servers": ["localhost:53822", "%1"]})").arg(addressOf(upstream))),
        200);
    ASSERT_TRUE(QTest::qWaitFor(
        [] { return s_rig->log().contains("localhost:53822 is this host's own NTP service"); },
        WAIT_MS))
        << s_rig->log().constData();
    // The real upstream beside it is followed.
    ASSERT_TRUE(QTest::qWaitFor(
        [] {
            NtpPeer peer;
            const std::optional<NtpPacket> reply = peer.ask(orb::NTP_PRIMARY_PORT);
            return reply && reply->stratum == 3;
        },
        WAIT_MS));
    ASSERT_EQ(put(R"({"servers": ["localhost:53822"]})"), 200);
    ASSERT_TRUE(QTest::qWaitFor(
        [] { return s_rig->log().count("localhost:53822 is this host's own NTP service") == 2; },
        WAIT_MS));
    // Alone in the list, it is not followed: the stratum would climb from 10 on.
    EXPECT_FALSE(advertisesOtherThan(NO_SOURCE_STRATUM, 5000));
    EXPECT_EQ(s_rig->log().count("localhost:53822 is this host's own NTP service"), 2);
}

TEST_F(UpstreamTrustTest, StopsAskingAServerThatDeniesItAndSlowsDownForOneThatAsksForIt)
{
    const FakeNtpServer denying(FakeNtpServer::kissing("DENY"));
    ASSERT_EQ(put(QStringLiteral(R"({"servers": ["%1"]})").arg(addressOf(denying))), 200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return denying.requestCount() >= 1; }, WAIT_MS));
    // The daemon asks about once a second; it must not ask again at all.
    EXPECT_FALSE(QTest::qWaitFor([&] { return denying.requestCount() > 1; }, 5000));
    EXPECT_EQ(denying.requestCount(), 1);
    EXPECT_EQ(s_rig->log().count("refuses to serve us (kiss-o'-death DENY)"), 1)
        << s_rig->log().constData();
    EXPECT_TRUE(s_rig->log().contains(addressOf(denying).toUtf8() + " refuses to serve us"));

    // Asked to slow down each time: the waits grow 2, 4, 8 s, so four requests at most in 10 s
    // instead of ten.
    const FakeNtpServer limiting(FakeNtpServer::kissing("RATE"));
    ASSERT_EQ(put(QStringLiteral(R"({"servers": ["%1"]})").arg(addressOf(limiting))), 200);
    ASSERT_TRUE(QTest::qWaitFor([&] { return limiting.requestCount() >= 1; }, WAIT_MS));
    EXPECT_FALSE(QTest::qWaitFor([&] { return limiting.requestCount() > 4; }, 10000));
    EXPECT_GE(limiting.requestCount(), 2);
    EXPECT_LE(limiting.requestCount(), 4);
    EXPECT_TRUE(s_rig->log().contains("the next request follows in 4000 ms"))
        << s_rig->log().constData();
    expectServed(NO_SOURCE_STRATUM);
}

} // namespace
