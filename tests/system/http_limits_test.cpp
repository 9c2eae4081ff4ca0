// The real daemon's HTTP port against peers that hold more connections than it takes, or hang up
// mid-request, or hold every connection idle or trickling, from few or many addresses, and against
// requests framed two ways, folded or malformed, checked from outside: what it closes at once,
// what it lets go of once the peers go, whether the API answers a fresh peer meanwhile and the
// daemon stops afterwards, whether a request hidden in another's body reaches the configuration,
// and whether a change sent half-closed or with an absolute target is applied and answered.

#include "close_wait_count.h"
#include "port_flood.h"

#include <gtest/gtest.h>

#include <QJsonDocument>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using orb::test::closeWaitCount;
using orb::test::DaemonRig;
using orb::test::Descriptor;
using orb::test::HTTP_PORT;
using orb::test::ProcessFigures;
using orb::test::RawHttpConnection;

constexpr int ADDRESSES = 58;
constexpr int EACH = 5;
constexpr int CONNECTION_CAP = 200;
constexpr int SETTLE_MS = 20000;

class HttpLimitsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        orb::test::raiseOwnDescriptorLimit();
        ASSERT_TRUE(m_rig.startForeground()) << m_rig.log().constData();
        m_daemon = std::make_unique<ProcessFigures>(m_rig.foregroundPid());
    }
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "the log's end:\n" << m_rig.log().right(3000).constData() << '\n';
    }

    // A request that would carry a change of the offset limit to 61000 past a reader that
    // frames it another way than the library does.
    struct HiddenChange
    {
        const char* name;
        QByteArray request_line;
        QByteArray headers;
        QByteArray body;
    };
    static QByteArray offsetChange() { return R"({"offset limit": 61000})"; }
    static QByteArray chunkedChange()
    {
        return QByteArray::number(offsetChange().size(), 16) + "\r\n" + offsetChange() +
               "\r\n0\r\n\r\n";
    }
    // The change as a whole request of its own, to ride behind another.
    static QByteArray hiddenPut()
    {
        return "PUT /api/config HTTP/1.1\r\nHost: x\r\nContent-Length: " +
               QByteArray::number(offsetChange().size()) + "\r\n\r\n" + offsetChange();
    }
    static std::string configurationText()
    {
        return QJsonDocument(DaemonRig::getJson("/api/config")).toJson().toStdString();
    }
    // Each is refused at once with 400, its connection closed, and nothing applied or saved.
    void expectRefused(const std::vector<HiddenChange>& cases)
    {
        const std::string before = configurationText();
        ASSERT_NE(before, "{\n}\n");
        ASSERT_EQ(before.find("61000"), std::string::npos);
        for (const HiddenChange& c : cases) {
            SCOPED_TRACE(c.name);
            RawHttpConnection connection(HTTP_PORT);
            ASSERT_TRUE(connection.send(c.request_line +
                                        "Host: x\r\nContent-Type: application/json\r\n" +
                                        c.headers + "\r\n" + c.body));
            // At once: well before the read time-out.
            EXPECT_EQ(connection.read(5000).status, 400);
            EXPECT_TRUE(connection.waitForClose());
            EXPECT_EQ(connection.read(100).status, 0);
            EXPECT_EQ(configurationText(), before);
        }
        // Nor was it saved (the daemon writes its settings at start on its own time).
        EXPECT_FALSE(DaemonRig::readFile(m_rig.settingsPath()).contains("61000"));
        EXPECT_EQ(m_rig.log().count("answered 400"), int(cases.size()));
    }

    DaemonRig m_rig;
    std::unique_ptr<ProcessFigures> m_daemon;
};

