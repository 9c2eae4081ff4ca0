#include "ntp_client.h"

#include "ntp/fake_client_clocks.h"
#include "ntp/fake_ntp_server.h"

#include <message_capture.h>

#include <gtest/gtest.h>

#include <QHostInfo>
#include <QSignalSpy>
#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

using orb::NtpClient;
using orb::NtpPacket;
using orb::TimePoint;
using orb::test::FakeClientClocks;
using orb::test::FakeNtpServer;
using orb::test::waitFor;

namespace {

constexpr qint64 MS = FakeClientClocks::MS;
constexpr TimePoint CLOCK_BASE = FakeClientClocks::BASE;

// The server's clock is 100 ms ahead of ours, the way out and back take equally long and the
// server holds the request for 1 ms; `response_ms` is the whole exchange as our steady clock
// sees it.
NtpPacket goodReply(FakeClientClocks& clocks, const NtpPacket& request, qint64 response_ms = 10,
                    quint8 stratum = 2)
{
    const TimePoint t1 = TimePoint::fromNtpTimeStamp(request.transmit, CLOCK_BASE);
    const qint64 one_way = (response_ms * MS - MS) / 2;
    const TimePoint t2 = t1 + std::chrono::nanoseconds(100 * MS + one_way);
    const TimePoint t3 = t2 + std::chrono::nanoseconds(MS);
    clocks.steady_ns += response_ms * MS;
    return FakeNtpServer::reply(request, t2, t3, stratum);
}

class NtpClientTest : public ::testing::Test
{
protected:
    void startClient(const NtpClient::Environment& environment)
    {
        client = std::make_unique<NtpClient>(server->address());
        client->setEnvironment(environment);
        QObject::connect(client.get(), &NtpClient::offsetReceived, client.get(),
                         [this](orb::nanoseconds offset, orb::NetAddressData, bool) {
                             offsets.push_back(offset.count());
                             offset_at_request.push_back(server->requestCount());
                         });
        QObject::connect(client.get(), &NtpClient::serverBecomeUnavailable, client.get(),
                         [this] { requests_when_lost = server->requestCount(); });
        available = std::make_unique<QSignalSpy>(client.get(), &NtpClient::serverBecomeAvailable);
        unavailable =
            std::make_unique<QSignalSpy>(client.get(), &NtpClient::serverBecomeUnavailable);
        ASSERT_TRUE(QMetaObject::invokeMethod(client.get(), "start"));
    }

