// The real daemon's HTTP port against peers that hold more connections than it takes, or hang up
// mid-request, or hold every connection idle, trickling or reading their answers a few bytes at a
// time, from few or many addresses or from one IPv6 /64, and against requests framed two ways,
// folded or malformed in the head, the request line or the trailer, checked from outside: what it
// closes at once, what it lets go of once the peers go, whether the API answers a fresh peer
// meanwhile and the daemon stops afterwards, whether a request hidden in another's body reaches
// the configuration, whether a change is ever applied without its answer, and whether a change
// sent half-closed, with an absolute target or by common clients is applied and answered.

#include "close_wait_count.h"
#include "port_flood.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QProcess>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <iterator>
#include <memory>
#include <numeric>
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

// A connection on a small window and small segments, to the daemon over IPv4 from `source` or
// over IPv6 from `source` to ::1; invalid when it cannot be made within a second.
Descriptor connectSmallWindow(const char* source, bool ipv6)
{
    Descriptor socket(
        ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const int window = 1024;
    const int segment = 536;
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    ::setsockopt(socket.fd(), IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_storage from{};
    sockaddr_storage to{};
    socklen_t length = 0;
    if (ipv6) {
        auto* from6 = reinterpret_cast<sockaddr_in6*>(&from);
        auto* to6 = reinterpret_cast<sockaddr_in6*>(&to);
        from6->sin6_family = to6->sin6_family = AF_INET6;
        ::inet_pton(AF_INET6, source, &from6->sin6_addr);
        to6->sin6_addr = in6addr_loopback;
        to6->sin6_port = htons(HTTP_PORT);
        length = sizeof(sockaddr_in6);
    } else {
        *reinterpret_cast<sockaddr_in*>(&from) = orb::test::loopback(0, source);
        *reinterpret_cast<sockaddr_in*>(&to) = orb::test::loopback(HTTP_PORT);
        length = sizeof(sockaddr_in);
    }
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&from), length) != 0)
        return Descriptor();
    ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to), length);
    pollfd pfd{socket.fd(), POLLOUT, 0};
    if (::poll(&pfd, 1, 1000) != 1)
        return Descriptor();
    return socket;
}

// A peer that asks for the metrics page 200 times at once on a small window, as a slow reader.
Descriptor slowReader(const char* source, bool ipv6)
{
    Descriptor socket = connectSmallWindow(source, ipv6);
    QByteArray requests;
    for (int i = 0; i < 200; ++i)
        requests += "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    if (socket.isValid())
        ::send(socket.fd(), requests.constData(), static_cast<size_t>(requests.size()),
               MSG_NOSIGNAL | MSG_DONTWAIT);
    return socket;
}

// Adds fd00::<n>, n from 1, to the loopback interface of the test's own network namespace.
bool addIpv6Addresses(int count)
{
    for (int n = 1; n <= count; ++n) {
        const QString address = QStringLiteral("fd00::%1/64").arg(n, 0, 16);
        if (QProcess::execute(QStringLiteral("ip"),
                              {"-6", "addr", "add", address, "dev", "lo", "nodad"}) != 0)
            return false;
    }
    return true;
}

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
    ASSERT_TRUE(QTest::qWaitFor([] { return orb::test::heldCount(HTTP_PORT) == 0; }, SETTLE_MS));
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
    EXPECT_EQ(orb::test::heldCount(HTTP_PORT), CONNECTION_CAP);
    EXPECT_TRUE(m_rig.log().contains("its connection limit (200) is reached"));

    // The peers go: the daemon lets go of every one of them and answers again.
    flood.clear();
    EXPECT_TRUE(
        QTest::qWaitFor([] { return orb::test::statusCodeFrom("127.0.0.1") == 200; }, SETTLE_MS));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return orb::test::heldCount(HTTP_PORT) == 0 &&
                   m_daemon->openDescriptors() <= idle_descriptors;
        },
        SETTLE_MS))
        << orb::test::heldCount(HTTP_PORT) << " connections held, " << m_daemon->openDescriptors()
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
        ASSERT_TRUE(QTest::qWaitFor([] { return orb::test::heldCount(HTTP_PORT) == 0; }, 5000));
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
        EXPECT_TRUE(
            QTest::qWaitFor([] { return orb::test::heldCount(HTTP_PORT) == 0; }, SETTLE_MS));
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