TEST_F(HttpLimitsTest, LetsGoOfConnectionsOverTheCapFromManyAddressesAndStillStops)
{
    // What the daemon holds when no peer is there (a connection of the start's probe may still
    // be on its way out).
    ASSERT_TRUE(QTest::qWaitFor([] { return closeWaitCount(HTTP_PORT, false) == 0; }, SETTLE_MS));
    const int idle_descriptors = m_daemon->openDescriptors();

    std::vector<Descriptor> flood;
    for (int round = 0; round < EACH; ++round) {
        for (int i = 1; i <= ADDRESSES; ++i) {
            const QByteArray source = "127.0.1." + QByteArray::number(i);
            flood.push_back(orb::test::connectTcp(HTTP_PORT, source.constData()));
            ASSERT_TRUE(flood.back().isValid());
        }
    }
    // The daemon takes them all and closes at once those over its cap.
    constexpr int OVER = ADDRESSES * EACH - CONNECTION_CAP;
    EXPECT_TRUE(QTest::qWaitFor(
        [] {
            return orb::test::tcpFloodTaken(HTTP_PORT) && closeWaitCount(HTTP_PORT, true) >= OVER;
        },
        SETTLE_MS))
        << closeWaitCount(HTTP_PORT, true);
    EXPECT_EQ(closeWaitCount(HTTP_PORT, true), OVER);
    EXPECT_GE(m_daemon->openDescriptors(), idle_descriptors + CONNECTION_CAP);
    EXPECT_TRUE(m_rig.log().contains("its connection limit (200) is reached"));

    // The peers go: the daemon lets go of every one of them and answers again.
    flood.clear();
    EXPECT_TRUE(
        QTest::qWaitFor([] { return orb::test::statusCodeFrom("127.0.0.1") == 200; }, SETTLE_MS));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return closeWaitCount(HTTP_PORT, false) == 0 &&
                   m_daemon->openDescriptors() <= idle_descriptors;
        },
        SETTLE_MS))
        << closeWaitCount(HTTP_PORT, false) << " in CLOSE-WAIT, " << m_daemon->openDescriptors()
        << " descriptors against " << idle_descriptors << " idle";

    // And it stops in order on SIGTERM.
    ASSERT_EQ(::kill(m_rig.foregroundPid(), SIGTERM), 0);
    int exit_code = -1;
    QProcess::ExitStatus status = QProcess::CrashExit;
    ASSERT_TRUE(m_rig.waitForForegroundEnd(&exit_code, &status));
    EXPECT_EQ(status, QProcess::NormalExit);
    EXPECT_TRUE(m_rig.endedCleanly(W_EXITCODE(exit_code, 0))) << exit_code;
}

TEST_F(HttpLimitsTest, LetsGoAtOnceOfPeersThatHangUpMidRequest)
{
    constexpr int ROUNDS = 3;
    // As many as the cap: held until the read time-out, they would shut everyone else out.
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(round);
        // The rig's own requests are let go of first, so that the flood alone can meet the cap.
        ASSERT_TRUE(QTest::qWaitFor([] { return closeWaitCount(HTTP_PORT) == 0; }, 5000));
        for (int i = 1; i <= CONNECTION_CAP; ++i) {
            const QByteArray source = "127.0.2." + QByteArray::number(i);
            RawHttpConnection connection(HTTP_PORT, source.constData());
            ASSERT_TRUE(connection.send("G"));
        }
        // Well within the read time-out of 10 s, also on a loaded machine.
        EXPECT_TRUE(QTest::qWaitFor([] { return closeWaitCount(HTTP_PORT) == 0; }, 5000))
            << closeWaitCount(HTTP_PORT) << " in CLOSE-WAIT";
        EXPECT_EQ(orb::test::statusCodeFrom("127.0.0.1"), 200);
    }
    // The daemon saw the hang-ups (the log's rate limit keeps the first few lines), and no
    // connection met the cap.
    EXPECT_TRUE(m_rig.log().contains("closed by remote side with incomplete request"));
    EXPECT_FALSE(m_rig.log().contains("its connection limit"));
}