    FakeClientClocks clocks;
    // Replaced by a case that must not see the requests of the case before.
    std::unique_ptr<FakeNtpServer> server =
        std::make_unique<FakeNtpServer>([](const NtpPacket&) { return QList<QByteArray>(); });
    std::unique_ptr<NtpClient> client;
    std::unique_ptr<QSignalSpy> available;
    std::unique_ptr<QSignalSpy> unavailable;
    std::vector<qint64> offsets;
    std::vector<int> offset_at_request;
    int requests_when_lost = -1;
};

TEST_F(NtpClientTest, AcceptedRepliesGiveOffsetDelayAndDispersionFromTheFourthOn)
{
    server->setAnswer([this](const NtpPacket& request) {
        return QList<QByteArray>{FakeNtpServer::bytes(goodReply(clocks, request))};
    });
    startClient(clocks.environment(10000));
    ASSERT_TRUE(waitFor([this] { return offsets.size() >= 3; }));

    EXPECT_EQ(offset_at_request.front(), 4); // the first three only fill the response-time memory
    for (qint64 offset : offsets) {
        EXPECT_EQ(offset, -100 * MS);
    }
    EXPECT_EQ(available->count(), 1);
    EXPECT_EQ(available->at(0).at(0).value<orb::NetAddressData>(), server->address());
    EXPECT_TRUE(client->isServerAvailable());
    EXPECT_EQ(client->serverStratum(), 2);
    EXPECT_DOUBLE_EQ(client->delay(), 0.009);
    // 10 ms passed here between two replies, 1 ms on the server: 9 ms disagree.
    EXPECT_DOUBLE_EQ(client->dispersion(), 0.009);
    EXPECT_EQ(client->peerAddress(), QHostAddress("127.0.0.1"));
}

TEST_F(NtpClientTest, RejectsInvalidRepliesAndCountsThemAsMisses)
{
    struct Case
    {
        const char* name;
        std::function<void(NtpPacket&)> spoil;
        int size;
    } const cases[] = {
        {"leap indicator 3", [](NtpPacket& p) { p.setLiFieldValue(3); }, 48},
        {"kiss-o'-death", [](NtpPacket& p) { p.stratum = 0; }, 48},
        {"stratum 16", [](NtpPacket& p) { p.stratum = 16; }, 48},
        {"version 2", [](NtpPacket& p) { p.setVnFieldValue(2); }, 48},
        {"client mode", [](NtpPacket& p) { p.setModeFieldValue(3); }, 48},
        {"origin mismatch", [](NtpPacket& p) { p.origin = orb::NtpTimeStamp(1, 2); }, 48},
        {"too short", [](NtpPacket&) {}, 47},
        {"negative delay",
         [](NtpPacket& p) {
             p.transmit =
                 (TimePoint::fromNtpTimeStamp(p.transmit, CLOCK_BASE) + std::chrono::seconds(1))
                     .toNtpTimeStamp();
         },
         48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        offsets.clear();
        offset_at_request.clear();
        // A server of its own: the client of the case before may have sent one more request
        // (after a new look-up of the host) that would otherwise count as this case's first.
        server = std::make_unique<FakeNtpServer>([&c, this](const NtpPacket& request) {
            NtpPacket reply = goodReply(clocks, request);
            if (server->requestCount() <= 4) {
                return QList<QByteArray>{FakeNtpServer::bytes(reply)};
            }
            c.spoil(reply);
            return QList<QByteArray>{FakeNtpServer::bytes(reply, c.size)};
        });
        startClient(clocks.environment(10000));
        // The server keeps answering, but with nothing usable: five such replies in a row lose it.
        ASSERT_TRUE(waitFor([this] { return unavailable->count() == 1; }));
        EXPECT_EQ(requests_when_lost, 4 + 5);
        EXPECT_EQ(offsets.size(), 1u); // only the fourth, valid, reply
        EXPECT_FALSE(client->isServerAvailable());
        client.reset();
    }
}

TEST_F(NtpClientTest, AcceptsANegativeDelayWithinTenClockGranularitiesAsZero)
{
    server->setAnswer([this](const NtpPacket& request) {
        NtpPacket reply = goodReply(clocks, request);
        // The server's hold time is 1 ns longer than the whole exchange.
        const TimePoint t2 = TimePoint::fromNtpTimeStamp(reply.receive, CLOCK_BASE);
        reply.transmit = (t2 + std::chrono::nanoseconds(10 * MS + 1)).toNtpTimeStamp();
        return QList<QByteArray>{FakeNtpServer::bytes(reply)};
    });
    startClient(clocks.environment(10000));
    ASSERT_TRUE(waitFor([this] { return available->count() == 1; }));
    EXPECT_EQ(client->delay(), 0.0);
}

TEST_F(NtpClientTest, DropsASecondReplyToTheSameRequest)
{
    server->setAnswer([this](const NtpPacket& request) {
        const QByteArray reply = FakeNtpServer::bytes(goodReply(clocks, request));
        if (server->requestCount() <= 8) {
            return QList<QByteArray>{reply, reply};
        }
        if (server->requestCount() == 9) {
            return QList<QByteArray>{reply};
        }
        return QList<QByteArray>();
    });
    startClient(clocks.environment(10000));
    // The tenth request follows the ninth reply, after every copy of the earlier ones.
    ASSERT_TRUE(waitFor([this] { return server->requestCount() >= 10; }));
    EXPECT_EQ(offsets.size(), 9u - 3u);
}

TEST_F(NtpClientTest, IgnoresRepliesFromAnotherPort)
{
    QUdpSocket forger;
    ASSERT_TRUE(forger.bind(QHostAddress(QHostAddress::LocalHost), 0));
    server->sendFrom(&forger);
    server->setAnswer([this](const NtpPacket& request) {
        return QList<QByteArray>{FakeNtpServer::bytes(goodReply(clocks, request))};
    });
    startClient(clocks.environment(20));
    ASSERT_TRUE(waitFor([this] { return server->requestCount() >= 4; }));
    EXPECT_EQ(available->count(), 0);
    EXPECT_TRUE(offsets.empty());
}

TEST_F(NtpClientTest, ResponseTimeFilterDropsAbnormallySlowReplies)
{
    struct Case
    {
        const char* name;
        std::vector<qint64> response_ms;
        std::vector<int> offsets_at; // requests whose replies gave an offset
    } const cases[] = {
        {"four times the mean", {10, 10, 10, 10, 40, 10}, {4, 6}},
        {"20 ms always passes", {1, 1, 1, 1, 20}, {4, 5}},
        {"160 percent passes", {10, 10, 10, 26}, {4}},
        {"210 percent above 25 ms", {10, 10, 10, 31}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        offsets.clear();
        offset_at_request.clear();
        const int base = server->requestCount();
        const std::vector<qint64> times = c.response_ms;
        server->setAnswer([this, base, times](const NtpPacket& request) {
            const size_t index = static_cast<size_t>(server->requestCount() - base - 1);
            if (index >= times.size()) {
                return QList<QByteArray>();
            }
            return QList<QByteArray>{
                FakeNtpServer::bytes(goodReply(clocks, request, times[index]))};
        });
        startClient(clocks.environment(10000));
        ASSERT_TRUE(waitFor([&] { return server->requestCount() - base > int(times.size()); }));
        std::vector<int> at;
        for (int request : offset_at_request) {
            at.push_back(request - base);
        }
        EXPECT_EQ(at, c.offsets_at);
        client.reset();
    }
}

TEST_F(NtpClientTest, FiveMissesInARowLoseAnAvailableServerUntilItAnswersAgain)
{
    bool answering = true;
    server->setAnswer([this, &answering](const NtpPacket& request) {
        if (!answering) {
            return QList<QByteArray>();
        }
        answering = false;
        return QList<QByteArray>{FakeNtpServer::bytes(goodReply(clocks, request))};
    });
    startClient(clocks.environment(20));
    ASSERT_TRUE(waitFor([this] { return unavailable->count() == 1; }));
    EXPECT_EQ(requests_when_lost, 1 + 5);
    EXPECT_EQ(available->count(), 1);
    EXPECT_FALSE(unavailable->at(0).at(1).toBool());

    answering = true;
    ASSERT_TRUE(waitFor([this] { return available->count() == 2; }));
    EXPECT_TRUE(client->isServerAvailable());
}

TEST_F(NtpClientTest, ASilentServerIsNeverReportedLost)
{
    startClient(clocks.environment(20));
    ASSERT_TRUE(waitFor([this] { return server->requestCount() >= 8; }));
    EXPECT_EQ(available->count(), 0);
    EXPECT_EQ(unavailable->count(), 0);
}

TEST_F(NtpClientTest, IgnoresAServerThatNamesUsAsItsReferenceOnlyWhenOurAddressIsLower)
{
    struct Case
    {
        const char* name;
        const char* own_address;
        quint32 reference;
        bool accepted;
    } const cases[] = {
        {"we are its reference, lower address", "10.0.0.1", 0x0a000001, false},
        {"someone else is its reference", "10.0.0.2", 0x0a000001, true},
        {"we are its reference, higher address", "200.0.0.1", 0xc8000001, true},
        {"loopback reference", "127.0.0.1", 0x7f000001, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const quint32 reference = c.reference;
        server->setAnswer([this, reference](const NtpPacket& request) {
            NtpPacket reply = goodReply(clocks, request);
            reply.identifier.setIPv4address(reference);
            return QList<QByteArray>{FakeNtpServer::bytes(reply)};
        });
        NtpClient::Environment environment = clocks.environment(20);
        const QString own = c.own_address;
        environment.host_addresses = [own] { return QList<QHostAddress>{QHostAddress(own)}; };
        const int base = server->requestCount();
        startClient(environment);
        ASSERT_TRUE(waitFor([&] { return server->requestCount() - base >= 3; }));
        EXPECT_EQ(client->isServerAvailable(), c.accepted);
        client.reset();
    }
}

} // namespace

namespace {

TEST_F(NtpClientTest, PutsOffTheLookUpWhileNoThreadMayStartAndSaysSoOnce)
{
    orb::test::MessageCapture messages;
    std::atomic<int> asked{0};
    std::atomic<bool> may_start{false};
    NtpClient::Environment environment = clocks.environment(20);
    environment.resolve_retry_interval = std::chrono::milliseconds(10);
    environment.may_start_thread = [&] {
        ++asked;
        return may_start.load();
    };
    startClient(environment);
    // Asked again and again, and never looked up: no request can go out without an address.
    ASSERT_TRUE(waitFor([&] { return asked >= 4; }));
    EXPECT_EQ(server->requestCount(), 0);
    EXPECT_EQ(messages.count(QtWarningMsg, "Look-up of NTP server"), 1);

    may_start = true;
    EXPECT_TRUE(waitFor([this] { return server->requestCount() >= 2; }));
    EXPECT_EQ(messages.count(QtWarningMsg, "Look-up of NTP server"), 1);
}

// A resolver that finds the host only while told to, answering in the next turn of the loop as
// a real look-up would.
struct FakeResolver
{
    NtpClient::Environment::LookUp lookUp()
    {
        return [this](const QString&, QObject* receiver, const char* member) {
            ++lookups;
            QHostInfo info;
            if (resolving) {
                info.setAddresses({QHostAddress(QHostAddress::LocalHost)});
            } else {
                info.setError(QHostInfo::HostNotFound);
                info.setErrorString(QStringLiteral("Host not found"));
            }
            // SLOT() gives a code character, the name and the arguments.
            QByteArray slot(member + 1);
            slot.truncate(slot.indexOf('('));
            QTimer::singleShot(0, receiver, [receiver, slot, info] {
                QMetaObject::invokeMethod(receiver, slot.constData(), Q_ARG(QHostInfo, info));
            });
            return -1;
        };
    }

    std::atomic<int> lookups{0};
    std::atomic<bool> resolving{false};
};

TEST_F(NtpClientTest, SaysOnceThatItsHostDoesNotResolveAndOnceThatItDoesAgain)
{
    orb::test::MessageCapture messages;
    const auto failed = [&] { return messages.count(QtWarningMsg, "Unable to resolve hostname"); };
    const auto resolved = [&] { return messages.count(QtInfoMsg, "resolved to 127.0.0.1 again"); };
    std::atomic<bool> answering{true};
    server->setAnswer([this, &answering](const NtpPacket& request) {
        if (!answering) {
            return QList<QByteArray>();
        }
        return QList<QByteArray>{FakeNtpServer::bytes(goodReply(clocks, request))};
    });
    FakeResolver resolver;
    NtpClient::Environment environment = clocks.environment(20);
    environment.lookup_host = resolver.lookUp();
    startClient(environment);

    // Tried again and again, said once.
    ASSERT_TRUE(waitFor([&] { return resolver.lookups >= 20; }));
    EXPECT_EQ(failed(), 1);
    EXPECT_EQ(resolved(), 0);
    EXPECT_EQ(server->requestCount(), 0);

    resolver.resolving = true;
    ASSERT_TRUE(waitFor([this] { return available->count() == 1; }));
    EXPECT_EQ(resolved(), 1);
    EXPECT_EQ(failed(), 1);

    // Lost, looked up again in vain: a new failure, said once more.
    resolver.resolving = false;
    answering = false;
    ASSERT_TRUE(waitFor([this] { return unavailable->count() == 1; }));
    const int lookups = resolver.lookups;
    ASSERT_TRUE(waitFor([&] { return resolver.lookups >= lookups + 20; }));
    EXPECT_EQ(failed(), 2);
    EXPECT_EQ(resolved(), 1);
}

} // namespace