TEST_F(HttpLimitsTest, RefusesAConfigurationChangeHiddenInTheRequestLineOrTheTrailer)
{
    const QByteArray change = offsetChange();
    const QByteArray length = "Content-Length: " + QByteArray::number(change.size()) + "\r\n";
    const QByteArray zero(1, '\0');
    const QByteArray put = "PUT /api/config HTTP/1.1\r\n";
    const QByteArray chunked = "Transfer-Encoding: chunked\r\n";
    const QByteArray chunk = QByteArray::number(change.size(), 16) + "\r\n" + change + "\r\n0\r\n";
    expectRefused({
        {"a zero byte in the method", "PUT" + zero + "X /api/config HTTP/1.1\r\n", length, change},
        {"a zero byte between two methods", "PUT" + zero + "GET /api/config HTTP/1.1\r\n", length,
         change},
        {"a lone carriage return in the target", "PUT /api/config\rX HTTP/1.1\r\n", length, change},
        {"the path in a fragment", "PUT http://127.0.0.1:10164#/api/config HTTP/1.1\r\n", length,
         change},
        {"a zero byte in a trailer", put, chunked, chunk + "X-Note: a" + zero + "b\r\n\r\n"},
        {"a trailer name that is not a token", put, chunked, chunk + "X-Note : a\r\n\r\n"},
        {"a lone carriage return in a trailer", put, chunked, chunk + "X-Note: a\rb\r\n\r\n"},
    });
}

TEST_F(HttpLimitsTest, NeverReadsAChangeBehindTheTrailerOfAChunkedBody)
{
    const std::string before = configurationText();
    const QByteArray zero(1, '\0');
    const QByteArray empty_put =
        "PUT /api/config HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n";
    const struct
    {
        const char* name;
        QByteArray request;
    } cases[] = {
        {"a zero byte as the trailer's last line", empty_put + zero + "\r\n" + hiddenPut()},
        {"a zero byte and a bare line feed", empty_put + zero + "\n" + hiddenPut()},
        {"a change after the empty line", empty_put + "\r\n" + hiddenPut()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawHttpConnection connection(HTTP_PORT);
        ASSERT_TRUE(connection.send(c.request));
        // The empty change is answered, the connection closed, and nothing after it read.
        const orb::test::HttpAnswer answer = connection.read();
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.header("Connection"), "close");
        EXPECT_TRUE(connection.waitForClose());
        EXPECT_EQ(connection.read(100).status, 0);
        EXPECT_EQ(configurationText(), before);
    }
}