TEST_F(HttpLimitsTest, RefusesAConfigurationChangeFramedTwoWaysOrFolded)
{
    const QByteArray change = offsetChange();
    const QByteArray chunked_change = chunkedChange();
    const QByteArray smuggled = hiddenPut();
    const QByteArray smuggled_length = QByteArray::number(smuggled.size());
    // Enough header lines after a fold that the HTTP library moves its read buffer on.
    QByteArray filler;
    for (int i = 0; i < 170; ++i)
        filler += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray(85, 'a') + "\r\n";
    const QByteArray put = "PUT /api/config HTTP/1.1\r\n";
    // A harmless request, as whatever checks requests in front of the daemon sees it.
    const QByteArray get = "GET /api/status HTTP/1.1\r\n";
    expectRefused({
        {"an empty object, then a whole PUT within a second length", put,
         "Content-Length: 2\r\nContent-Length: " + QByteArray::number(2 + smuggled.size()) + "\r\n",
         "{}" + smuggled},
        {"two lengths, the change within the second", put,
         "Content-Length: 2\r\nContent-Length: " + QByteArray::number(change.size()) + "\r\n",
         change},
        {"a length, then chunked", put, "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n",
         chunked_change},
        {"chunked, then a length", put, "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n",
         chunked_change},
        {"a whole PUT behind a length folded with a blank", get,
         "Content-Length: 0\r\n " + smuggled_length + "\r\n", smuggled},
        {"a whole PUT behind a length folded with a tab", get,
         "Content-Length: 0\r\n\t" + smuggled_length + "\r\n", smuggled},
        {"a whole PUT behind a length folded into a list", get,
         "Content-Length: 0\r\n ," + smuggled_length + "\r\n", smuggled},
        {"a whole PUT behind a folded length and many headers", get,
         "Content-Length: 0\r\n " + smuggled_length + "\r\n" + filler, smuggled},
    });
}

TEST_F(HttpLimitsTest, RefusesAConfigurationChangeHiddenBehindAMalformedHead)
{
    const QByteArray smuggled = hiddenPut();
    const QByteArray length = QByteArray::number(smuggled.size());
    // A harmless request, as whatever checks requests in front of the daemon sees it.
    const QByteArray get = "GET /api/status HTTP/1.1\r\n";
    const QByteArray put = "PUT /api/config HTTP/1.1\r\n";
    expectRefused({
        {"a blank before the colon", get, "Content-Length : " + length + "\r\n", smuggled},
        {"a tab before the colon", get, "Content-Length\t: " + length + "\r\n", smuggled},
        {"a vertical tab leading the name", get, "\vContent-Length: " + length + "\r\n", smuggled},
        {"a form feed leading the name", get, "\fContent-Length: " + length + "\r\n", smuggled},
        {"a zero byte in the length", get,
         "Content-Length: 0" + QByteArray(1, '\0') + ' ' + length + "\r\n", smuggled},
        {"a length behind a lone carriage return", get,
         "X-Note: a\rContent-Length: " + length + "\r\n", smuggled},
        {"chunked with a trailing blank", put, "Transfer-Encoding: chunked \r\n", chunkedChange()},
    });
}

TEST_F(HttpLimitsTest, AppliesAndAnswersAChangeSentHalfClosedOrWithAnAbsoluteTarget)
{
    struct Case
    {
        const char* name;
        QByteArray target;
        bool half_close;
        int offset_limit;
    };
    const Case cases[] = {
        {"half-closed after the request", "/api/config", true, 61001},
        {"absolute target", "http://127.0.0.1:10164/api/config", false, 61002},
        {"absolute target naming the host by name, half-closed", "HTTP://localhost/api/config",
         true, 61003},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray body = R"({"offset limit": )" + QByteArray::number(c.offset_limit) + '}';
        RawHttpConnection connection(HTTP_PORT);
        ASSERT_TRUE(connection.send("PUT " + c.target +
                                    " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                                    "Content-Length: " +
                                    QByteArray::number(body.size()) + "\r\n\r\n" + body));
        if (c.half_close) {
            ASSERT_TRUE(connection.shutdownWrite());
        }
        const orb::test::HttpAnswer answer = connection.read();
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(QJsonDocument::fromJson(answer.body).object().value("offset limit").toInt(),
                  c.offset_limit);
        EXPECT_EQ(DaemonRig::getJson("/api/config").value("offset limit").toInt(), c.offset_limit);
    }
}

