#include "ntp_client_manager.h"

#include "ntp/fake_client_clocks.h"
#include "ntp/fake_ntp_server.h"

#include <message_capture.h>

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QMetaMethod>
#include <QNetworkInterface>
#include <QSignalSpy>
#include <QThread>

#include <memory>
#include <vector>

using orb::NetAddressData;
using orb::NtpClient;
using orb::NtpClientManager;
using orb::NtpPacket;
using orb::TimePoint;
using orb::test::FakeNtpServer;
using orb::test::waitFor;

namespace {

// Clocks shared by the client threads: the steady clock stands still (no time passes during an
// exchange), the wall clock moves 1 ms per reading so that every request is distinct.
orb::test::FakeClientClocks g_clocks;

NtpClient::Environment environment(int waiting_ms)
{
    return g_clocks.environment(waiting_ms);
}

// A server whose figures as the client measures them are exact: delay `delay_ms` (it claims to
// hold each request that long), dispersion `step_ms` (its clock moves that much between two
// replies while ours stands still), and a fixed offset while `step_ms` is 0.
struct Figures
{
    quint8 stratum;
    qint64 delay_ms;
    qint64 step_ms;
    qint64 ahead_ms = 0;
};

FakeNtpServer::Answer answer(FakeNtpServer*& self, Figures f, int replies = 1 << 30)
{
    return [&self, f, replies](const NtpPacket& request) {
        if (self->requestCount() > replies) {
            return QList<QByteArray>();
        }
        const TimePoint t1 = TimePoint::fromNtpTimeStamp(request.transmit, g_clocks.BASE);
        const TimePoint t3 =
            f.step_ms == 0
                ? t1 + std::chrono::milliseconds(f.ahead_ms)
                : g_clocks.BASE + std::chrono::milliseconds(f.step_ms * self->requestCount());
        const TimePoint t2 = t3 + std::chrono::milliseconds(f.delay_ms);
        return QList<QByteArray>{
            FakeNtpServer::bytes(FakeNtpServer::reply(request, t2, t3, f.stratum))};
    };
}

int clientThreads()
{
    int count = 0;
    const QStringList tasks = QDir("/proc/self/task").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& task : tasks) {
        QFile comm("/proc/self/task/" + task + "/comm");
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "ntp_cl") {
            ++count;
        }
    }
    return count;
}

class NtpClientManagerTest : public ::testing::Test
{
protected:
    // Two servers, `first` sorting before `second` in the manager's address order.
    NtpClientManagerTest()
    {
        makeServers();
        manager = std::make_unique<NtpClientManager>();
    }

    void makeServers()
    {
        servers[0] = std::make_unique<FakeNtpServer>(silent());
        servers[1] = std::make_unique<FakeNtpServer>(silent());
        if (servers[1]->address() < servers[0]->address()) {
            std::swap(servers[0], servers[1]);
        }
        first = servers[0].get();
        second = servers[1].get();
    }

    void TearDown() override
    {
        // The clients and their threads are gone when the manager is, with no event loop to
        // finish the work: at shut-down there is none.
        manager.reset();
        const QDeadlineTimer deadline(5000);
        while (clientThreads() > 0 && !deadline.hasExpired()) {
            QThread::msleep(1); // the threads' last steps, with no event processed here
        }
        EXPECT_EQ(clientThreads(), 0);
    }

    static FakeNtpServer::Answer silent()
    {
        return [](const NtpPacket&) { return QList<QByteArray>(); };
    }

    std::unique_ptr<FakeNtpServer> servers[2];
    FakeNtpServer* first = nullptr;
    FakeNtpServer* second = nullptr;
    std::unique_ptr<NtpClientManager> manager;
};