TEST_F(HttpLimitsTest, AnswersAFreshPeerWhileSlowReadersHoldEveryConnection)
{
    constexpr int ADDRESSES_USED = 20;
    constexpr int PER_ADDRESS_USED = 10;
    constexpr auto PROBING = std::chrono::seconds(15);
    ASSERT_TRUE(addIpv6Addresses(ADDRESSES_USED));
    const struct
    {
        const char* name;
        bool ipv6;
    } cases[] = {
        {"20 IPv4 addresses", false},
        {"20 addresses of one IPv6 /64", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Descriptor> readers;
        for (int round = 0; round < PER_ADDRESS_USED; ++round) {
            for (int i = 1; i <= ADDRESSES_USED; ++i) {
                const QByteArray source = c.ipv6 ? "fd00::" + QByteArray::number(i, 16)
                                                 : "127.0.4." + QByteArray::number(i);
                readers.push_back(slowReader(source.constData(), c.ipv6));
            }
        }
        // About 600 bytes of each every 5 s.
        std::atomic<bool> done{false};
        std::thread reading([&] {
            while (!done) {
                for (const Descriptor& reader : readers) {
                    char bytes[600];
                    ::recv(reader.fd(), bytes, sizeof bytes, MSG_DONTWAIT);
                }
                for (int wait = 0; wait < 50 && !done; ++wait)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        // Held by the daemon once its first answers are on their way.
        QTest::qWait(500);
        const int held = orb::test::tcpStateCount(HTTP_PORT, "01");
        // A fresh peer asks every 100 ms on a connection of its own, each question refused when
        // no answer comes within 2 s.
        std::vector<qint64> answered_ms;
        int asked = 0;
        auto refused_since = std::chrono::steady_clock::time_point();
        auto longest_refusal = std::chrono::steady_clock::duration::zero();
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < PROBING) {
            const auto asked_at = std::chrono::steady_clock::now();
            ++asked;
            const int status = orb::test::statusCodeFrom("127.0.0.2", 2000);
            const auto now = std::chrono::steady_clock::now();
            if (status == 200) {
                answered_ms.push_back(
                    std::chrono::duration_cast<std::chrono::milliseconds>(now - asked_at).count());
                refused_since = {};
            } else {
                if (refused_since == std::chrono::steady_clock::time_point())
                    refused_since = asked_at;
                longest_refusal = std::max(longest_refusal, now - refused_since);
            }
            std::this_thread::sleep_until(asked_at + std::chrono::milliseconds(100));
        }
        done = true;
        reading.join();
        std::sort(answered_ms.begin(), answered_ms.end());
        const auto percentile = [&](int p) {
            return answered_ms.empty() ? -1 : answered_ms[answered_ms.size() * p / 100];
        };
        std::cout << c.name << ": " << answered_ms.size() << " of " << asked << " answered, p50 "
                  << percentile(50) << " ms, p99 " << percentile(99) << " ms, longest refusal "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(longest_refusal).count()
                  << " ms, " << held << " connections held at the start\n";
        EXPECT_GE(answered_ms.size() * 100, std::size_t(asked) * 80);
        EXPECT_LE(longest_refusal, std::chrono::seconds(3));
        readers.clear();
        EXPECT_TRUE(QTest::qWaitFor([] { return orb::test::tcpStateCount(HTTP_PORT, "01") == 0; },
                                    SETTLE_MS));
    }
    // The IPv4 readers were ended for their answers, the IPv6 ones held to one share.
    EXPECT_TRUE(m_rig.log().contains("its answer"));
    EXPECT_TRUE(m_rig.log().contains("closed a connection from fd00::"));
}

TEST_F(HttpLimitsTest, AppliesNoChangeWithoutAnsweringIt)
{
    constexpr int TRIALS = 500;
    // Every other place held by slow readers; each new peer ends a connection to get one.
    std::vector<Descriptor> holders;
    for (int i = 0; i < CONNECTION_CAP - 1; ++i) {
        const QByteArray source = "127.0.4." + QByteArray::number(1 + i % 20);
        holders.push_back(slowReader(source.constData(), false));
    }
    int unanswered = 0;
    int applied_unanswered = 0;
    for (int i = 0; i < TRIALS; ++i) {
        const int limit = 61100 + i;
        const QByteArray body = R"({"offset limit": )" + QByteArray::number(limit) + '}';
        const QByteArray request = "PUT /api/config HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                   QByteArray::number(body.size()) + "\r\n\r\n" + body;
        RawHttpConnection victim(HTTP_PORT, "127.0.5.1");
        // The last byte alone, and the new peer 0 to 1 ms after it.
        // Ended meanwhile by a new peer, it cannot send the rest: its change is not complete.
        ASSERT_TRUE(victim.send(request.chopped(1)));
        QTest::qWait(2);
        victim.send(request.right(1));
        std::this_thread::sleep_for(std::chrono::microseconds(i * 37 % 1000));
        const QByteArray source = "127.0.6." + QByteArray::number(1 + i % 250);
        holders.push_back(slowReader(source.constData(), false));
        if (victim.read(5000).status == 200)
            continue;
        ++unanswered;
        if (DaemonRig::getJson("/api/config").value("offset limit").toInt() == limit) {
            ++applied_unanswered;
            ADD_FAILURE() << "offset limit " << limit << " applied without an answer";
        }
    }
    std::cout << unanswered << " of " << TRIALS << " changes not answered, " << applied_unanswered
              << " of them applied\n";
}

TEST_F(HttpLimitsTest, AnswersCurlWgetAndPython)
{
    const QString url = QStringLiteral("http://127.0.0.1:%1").arg(HTTP_PORT);
    const QByteArray python = R"(
import http.client, json, sys
c = http.client.HTTPConnection("127.0.0.1", int(sys.argv[1]), timeout=5)
c.request("GET", "/api/status"); r = c.getresponse(); r.read(); assert r.status == 200
c.request("PUT", "/api/config", body=json.dumps({"offset limit": 61902}))
r = c.getresponse(); assert r.status == 200 and json.loads(r.read())["offset limit"] == 61902
c.request("PUT", "/api/config", body=iter([b'{"offset limit": ', b'61903}']),
          encode_chunked=True)
r = c.getresponse(); assert r.status == 200 and json.loads(r.read())["offset limit"] == 61903
print("python ok")
)";
    const struct
    {
        const char* name;
        QString program;
        QStringList arguments;
        QByteArray expected;
    } clients[] = {
        {"curl GET", "curl", {"-sS", "--max-time", "5", url + "/api/status"}, "{"},
        {"curl PUT",
         "curl",
         {"-sS", "--max-time", "5", "-X", "PUT", "--data", R"({"offset limit": 61900})",
          url + "/api/config"},
         "61900"},
        {"curl chunked PUT",
         "curl",
         {"-sS", "--max-time", "5", "-X", "PUT", "-H", "Transfer-Encoding: chunked", "--data",
          R"({"offset limit": 61901})", url + "/api/config"},
         "61901"},
        {"wget", "wget", {"-q", "-T", "5", "-t", "1", "-O", "-", url + "/metrics"}, "\n"},
        {"python",
         "python3",
         {"-c", QString::fromUtf8(python), QString::number(HTTP_PORT)},
         "python ok"},
    };
    for (const auto& c : clients) {
        SCOPED_TRACE(c.name);
        QProcess client;
        client.start(c.program, c.arguments);
        ASSERT_TRUE(client.waitForFinished(20000));
        const QByteArray output = client.readAllStandardOutput();
        EXPECT_EQ(client.exitCode(), 0) << client.readAllStandardError().constData();
        EXPECT_TRUE(output.contains(c.expected)) << output.left(200).constData();
    }
}

} // namespace