TEST_F(HttpLimitsTest, AnswersAFreshPeerWhileOthersHoldEveryConnectionIdleOrTrickling)
{
    constexpr int PER_ADDRESS = 16;
    struct Case
    {
        const char* name;
        int addresses;
        int each;
        bool trickle;
    };
    const Case cases[] = {
        {"200 idle from 2 addresses", 2, 100, false},
        {"200 trickling from 200 addresses", 200, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Descriptor> holders;
        for (int round = 0; round < c.each; ++round) {
            for (int i = 0; i < c.addresses; ++i) {
                const QByteArray source = "127.0.3." + QByteArray::number(1 + i);
                holders.push_back(orb::test::connectTcp(HTTP_PORT, source.constData()));
                ASSERT_TRUE(holders.back().isValid());
            }
        }
        std::atomic<bool> done{false};
        std::thread trickler;
        if (c.trickle) {
            // One byte of a request from each, every second.
            trickler = std::thread([&] {
                const QByteArray request = "GET /api/status HTTP/1.1\r\nHost: x\r\nX-Slow: ";
                for (int i = 0; !done; ++i) {
                    for (const Descriptor& holder : holders)
                        ::send(holder.fd(), request.constData() + i % request.size(), 1,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
                    for (int wait = 0; wait < 10 && !done; ++wait)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
        }
        // What the daemon holds of them, as the kernel shows it: each address's share, up to the
        // cap of all. Seen well before the read time-out (10 s) lets go of idle ones.
        const int held = std::min(CONNECTION_CAP, c.addresses * std::min(c.each, PER_ADDRESS));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                return orb::test::tcpFloodTaken(HTTP_PORT) &&
                       orb::test::tcpStateCount(HTTP_PORT, "01") == held;
            },
            5000))
            << orb::test::tcpStateCount(HTTP_PORT, "01") << " held";

        // A fresh peer asks, on a connection of its own each time, and is answered long before
        // the holders' read time-out (10 s) could make room.
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            const auto asked = std::chrono::steady_clock::now();
            const int status = orb::test::statusCodeFrom("127.0.0.1", 5000);
            EXPECT_EQ(status, 200);
            std::cout << c.name << ": GET /api/status answered " << status << " after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - asked)
                             .count()
                      << " ms with " << orb::test::tcpStateCount(HTTP_PORT, "01")
                      << " connections held\n";
        }
        done = true;
        if (trickler.joinable())
            trickler.join();
        holders.clear();
        EXPECT_TRUE(QTest::qWaitFor([] { return orb::test::tcpStateCount(HTTP_PORT, "01") == 0; },
                                    SETTLE_MS));
    }
    EXPECT_TRUE(m_rig.log().contains("its connection limit per address (16) is reached"));
    EXPECT_TRUE(m_rig.log().contains("that waited longest for a request"));
}

TEST_F(HttpLimitsTest, QuotesAServerNameWithFormatCharactersEscapedInTheLog)
{
    // A right-to-left override would turn the rest of the line around on a terminal.
    const QByteArray body = "{\"servers\": [\"ntp\\u202eexample.invalid\"]}";
    RawHttpConnection connection(HTTP_PORT);
    ASSERT_TRUE(connection.send("PUT /api/config HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                QByteArray::number(body.size()) + "\r\n\r\n" + body));
    EXPECT_NE(connection.read().status, 0);
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_rig.log().contains("ntp\\u202eexample"); }, 5000))
        << m_rig.log().right(2000).constData();
    EXPECT_FALSE(m_rig.log().contains("\xe2\x80\xae"));
}

} // namespace