TEST_F(NtpClientManagerTest, RanksByStratumThenDispersionThenDelay)
{
    struct Case
    {
        const char* name;
        Figures first;
        Figures second;
        bool second_wins;
    } const cases[] = {
        {"lower stratum whatever the rest", {3, 1, 1}, {2, 50, 50}, true},
        {"then lower dispersion", {2, 1, 40}, {2, 50, 2}, true},
        {"then lower delay", {2, 30, 5}, {2, 10, 5}, true},
        {"a full tie keeps the first in address order", {2, 10, 5}, {2, 10, 5}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        makeServers();
        first->setAnswer(answer(first, c.first, 4));
        second->setAnswer(answer(second, c.second, 4));
        manager = std::make_unique<NtpClientManager>();
        manager->setClientEnvironment(environment(10000));
        manager->setServerList({first->address(), second->address()});
        const FakeNtpServer* winner = c.second_wins ? second : first;
        const Figures expected = c.second_wins ? c.second : c.first;
        // Both servers answer four times and then fall silent, which freezes the figures. An
        // inactive client reports only its stratum and availability, so the choice is run again
        // by handing over the same list once the figures are final.
        ASSERT_TRUE(
            waitFor([&] { return first->requestCount() > 4 && second->requestCount() > 4; }));
        manager->setServerList({first->address(), second->address()});
        ASSERT_TRUE(waitFor([&] { return manager->currentServer() == winner->address(); }));
        EXPECT_DOUBLE_EQ(manager->currentServerDispersion(), expected.step_ms / 1000.0);
        EXPECT_EQ(manager->currentServerStratum(), expected.stratum);
        EXPECT_DOUBLE_EQ(manager->currentServerDelay(), expected.delay_ms / 1000.0);
        EXPECT_EQ(manager->currentServerPeerAddress(), QHostAddress("127.0.0.1"));
        TearDown();
    }
}

TEST_F(NtpClientManagerTest, ForwardsOnlyTheCurrentServersOffsets)
{
    first->setAnswer(answer(first, {1, 2, 0, 300}));
    second->setAnswer(answer(second, {2, 2, 0, 700}));
    std::vector<qint64> offsets;
    QObject::connect(manager.get(), &NtpClientManager::evOffset, manager.get(),
                     [&offsets](orb::nanoseconds offset, orb::SourceType source) {
                         EXPECT_EQ(source, orb::SourceType::Ntp);
                         offsets.push_back(offset.count());
                     });
    manager->setClientEnvironment(environment(10000));
    manager->setServerList({second->address(), first->address()});
    ASSERT_TRUE(waitFor([&] { return offsets.size() >= 5 && second->requestCount() >= 10; }));
    for (qint64 offset : offsets) {
        // Our clock is behind the stratum-1 server by 300 ms plus half its 2 ms hold.
        EXPECT_EQ(offset, -301 * g_clocks.MS);
    }
}

TEST_F(NtpClientManagerTest, LosingTheOnlyServerLeavesNoCurrentServer)
{
    first->setAnswer(answer(first, {2, 4, 3}, 2));
    manager->setClientEnvironment(environment(20));
    QSignalSpy changed(manager.get(), &NtpClientManager::currentServerChanged);
    manager->setServerList({first->address()});
    ASSERT_TRUE(waitFor([&] { return manager->currentServer() == first->address(); }));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(manager->currentServerStratum(), 2);

    // Five unanswered requests lose it; nothing else is there to take over.
    ASSERT_TRUE(waitFor([&] { return changed.count() == 2; }));
    EXPECT_EQ(manager->currentServer(), NetAddressData());
    EXPECT_TRUE(manager->currentServerPeerAddress().isNull());
    EXPECT_EQ(manager->currentServerStratum(), 0);
    EXPECT_EQ(manager->currentServerDelay(), 0.0);
    EXPECT_EQ(manager->currentServerDispersion(), 0.0);
}

TEST_F(NtpClientManagerTest, ServerListChangesKeepRunningClientsAndReplaceTheCurrentOne)
{
    first->setAnswer(answer(first, {1, 1, 1}));
    second->setAnswer(answer(second, {2, 1, 1}));
    manager->setClientEnvironment(environment(10000));
    const orb::NetAddressDataList both{second->address(), first->address(), second->address()};
    manager->setServerList(both);
    EXPECT_EQ(manager->serverList(),
              (orb::NetAddressDataList{first->address(), second->address()}));
    EXPECT_TRUE(waitFor([] { return clientThreads() == 2; })); // one client per address
    ASSERT_TRUE(waitFor([&] {
        return manager->currentServer() == first->address() && second->requestCount() > 1;
    }));

    QSignalSpy changed(manager.get(), &NtpClientManager::currentServerChanged);
    const int requests = first->requestCount();
    manager->setServerList({first->address(), second->address()});
    EXPECT_EQ(changed.count(), 0);
    ASSERT_TRUE(waitFor([&] { return first->requestCount() > requests + 2; }));
    EXPECT_EQ(manager->currentServer(), first->address());

    manager->setServerList({second->address()});
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(manager->currentServer(), second->address());
    EXPECT_EQ(manager->currentServerStratum(), 2);

    manager->setServerList({});
    EXPECT_EQ(changed.count(), 2);
    EXPECT_TRUE(manager->serverList().isEmpty());
    EXPECT_EQ(manager->currentServer(), NetAddressData());
    EXPECT_EQ(manager->currentServerStratum(), 0);
    EXPECT_TRUE(waitFor([] { return clientThreads() == 0; }));
}

TEST_F(NtpClientManagerTest, ClientsThatCannotStartForWantOfDescriptorsStartOnceTheyCan)
{
    orb::test::MessageCapture messages;
    std::atomic<int> asked{0};
    std::atomic<bool> may_start{false};
    NtpClient::Environment clients = environment(10000);
    clients.may_start_thread = [&] {
        ++asked;
        return may_start.load();
    };
    manager->setClientEnvironment(clients);
    manager->setServerList({second->address(), first->address()});
    // Waiting to start, they are configured all the same: the configuration shows them and a save
    // keeps them.
    const orb::NetAddressDataList both{first->address(), second->address()};
    EXPECT_EQ(manager->serverList(), both);
    // Tried again on its own, without a thread started or a second line in the log.
    ASSERT_TRUE(waitFor([&] { return asked >= 4; }, 10000));
    EXPECT_EQ(clientThreads(), 0);
    EXPECT_EQ(manager->serverList(), both);
    EXPECT_EQ(messages.count(QtWarningMsg, "not started: too few descriptors"), 1);

    // A new list meanwhile is the one that starts.
    manager->setServerList({second->address()});
    EXPECT_EQ(manager->serverList(), orb::NetAddressDataList{second->address()});
    may_start = true;
    ASSERT_TRUE(waitFor([&] { return second->requestCount() > 0; }, 10000));
    EXPECT_EQ(manager->serverList(), orb::NetAddressDataList{second->address()});
    EXPECT_EQ(first->requestCount(), 0);
    EXPECT_EQ(clientThreads(), 1);
}

TEST_F(NtpClientManagerTest, CurrentServersRootFiguresAreItsAdvertisedOnesPlusOurs)
{
    // About 10 ms and 20 ms, exact in the packet's 16.16 fixed point.
    constexpr double ROOT_DELAY = 640 / 65536.0;
    constexpr double ROOT_DISPERSION = 1280 / 65536.0;
    first->setAnswer(answer(first, {2, 4, 3}));
    first->advertiseRoot(ROOT_DELAY, ROOT_DISPERSION);
    manager->setClientEnvironment(environment(10000));
    QSignalSpy delays(manager.get(), &NtpClientManager::currentServerDelayChanged);
    QSignalSpy dispersions(manager.get(), &NtpClientManager::currentServerDispersionChanged);
    manager->setServerList({first->address()});
    ASSERT_TRUE(waitFor([&] { return manager->currentServerDispersion() == 0.003; }));
    EXPECT_DOUBLE_EQ(manager->currentServerDelay(), 0.004);
    EXPECT_DOUBLE_EQ(manager->currentServerRootDelay(), ROOT_DELAY + 0.004);
    EXPECT_DOUBLE_EQ(manager->currentServerRootDispersion(), ROOT_DISPERSION + 0.003);

    // The server's own figures change while ours to it stay: what we advertise follows.
    delays.clear();
    dispersions.clear();
    first->advertiseRoot(2 * ROOT_DELAY, 3 * ROOT_DISPERSION);
    ASSERT_TRUE(waitFor([&] { return !delays.isEmpty() && !dispersions.isEmpty(); }));
    EXPECT_DOUBLE_EQ(manager->currentServerRootDelay(), 2 * ROOT_DELAY + 0.004);
    EXPECT_DOUBLE_EQ(manager->currentServerRootDispersion(), 3 * ROOT_DISPERSION + 0.003);

    // Without a current server there is nothing to add to.
    manager->setServerList({});
    EXPECT_EQ(manager->currentServerRootDelay(), 0.0);
    EXPECT_EQ(manager->currentServerRootDispersion(), 0.0);
}

// A server that has our time and answers at the stratum it is told.
FakeNtpServer::Answer atStratum(const std::atomic<int>& stratum)
{
    return [&stratum](const NtpPacket& request) {
        const TimePoint t1 = TimePoint::fromNtpTimeStamp(request.transmit, g_clocks.BASE);
        return QList<QByteArray>{
            FakeNtpServer::bytes(FakeNtpServer::reply(request, t1, t1, quint8(stratum.load())))};
    };
}

TEST_F(NtpClientManagerTest, NeverFollowsAServerWhoseStratumWouldMakeOursSixteen)
{
    orb::test::MessageCapture messages;
    std::atomic<int> first_stratum{3};
    std::atomic<int> second_stratum{6};
    first->setAnswer(atStratum(first_stratum));
    second->setAnswer(atStratum(second_stratum));
    manager->setClientEnvironment(environment(10000));
    QSignalSpy changed(manager.get(), &NtpClientManager::currentServerChanged);
    manager->setServerList({first->address(), second->address()});
    ASSERT_TRUE(waitFor([&] {
        return manager->currentServer() == first->address() && second->requestCount() > 2;
    }));
    EXPECT_EQ(manager->currentServerStratum(), 3);

    // The current server goes to stratum 15: it answers on, and the other one takes over.
    first_stratum = 15;
    ASSERT_TRUE(waitFor([&] { return manager->currentServer() == second->address(); }));
    EXPECT_EQ(manager->currentServerStratum(), 6);

    // Both at 15: nobody is followed, though both answer.
    second_stratum = 15;
    ASSERT_TRUE(waitFor([&] { return manager->currentServer() == NetAddressData(); }));
    const int changes = changed.count();
    EXPECT_EQ(manager->currentServerStratum(), 0);
    const int requests = second->requestCount();
    ASSERT_TRUE(waitFor([&] { return second->requestCount() > requests + 10; }));
    EXPECT_EQ(manager->currentServer(), NetAddressData());
    EXPECT_EQ(changed.count(), changes);
    for (const FakeNtpServer* server : {first, second}) {
        EXPECT_EQ(messages.count(QtWarningMsg, server->address().toString() +
                                                   " is at stratum 15; following it would make "
                                                   "ours 16"),
                  1);
    }

    first_stratum = 14;
    ASSERT_TRUE(waitFor([&] { return manager->currentServer() == first->address(); }));
    EXPECT_EQ(manager->currentServerStratum(), 14);
}

TEST_F(NtpClientManagerTest, AServerThatRefusedUsIsAskedAgainOnlyOnceTheListChanges)
{
    orb::test::MessageCapture messages;
    first->setAnswer([this](const NtpPacket& request) {
        if (first->requestCount() == 1) {
            NtpPacket kiss = FakeNtpServer::reply(request, g_clocks.BASE, g_clocks.BASE, 0);
            kiss.setLiFieldValue(3);
            kiss.identifier.setStringData("DENY");
            return QList<QByteArray>{FakeNtpServer::bytes(kiss)};
        }
        const TimePoint t1 = TimePoint::fromNtpTimeStamp(request.transmit, g_clocks.BASE);
        return QList<QByteArray>{FakeNtpServer::bytes(FakeNtpServer::reply(request, t1, t1, 2))};
    });
    manager->setClientEnvironment(environment(20));
    manager->setServerList({first->address()});
    ASSERT_TRUE(waitFor([&] { return messages.contains(QtWarningMsg, "kiss-o'-death DENY"); }));

    // The same list again is no change.
    manager->setServerList({first->address()});
    EXPECT_FALSE(waitFor([&] { return first->requestCount() > 1; }, 300));

    manager->setServerList({first->address(), second->address()});
    ASSERT_TRUE(waitFor([&] { return manager->currentServer() == first->address(); }));
    EXPECT_EQ(messages.count(QtWarningMsg, "kiss-o'-death DENY"), 1);
}

TEST(NtpClientManagerOwnService, KnowsThisHostsOwnServiceByALiteralAddressOnly)
{
    struct Case
    {
        const char* text;
        bool own;
    } const cases[] = {
        {"127.0.0.1:53822", true}, {"127.0.0.2", true},          {"127.0.0.1:124", false},
        {"localhost:123", false},  {"ntp.example:53822", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const NetAddressData address =
            NetAddressData::fromString(c.text, NetAddressData::NTP_DEFAULT_PORT);
        ASSERT_TRUE(address.isValid());
        EXPECT_EQ(NtpClientManager::isOwnService(address, QNetworkInterface::allAddresses()), c.own);
    }
}

TEST(NtpClientManagerMetaTypes, OffsetsTravelAsTheOneRegisteredNanosecondsType)
{
    const NtpClientManager manager;
    const QMetaMethod offset_signals[] = {QMetaMethod::fromSignal(&NtpClientManager::evOffset),
                                          QMetaMethod::fromSignal(&NtpClient::offsetReceived)};
    for (const QMetaMethod& signal : offset_signals) {
        SCOPED_TRACE(signal.methodSignature().toStdString());
        // A name the meta-type system does not know would leave queued calls by name, and signal
        // spies, without the offset.
        EXPECT_EQ(signal.parameterType(0), qMetaTypeId<std::chrono::nanoseconds>());
    }
}

} // namespace
