#include "ntp_client.h"

#include "ntp/fake_client_clocks.h"
#include "ntp/fake_ntp_server.h"

#include <message_capture.h>

#include <gtest/gtest.h>

#include <orb_types/protocol.h>

#include <QElapsedTimer>
#include <QFile>
#include <QHostInfo>
#include <QNetworkInterface>
#include <QProcess>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>
#include <QtEndian>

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

// The server's clock is `ahead_ms` (100 ms unless told otherwise) ahead of ours, the way out and
// back take equally long and the server holds the request for 1 ms; `response_ms` is the whole
// exchange as our steady clock sees it.
NtpPacket goodReply(FakeClientClocks& clocks, const NtpPacket& request, qint64 response_ms = 10,
                    quint8 stratum = 2, qint64 ahead_ms = 100)
{
    const TimePoint t1 = TimePoint::fromNtpTimeStamp(request.transmit, CLOCK_BASE);
    const qint64 one_way = (response_ms * MS - MS) / 2;
    const TimePoint t2 = t1 + std::chrono::nanoseconds(ahead_ms * MS + one_way);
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
    const auto rawDelay = [](NtpPacket& p, quint32 raw) { p.delay = qint32(qToBigEndian(raw)); };
    struct Case
    {
        const char* name;
        std::function<void(NtpPacket&)> spoil;
        int size;
        const char* reason; // in the "Invalid reply" message; none for a reply dropped quietly
    } const cases[] = {
        {"leap indicator 3", [](NtpPacket& p) { p.setLiFieldValue(3); }, 48, nullptr},
        {"kiss-o'-death with an unknown code",
         [](NtpPacket& p) {
             p.stratum = 0;
             p.identifier.setStringData("ABCD");
         },
         48, "Kiss-o'-death with an unknown code (ABCD)."},
        {"stratum 16", [](NtpPacket& p) { p.stratum = 16; }, 48, "Stratum (16) is more then 15."},
        {"version 2", [](NtpPacket& p) { p.setVnFieldValue(2); }, 48, "Unsupported NTP version"},
        {"client mode", [](NtpPacket& p) { p.setModeFieldValue(3); }, 48, "Incorrect mode (3)"},
        {"origin mismatch", [](NtpPacket& p) { p.origin = orb::NtpTimeStamp(1, 2); }, 48,
         "Origin timestamp"},
        {"too short", [](NtpPacket&) {}, 47, "Invalid reply's size (47 bytes"},
        {"negative delay",
         [](NtpPacket& p) {
             p.transmit =
                 (TimePoint::fromNtpTimeStamp(p.transmit, CLOCK_BASE) + std::chrono::seconds(1))
                     .toNtpTimeStamp();
         },
         48, "is less than zero"},
        {"root delay 0xFFFFFFFF", [&](NtpPacket& p) { rawDelay(p, 0xFFFFFFFFu); }, 48,
         "Root distance"},
        {"root delay 0x80000000", [&](NtpPacket& p) { rawDelay(p, 0x80000000u); }, 48,
         "Root distance"},
        {"root dispersion 0xFFFFFFFF", [](NtpPacket& p) { p.dispersion = 0xFFFFFFFFu; }, 48,
         "Root distance"},
        {"root delay / 2 + root dispersion of 16 s",
         [](NtpPacket& p) {
             p.setRootDelay(2.0);
             p.setRootDispersion(15.0);
         },
         48, "Root distance"},
        {"reference time a day after the transmit time",
         [](NtpPacket& p) {
             p.reference =
                 (TimePoint::fromNtpTimeStamp(p.transmit, CLOCK_BASE) + std::chrono::hours(24))
                     .toNtpTimeStamp();
         },
         48, "is later than transmit timestamp"},
        {"receive timestamp 0", [](NtpPacket& p) { p.receive = orb::NtpTimeStamp(); }, 48,
         "Receive timestamp is 0."},
        {"receive, transmit and reference timestamps 0",
         [](NtpPacket& p) { p.receive = p.transmit = p.reference = orb::NtpTimeStamp(); }, 48,
         "Transmit timestamp is 0."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orb::test::MessageCapture messages;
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
        if (c.reason) {
            EXPECT_TRUE(messages.contains(QtDebugMsg, c.reason));
            EXPECT_TRUE(messages.contains(QtDebugMsg, "Invalid reply will be ignored."));
        }
        client.reset();
    }
}

TEST_F(NtpClientTest, AcceptsARootDistanceJustBelowSixteenSeconds)
{
    server->setAnswer([this](const NtpPacket& request) {
        NtpPacket reply = goodReply(clocks, request);
        reply.setRootDelay(2.0);
        reply.setRootDispersion(14.99);
        return QList<QByteArray>{FakeNtpServer::bytes(reply)};
    });
    startClient(clocks.environment(10000));
    ASSERT_TRUE(waitFor([this] { return available->count() == 1; }));
    EXPECT_NEAR(client->rootDispersion() - client->dispersion(), 14.99, 0.0001);
}

// The request leaves at once, but the sending thread gets the processor back only 5 ms later;
// the server, honest, holds the request 1 ms and its reply is back 1.1 ms after the request left.
TEST_F(NtpClientTest, TimesAReplyFromTheMomentOfT1NotFromTheEndOfTheSend)
{
    constexpr qint64 US = MS / 1000;
    struct Case
    {
        const char* name;
        qint64 kernel_age_ns; // how long ago the reply arrived by the kernel's stamp; -1: none
        qint64 delay_ns;
    } const cases[] = {
        // Read 5.2 ms after T1: an arrival time late by the preemption, but never before T1.
        {"read time", -1, 4200 * US},
        {"kernel arrival time", 4100 * US, 100 * US},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        offsets.clear();
        server = std::make_unique<FakeNtpServer>([this](const NtpPacket& request) {
            const TimePoint t1 = TimePoint::fromNtpTimeStamp(request.transmit, CLOCK_BASE);
            const TimePoint t2 = t1 + std::chrono::nanoseconds(100 * MS + 50 * US);
            const TimePoint t3 = t2 + std::chrono::nanoseconds(MS);
            clocks.steady_ns += 200 * US;
            return QList<QByteArray>{FakeNtpServer::bytes(FakeNtpServer::reply(request, t2, t3))};
        });
        NtpClient::Environment environment = clocks.environment(10000);
        environment.send_datagram = [this](QUdpSocket& socket, const QByteArray& datagram,
                                           const QHostAddress& address, quint16 port) {
            socket.writeDatagram(datagram, address, port);
            clocks.steady_ns += 5 * MS;
            clocks.system_ns += 5 * MS;
        };
        const qint64 age = c.kernel_age_ns;
        environment.pending_datagram_age = [age](qintptr) { return age; };
        startClient(environment);
        ASSERT_TRUE(waitFor([this] { return offsets.size() >= 2; }));
        EXPECT_EQ(client->delay(), double(c.delay_ns) / 1e9);
        if (c.kernel_age_ns >= 0) {
            EXPECT_EQ(offsets.back(), -100 * MS);
        }
        client.reset();
    }
}

// The kernel turns its arrival stamps on a little after the first socket asks for them, and
// stamps what arrives meanwhile only when it is read. Once they are on, this keeps them on.
class KernelArrivalStamps
{
public:
    bool on()
    {
        if (!m_socket.bind(QHostAddress(QHostAddress::LocalHost), 0) ||
            !NtpClient::enableArrivalTimestamps(m_socket.socketDescriptor()))
            return false;
        for (int attempt = 0; attempt < 500; ++attempt) {
            m_socket.writeDatagram("probe", m_socket.localAddress(), m_socket.localPort());
            QThread::msleep(10);
            const qint64 age = NtpClient::pendingDatagramAge(m_socket.socketDescriptor());
            m_socket.receiveDatagram();
            if (age >= 10 * MS)
                return true;
        }
        return false;
    }

private:
    QUdpSocket m_socket;
};

TEST(NtpClientArrivalTest, TellsTheAgeOfTheNextDatagramByTheKernelsStampAndLeavesItWaiting)
{
    KernelArrivalStamps stamps;
    ASSERT_TRUE(stamps.on());
    QUdpSocket receiver;
    ASSERT_TRUE(receiver.bind(QHostAddress(QHostAddress::LocalHost), 0));
    QUdpSocket sender;
    const auto sendAndAge = [&](const QByteArray& text) {
        sender.writeDatagram(text, QHostAddress(QHostAddress::LocalHost), receiver.localPort());
        EXPECT_TRUE(receiver.waitForReadyRead(5000));
        // The datagram waits; its stamp stays the moment it arrived.
        QThread::msleep(50);
        return NtpClient::pendingDatagramAge(receiver.socketDescriptor());
    };
    // Without the kernel's stamp the age is unknown.
    EXPECT_LT(sendAndAge("first"), 0);
    EXPECT_EQ(receiver.receiveDatagram().data(), QByteArray("first"));

    ASSERT_TRUE(NtpClient::enableArrivalTimestamps(receiver.socketDescriptor()));
    const qint64 age = sendAndAge("second");
    EXPECT_GE(age, 50 * MS);
    EXPECT_LT(age, 30000 * MS);
    EXPECT_EQ(receiver.receiveDatagram().data(), QByteArray("second"));
    EXPECT_LT(NtpClient::pendingDatagramAge(receiver.socketDescriptor()), 0); // none waiting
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

namespace {

// A kiss-o'-death answering `request`, as a server sends it: LI 3, stratum 0, the code in the
// reference identifier, our transmit time as its origin.
QByteArray kiss(const NtpPacket& request, const char* code)
{
    NtpPacket packet = FakeNtpServer::reply(request, CLOCK_BASE, CLOCK_BASE, 0);
    packet.setLiFieldValue(3);
    packet.identifier.setStringData(QString::fromLatin1(code));
    return FakeNtpServer::bytes(packet);
}

TEST_F(NtpClientTest, StopsAskingAServerThatDeniesOrRestrictsUsAndSaysSoOnce)
{
    struct Case
    {
        const char* name;
        const char* code;
        bool forged; // origin not ours: anyone may send it
        bool obeyed;
    } const cases[] = {
        {"DENY", "DENY", false, true},
        {"RSTR", "RSTR", false, true},
        {"DENY with another origin", "DENY", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        orb::test::MessageCapture messages;
        offsets.clear();
        std::atomic<int> kiss_at{0};
        server = std::make_unique<FakeNtpServer>([&c, &kiss_at, this](const NtpPacket& request) {
            if (server->requestCount() <= 4) {
                return QList<QByteArray>{FakeNtpServer::bytes(goodReply(clocks, request))};
            }
            NtpPacket asked = request;
            if (c.forged) {
                asked.transmit = orb::NtpTimeStamp(1, 2);
            }
            if (kiss_at == 0) {
                kiss_at = server->requestCount();
            }
            return QList<QByteArray>{kiss(asked, c.code)};
        });
        startClient(clocks.environment(20));
        ASSERT_TRUE(waitFor([&] { return kiss_at > 0; }));
        // Five more requests would go out within 50 ms; none may in ten times that.
        EXPECT_EQ(waitFor([&] { return server->requestCount() > kiss_at + 5; }, 500), !c.obeyed);
        EXPECT_EQ(messages.count(QtWarningMsg,
                                 QString("refuses to serve us (kiss-o'-death %1)").arg(c.code)),
                  c.obeyed ? 1 : 0);
        if (c.obeyed) {
            EXPECT_TRUE(messages.contains(QtWarningMsg, server->address().toString()));
            EXPECT_EQ(server->requestCount(), kiss_at.load());
            // It was available: the manager must stop following it.
            EXPECT_EQ(unavailable->count(), 1);
            EXPECT_FALSE(client->isServerAvailable());
        }
        EXPECT_TRUE(offsets.size() <= 1u); // a kiss is never a time sample
        client.reset();
    }
}

TEST_F(NtpClientTest, ARateKissDoublesTheIntervalAndAcceptedRepliesHalveItBack)
{
    std::vector<qint64> intervals; // in force when each request came
    server->setAnswer([this, &intervals](const NtpPacket& request) {
        intervals.push_back(client->requestInterval().count());
        if (server->requestCount() <= 3) {
            return QList<QByteArray>{kiss(request, "RATE")};
        }
        return QList<QByteArray>{FakeNtpServer::bytes(goodReply(clocks, request))};
    });
    startClient(clocks.environment(10000, 5));
    ASSERT_TRUE(waitFor([&] { return intervals.size() >= 8; }));
    intervals.resize(8);
    EXPECT_EQ(intervals, (std::vector<qint64>{5, 10, 20, 40, 20, 10, 5, 5}));
    EXPECT_EQ(unavailable->count(), 0); // an answer, not a miss
}

TEST_F(NtpClientTest, ARateKissLengthensTheIntervalToSixtyFourSecondsAtMost)
{
    orb::test::MessageCapture messages;
    server->setAnswer(
        [](const NtpPacket& request) { return QList<QByteArray>{kiss(request, "RATE")}; });
    startClient(clocks.environment(10000, 40000));
    ASSERT_TRUE(waitFor([this] { return server->requestCount() == 1; }));
    ASSERT_TRUE(waitFor([this] { return client->requestInterval().count() != 40000; }));
    EXPECT_EQ(client->requestInterval(), NtpClient::MAX_REQUEST_INTERVAL);
    EXPECT_EQ(client->requestInterval().count(), 64000);
    EXPECT_TRUE(messages.contains(QtInfoMsg, "the next request follows in 64000 ms"));
}

TEST_F(NtpClientTest, AKissIsNoUsableReplyForReachabilityNorForTime)
{
    enum Answer { GOOD, RATE, DENY };
    struct Case
    {
        const char* name;
        std::function<Answer(int request)> answer;
        int requests; // asked until
        int lost_at;  // requests sent when the server was lost; 0 for never
    } const cases[] = {
        {"RATE only, after four good replies", [](int n) { return n <= 4 ? GOOD : RATE; }, 11,
         4 + 5},
        {"four RATEs, then good replies", [](int n) { return n >= 5 && n <= 8 ? RATE : GOOD; }, 12,
         0},
        {"RATE and good replies in turn", [](int n) { return n <= 4 || n % 2 ? GOOD : RATE; }, 16,
         0},
        {"DENY, after four good replies", [](int n) { return n <= 4 ? GOOD : DENY; }, 5, 4 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        offsets.clear();
        offset_at_request.clear();
        requests_when_lost = -1;
        QElapsedTimer clock;
        clock.start();
        std::vector<qint64> at_ms;       // when each request came
        std::vector<qint64> interval_ms; // the wait in force then
        std::vector<int> good;           // the requests answered with a time sample
        server = std::make_unique<FakeNtpServer>([&](const NtpPacket& request) {
            at_ms.push_back(clock.elapsed());
            interval_ms.push_back(client->requestInterval().count());
            const int n = server->requestCount();
            switch (c.answer(n)) {
            case GOOD:
                good.push_back(n);
                return QList<QByteArray>{FakeNtpServer::bytes(goodReply(clocks, request))};
            case RATE:
                return QList<QByteArray>{kiss(request, "RATE")};
            case DENY:
                break;
            }
            return QList<QByteArray>{kiss(request, "DENY")};
        });
        startClient(clocks.environment(10000));
        ASSERT_TRUE(waitFor([&] { return server->requestCount() >= c.requests; }));

        EXPECT_EQ(available->count(), 1);
        EXPECT_EQ(unavailable->count(), c.lost_at ? 1 : 0);
        EXPECT_EQ(requests_when_lost, c.lost_at ? c.lost_at : -1);
        EXPECT_EQ(client->isServerAvailable(), c.lost_at == 0);
        // Time comes from every good reply from the fourth request on (the first three fill the
        // response-time memory) and from nothing else, up to the last reply surely read.
        std::vector<int> expected_at;
        for (int n : good) {
            if (n >= 4 && n < c.requests) {
                expected_at.push_back(n);
            }
        }
        std::vector<int> at;
        for (size_t i = 0; i < offsets.size(); ++i) {
            EXPECT_EQ(offsets[i], -100 * MS);
            if (offset_at_request[i] < c.requests) {
                at.push_back(offset_at_request[i]);
            }
        }
        EXPECT_EQ(at, expected_at);
        // The back-off holds throughout: losing the server and looking it up again asks it no
        // sooner than the wait in force.
        for (size_t i = 1; i < at_ms.size(); ++i) {
            SCOPED_TRACE(i + 1);
            EXPECT_GE(at_ms[i] - at_ms[i - 1], interval_ms[i] * 9 / 10 - 2);
        }
        client.reset();
    }
}

TEST_F(NtpClientTest, TheFirstUsableReplyAfterABackOffHalvesTheWaitBeforeTheNextRequest)
{
    // Four RATEs take the wait from 60 ms to 960 ms; the good reply to the fifth request halves it
    // to 480 ms before the sixth.
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> at_ms;
    server->setAnswer([&](const NtpPacket& request) {
        at_ms.push_back(clock.elapsed());
        if (server->requestCount() <= 4) {
            return QList<QByteArray>{kiss(request, "RATE")};
        }
        return QList<QByteArray>{FakeNtpServer::bytes(goodReply(clocks, request))};
    });
    startClient(clocks.environment(10000, 60));
    ASSERT_TRUE(waitFor([&] { return at_ms.size() >= 6; }, 20000));
    EXPECT_GE(at_ms[4] - at_ms[3], 960 * 9 / 10);
    const qint64 gap = at_ms[5] - at_ms[4];
    EXPECT_GE(gap, 480 * 9 / 10);
    // A wait left at 960 ms lets no request come sooner than 912 ms (5 % early at most).
    EXPECT_LT(gap, 800);
}

TEST_F(NtpClientTest, AReplyThatTakesItsServerOutOfTheRunningGivesNoTime)
{
    // Replies at stratum 2 with the server 100 ms ahead; the sixth at the case's stratum with the
    // server 100 s ahead; then stratum 2 again.
    struct Case
    {
        const char* name;
        quint8 stratum;
        bool used;
        quint8 stratum_then; // what the client reports for the server after the sixth reply
    } const cases[] = {
        {"stratum 14: still followable", 14, true, 14},
        {"stratum 15: following it would make ours 16", 15, false, 15},
        {"stratum 16: not a valid reply", 16, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        offsets.clear();
        offset_at_request.clear();
        int stratum_then = -1;
        server = std::make_unique<FakeNtpServer>([&](const NtpPacket& request) {
            const int n = server->requestCount();
            if (n == 7) {
                stratum_then = client->serverStratum();
            }
            return QList<QByteArray>{
                FakeNtpServer::bytes(n == 6 ? goodReply(clocks, request, 10, c.stratum, 100000)
                                            : goodReply(clocks, request))};
        });
        startClient(clocks.environment(10000));
        ASSERT_TRUE(
            waitFor([&] { return !offset_at_request.empty() && offset_at_request.back() >= 8; }));

        EXPECT_EQ(stratum_then, c.stratum_then);
        EXPECT_EQ(client->serverStratum(), 2);
        std::vector<int> expected_at{4, 5, 7, 8};
        std::vector<qint64> expected{-100 * MS, -100 * MS, -100 * MS, -100 * MS};
        if (c.used) {
            expected_at.insert(expected_at.begin() + 2, 6);
            expected.insert(expected.begin() + 2, -100000 * MS);
        }
        offset_at_request.resize(expected_at.size());
        offsets.resize(expected.size());
        EXPECT_EQ(offset_at_request, expected_at);
        EXPECT_EQ(offsets, expected);
        client.reset();
    }
}

TEST(NtpClientOwnServiceTest, KnowsThisHostsOwnNtpServiceByAddressAndPort)
{
    const QList<QHostAddress> own{QHostAddress("10.1.2.3"), QHostAddress("fe80::1")};
    struct Case
    {
        const char* address;
        int port;
        bool own;
    } const cases[] = {
        {"127.0.0.1", 53822, true}, {"127.0.0.1", 123, true},   {"127.5.6.7", 123, true},
        {"10.1.2.3", 123, true},    {"10.1.2.3", 53822, true},  {"0.0.0.0", 123, true},
        {"127.0.0.1", 124, false},  {"10.1.2.3", 10123, false}, {"10.1.2.4", 123, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(QString("%1:%2").arg(c.address).arg(c.port).toStdString());
        EXPECT_EQ(NtpClient::isOwnService(QHostAddress(c.address), c.port, own), c.own);
    }
}

TEST_F(NtpClientTest, NeverAsksThisHostsOwnNtpServiceByAddressOrByName)
{
    QUdpSocket own_service;
    ASSERT_TRUE(own_service.bind(QHostAddress(QHostAddress::LocalHost), orb::NTP_ADDITIONAL_PORT));
    for (const char* host : {"127.0.0.1", "orb-itself.test"}) {
        SCOPED_TRACE(host);
        orb::test::MessageCapture messages;
        FakeResolver resolver; // the name resolves to 127.0.0.1
        resolver.resolving = true;
        NtpClient::Environment environment = clocks.environment(20);
        if (QHostAddress(QString(host)).isNull()) {
            environment.lookup_host = resolver.lookUp();
        }
        orb::NetAddressData address;
        address.setHost(host);
        address.setPort(orb::NTP_ADDITIONAL_PORT);
        client = std::make_unique<NtpClient>(address);
        client->setEnvironment(environment);
        ASSERT_TRUE(QMetaObject::invokeMethod(client.get(), "start"));
        ASSERT_TRUE(waitFor([&] { return messages.contains(QtWarningMsg, "own NTP service"); }));
        EXPECT_FALSE(waitFor([&] { return own_service.hasPendingDatagrams(); }, 300));
        EXPECT_EQ(messages.count(QtWarningMsg, "is this host's own NTP service"), 1);
        EXPECT_TRUE(messages.contains(QtWarningMsg, address.toString()));
        client.reset();
    }
}

TEST_F(NtpClientTest, DropsRepliesWhileTheServersAddressIsThisHostsAndSaysSoOncePerEpisode)
{
    // On this sandbox's loopback device, so that datagrams reach it; whether the address is one of
    // this host's is the test's to say.
    const QString address = QStringLiteral("192.0.2.8");
    ASSERT_EQ(QProcess::execute(QStringLiteral("ip"),
                                {"address", "replace", address + "/32", "dev", "lo"}),
              0);
    server = std::make_unique<FakeNtpServer>(
        [this](const NtpPacket& request) {
            return QList<QByteArray>{FakeNtpServer::bytes(goodReply(clocks, request))};
        },
        QHostAddress(address), orb::NTP_PRIMARY_PORT);
    ASSERT_EQ(server->port(), orb::NTP_PRIMARY_PORT);
    std::atomic<bool> ours{false};
    NtpClient::Environment environment = clocks.environment(10000);
    environment.host_addresses = [&] {
        return ours ? QList<QHostAddress>{QHostAddress(address)} : QList<QHostAddress>();
    };
    orb::test::MessageCapture messages;
    const auto warnings = [&] {
        return messages.count(QtWarningMsg, "is this host's own NTP service (192.0.2.8) now");
    };
    startClient(environment);
    ASSERT_TRUE(waitFor([this] { return offsets.size() >= 2; }));

    for (int episode = 1; episode <= 2; ++episode) {
        SCOPED_TRACE(episode);
        const int requests_before = server->requestCount();
        ours = true;
        // Lost at the first reply from our own address, not after five.
        ASSERT_TRUE(waitFor([this, episode] { return unavailable->count() == episode; }));
        EXPECT_LE(requests_when_lost - requests_before, 2);
        const size_t offsets_then = offsets.size();
        const int requests_then = server->requestCount();
        // Asked on, answered, and still no time taken from it.
        ASSERT_TRUE(waitFor([&] { return server->requestCount() >= requests_then + 5; }));
        EXPECT_EQ(offsets.size(), offsets_then);
        EXPECT_FALSE(client->isServerAvailable());
        EXPECT_EQ(warnings(), episode);

        ours = false;
        ASSERT_TRUE(waitFor([this, episode] { return available->count() == episode + 1; }));
        ASSERT_TRUE(waitFor([&] { return offsets.size() > offsets_then; }));
        EXPECT_EQ(messages.count(QtInfoMsg, "is no longer this host's own NTP service"), episode);
    }
    client.reset();
    QProcess::execute(QStringLiteral("ip"), {"address", "del", address + "/32", "dev", "lo"});
}

// The kernel picks a test server's port from a range that holds our responder's: were the server
// given that port, the client under test would take it for this host's own service and never ask.
TEST_F(NtpClientTest, ATestServerNeverGetsAPortOurResponderServesOn)
{
    static constexpr char RANGE[] = "/proc/sys/net/ipv4/ip_local_port_range";
    // The range is the network namespace's: only the sandbox's, with its loopback alone, is ours.
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    if (interfaces.size() != 1 || !(interfaces.front().flags() & QNetworkInterface::IsLoopBack)) {
        GTEST_SKIP() << "needs a network namespace of its own";
    }
    struct PortRange
    {
        PortRange()
        {
            QFile file(RANGE);
            file.open(QIODevice::ReadOnly);
            before = file.readAll();
        }
        ~PortRange() { set(before); }
        static bool set(const QByteArray& range)
        {
            QFile file(RANGE);
            return file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) &&
                   file.write(range) == range.size();
        }
        QByteArray before;
    } range;
    QUdpSocket below; // leaves the responder's port and the one above it
    ASSERT_TRUE(below.bind(QHostAddress(QHostAddress::LocalHost), orb::NTP_ADDITIONAL_PORT - 1));
    ASSERT_TRUE(range.set(QByteArray::number(orb::NTP_ADDITIONAL_PORT - 1) + ' ' +
                          QByteArray::number(orb::NTP_ADDITIONAL_PORT + 1)));
    const auto answer = [this](const NtpPacket& request) {
        return QList<QByteArray>{FakeNtpServer::bytes(goodReply(clocks, request))};
    };
    for (int round = 0; round < 20; ++round) {
        server.reset(); // its port is free again
        server = std::make_unique<FakeNtpServer>(answer);
        ASSERT_EQ(server->port(), orb::NTP_ADDITIONAL_PORT + 1) << "round " << round;
    }
    startClient(clocks.environment(10000));
    EXPECT_TRUE(waitFor([this] { return available->count() == 1; }));
}

} // namespace
