/*
 * Tests how Service starts, routes offsets, reports its state and advertises NTP values, each on a
 * fresh ServiceRig in virtual time. Most tests force the fake receiver's state or feed offsets,
 * then read the outcome through the service's getters, its StateData, its metrics page or Qt
 * signals caught by QSignalSpy. Some need real sockets: a taken control-panel port, a taken NTP
 * port, an answering or a silent FakeNtpServer, and an NtpPeer asking the additional NTP port. The
 * tick helper sends the service's timer event by hand, so a tick's effects show without waiting
 * for the timer.
 */
#include "service.h"

#include "ntp/ntp_peer.h"
#include "service_rig/service_rig.h"

#include "message_capture.h"

#include <orb_types/protocol.h>

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QTimerEvent>
#include <QUdpSocket>

#include <atomic>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using orb::NetAddressData;
using orb::NtpReferenceIdentifier;
using orb::Service;
using orb::SourceType;
using orb::StateData;
using orb::test::FakeNtpServer;
using orb::test::MessageCapture;
using orb::test::NtpPeer;
using orb::test::ServiceRig;

namespace {

// One turn of the service's 500 ms tick, without waiting for it.
void tick(Service& service)
{
    // sendEvent delivers synchronously, so the tick has fully run when this returns.
    QTimerEvent event(0);
    QCoreApplication::sendEvent(&service, &event);
}

// Settings that name a GNSS port that cannot be opened and the given upstream server, as asked;
// the upstream clients run in virtual time.
void storeSources(ServiceRig& rig, bool gnss_port, const FakeNtpServer* server)
{
    // The upstream clients get an environment whose timers run in virtual time.
    rig.ntp_client_environment = orb::test::upstreamClientEnvironment();
    QVariantMap stored;
    // A path that does not exist, so every open attempt fails and warns.
    if (gnss_port)
        stored.insert("gps_port", "/nonexistent/orb-gnss");
    if (server)
        stored.insert("servers", QStringList{server->address().toString()});
    rig.store(stored);
}

NtpReferenceIdentifier gnssId()
{
    // The identifier the tests expect while the GNSS receiver is the source.
    NtpReferenceIdentifier id;
    id.setStringData("GNSS");
    return id;
}

NtpReferenceIdentifier ipv4Id(const char* address)
{
    NtpReferenceIdentifier id;
    // The identifier the tests expect while an upstream server at this IPv4 address is the source.
    id.setIPv4address(QHostAddress(address).toIPv4Address());
    return id;
}

TEST(ServiceTest, TakenControlPanelPortEndsTheProcessBeforeAnythingElseStarts)
{
    QTcpServer other;
    // The test holds the control-panel port first, so every started service finds it taken.
    ASSERT_TRUE(other.listen(QHostAddress::AnyIPv4, orb::COMMUNICATION_PORT));

    struct Case
    {
        QStringList arguments;
        int exit_code;
        QtMsgType type;
        QString message;
    };
    // Without switches the exit code is 1 with a critical message; with -e --debug or with
    // --no-debug it is 0 with a debug message; --Debug differs in case and counts as no switch.
    const Case cases[] = {
        {{"orb_service"},
         1,
         QtCriticalMsg,
         "Unable to listen the COMMUNICATION_PORT(10163). Cause: "},
        {{"orb_service", "-e", "--debug"},
         0,
         QtDebugMsg,
         "The instance will be normaly closed, because somebody (probably another instance) has "
         "binded the  10163"},
        {{"orb_service", "--no-debug"}, 0, QtDebugMsg, "has binded the  10163"},
        // Only the exact switches count.
        {{"orb_service", "--Debug"},
         1,
         QtCriticalMsg,
         "Maybe another instance has already started."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        ServiceRig rig;
        rig.arguments = c.arguments;
        MessageCapture capture;
        rig.start();
        // Exactly one exit was requested, with the expected code.
        EXPECT_EQ(rig.exit_codes, std::vector<int>{c.exit_code});
        EXPECT_TRUE(capture.contains(c.type, c.message));
        // Nothing after the listen step: no settings read, no responder.
        EXPECT_FALSE(capture.contains(QtInfoMsg, "has successfuly started"));
        EXPECT_FALSE(orb::test::threadRuns("ntp123"));
        rig.stop();
        // The settings file is not written, even by stop().
        EXPECT_FALSE(QFile::exists(rig.settingsFile()));
    }
}

TEST(ServiceTest, RoutesOffsetsByTheirSourceAndTheReceiversState)
{
    ServiceRig rig;
    Service& service = rig.start();

    struct Case
    {
        SourceType source;
        int receiver_state;
        bool applied;
    };
    // GPS offsets are applied only while the receiver is in good order, NTP offsets only while it
    // is not, and SourceType(3) in any receiver state.
    const Case cases[] = {
        {SourceType::Gps, StateData::GnssStateOk, true},
        {SourceType::Gps, StateData::GnssStateErrorNoOnePPS, false},
        {SourceType::Gps, StateData::GnssStateErrorNoData, false},
        {SourceType::Gps, StateData::GnssStateDisabled, false},
        {SourceType::Ntp, StateData::GnssStateOk, false},
        {SourceType::Ntp, StateData::GnssStateErrorNoData, true},
        {SourceType::Ntp, StateData::GnssStateDisabled, true},
        {SourceType(3), StateData::GnssStateOk, true},
        {SourceType(3), StateData::GnssStateErrorOpen, true},
    };
    // Each case sends a new, larger offset, so an unchanged reference offset shows the offset was
    // dropped.
    qint64 offset_ms = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "source " << int(c.source) << ", state " << c.receiver_state);
        rig.receiver->force(c.receiver_state);
        const auto before = rig.keeper->referenceOffset();
        const qint64 last_sync_before = service.state().lastSyncUptime();
        // Advancing 1 s first makes the uptime differ from the previous sync, so an applied offset
        // visibly sets lastSyncUptime to the current uptime.
        rig.advance(1s);
        const auto offset = std::chrono::milliseconds(++offset_ms);
        if (c.source == SourceType::Gps)
            rig.receiver->sendOffset(offset); // through the receiver's signal
        else
            service.onOffset(offset, c.source);
        if (c.applied) {
            EXPECT_EQ(rig.keeper->referenceOffset(), offset);
            EXPECT_EQ(service.state().lastSyncUptime(), service.state().uptime());
        } else {
            EXPECT_EQ(rig.keeper->referenceOffset(), before);
            EXPECT_EQ(service.state().lastSyncUptime(), last_sync_before);
        }
    }
}

TEST(ServiceTest, TickReportsTheServiceStateByOffsetSizeAndSyncAge)
{
    ServiceRig rig;
    Service& service = rig.start();
    rig.receiver->force(StateData::GnssStateOk);

    struct Case
    {
        std::chrono::nanoseconds offset;
        std::chrono::milliseconds age;
        Service::State expected;
    };
    // Below 20 ms in size the state is Synchronized, 20 ms or more either way is NotSynchronized,
    // and more than 60000 ms since the last offset is Disconnected whatever the offset.
    const Case cases[] = {
        {19ms, 0ms, Service::SynchronizedState},
        {20ms, 0ms, Service::NotSynchronizedState},
        {-19ms, 0ms, Service::SynchronizedState},
        // A clock far behind is not synchronized either.
        {-20ms, 0ms, Service::NotSynchronizedState},
        {-5s, 0ms, Service::NotSynchronizedState},
        {0ms, 60000ms, Service::SynchronizedState},
        {0ms, 60001ms, Service::DisconnectedState},
        {-5s, 60001ms, Service::DisconnectedState},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset.count() << " ns, " << c.age.count() << " ms");
        rig.advance(1s);
        rig.receiver->sendOffset(c.offset);
        // The age is the virtual time between the offset and the tick.
        rig.advance(c.age);
        // Made after the offset and the wait, the spy counts only the tick's emission; one
        // emission per tick is expected even when the state repeats, as from the -20 ms case to
        // the -5 s case.
        QSignalSpy states(&service, &Service::serviceStateChanged);
        tick(service);
        ASSERT_EQ(states.count(), 1);
        EXPECT_EQ(states.at(0).at(0).toInt(), c.expected);
    }
}

TEST(ServiceTest, BlockingCallRunsEveryCallersFunctionInTheServiceThread)
{
    ServiceRig rig;
    Service& service = rig.start();

    // From the service's own thread the function runs at once.
    bool ran = false;
    service.blcallInThread([&] { ran = true; });
    EXPECT_TRUE(ran);

    // Each caller thread blocks in blcallInThread while the main thread, the service's own, turns
    // its event loop in qWaitFor; without that loop no function would run and no caller would
    // return.
    constexpr int CALLERS = 16;
    std::vector<int> results(CALLERS, -1);
    std::vector<bool> in_service_thread(CALLERS, false);
    // Atomic because the callers increment it while the main thread reads it; concurrent and
    // max_concurrent are plain ints, touched only inside the functions, which are expected to run
    // one at a time.
    std::atomic<int> finished{0};
    int concurrent = 0;
    int max_concurrent = 0;
    std::vector<std::thread> callers;
    for (int i = 0; i < CALLERS; ++i) {
        callers.emplace_back([&, i] {
            int result = -1;
            service.blcallInThread([&] {
                max_concurrent = std::max(max_concurrent, ++concurrent);
                in_service_thread[i] = QThread::currentThread() == service.thread();
                // getStratum() is 10 with no source configured, so caller i expects i*i + 10, for
                // example 19 for caller 3.
                result = i * i + int(service.getStratum());
                --concurrent;
            });
            // What the function left is there when the call returns.
            results[i] = result;
            ++finished;
        });
    }
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished == CALLERS; }, 10000));
    for (std::thread& caller : callers)
        caller.join();
    // A maximum of 1 shows that no two functions overlapped.
    EXPECT_EQ(max_concurrent, 1);
    for (int i = 0; i < CALLERS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(in_service_thread[i]);
        EXPECT_EQ(results[i], i * i + 10);
    }
}

TEST(ServiceTest, AdvertisedValuesFollowTheTimeSource)
{
    FakeNtpServer* upstream_self = nullptr;
    // The cases expect this server to give the service stratum 3 and to add 0.030 s and 0.050 s to
    // the root delay and dispersion it advertises.
    FakeNtpServer upstream(orb::test::upstreamAnswer(&upstream_self, 2, 30, 50));
    upstream_self = &upstream;
    // About 10 ms and 20 ms from the upstream server to its own reference, exact in 16.16.
    constexpr double UPSTREAM_ROOT_DELAY = 640 / 65536.0;
    constexpr double UPSTREAM_ROOT_DISPERSION = 1280 / 65536.0;
    upstream.advertiseRoot(UPSTREAM_ROOT_DELAY, UPSTREAM_ROOT_DISPERSION);
    // A server that never answers: it receives requests but gives the service no reference.
    FakeNtpServer silent([](const orb::NtpPacket&) { return QList<QByteArray>(); });

    struct Case
    {
        const char* name;
        bool gnss_port;
        FakeNtpServer* server;
        int receiver_state;
        std::chrono::nanoseconds offset; // the keeper's reference offset
        quint8 stratum;
        NtpReferenceIdentifier id;
        bool synchronized;
        double delay;
        double dispersion;
        QString source;
    };
    const QString upstream_text = upstream.address().toString();
    // The synchronized limit lies between 0.4 s and 0.5 s of offset in either direction; a
    // configured source that cannot serve gives stratum 10, an empty identifier and not
    // synchronized, unless no GNSS port is set, where only a silent server still counts as
    // synchronized.
    const Case cases[] = {
        {"stand-alone", false, nullptr, StateData::GnssStateDisabled, 0ns, 10,
         NtpReferenceIdentifier(), true, 0.0, 0.0, "Standalone"},
        {"gnss 0.4 s", true, nullptr, StateData::GnssStateOk, 400ms, 1, gnssId(), true, 1e-6, 2e-6,
         "GPS Receiver"},
        {"gnss 0.5 s", true, nullptr, StateData::GnssStateOk, 500ms, 1, gnssId(), false, 1e-6, 2e-6,
         "GPS Receiver"},
        {"gnss -0.4 s", true, nullptr, StateData::GnssStateOk, -400ms, 1, gnssId(), true, 1e-6,
         2e-6, "GPS Receiver"},
        {"gnss -3 s", true, nullptr, StateData::GnssStateOk, -3s, 1, gnssId(), false, 1e-6, 2e-6,
         "GPS Receiver"},
        // Following the upstream server, whose stratum and address the replies carry, the clock
        // is as synchronized as without a GNSS port.
        {"ntp fallback", true, &upstream, StateData::GnssStateErrorNoData, 0ns, 3,
         ipv4Id("127.0.0.1"), true, UPSTREAM_ROOT_DELAY + 0.030, UPSTREAM_ROOT_DISPERSION + 0.050,
         upstream_text},
        {"ntp fallback 0.5 s", true, &upstream, StateData::GnssStateErrorNoData, 500ms, 3,
         ipv4Id("127.0.0.1"), false, UPSTREAM_ROOT_DELAY + 0.030, UPSTREAM_ROOT_DISPERSION + 0.050,
         upstream_text},
        {"no usable server", true, &silent, StateData::GnssStateErrorNoData, 0ns, 10,
         NtpReferenceIdentifier(), false, 0.0, 0.0, "No source"},
        {"servers only, none usable", false, &silent, StateData::GnssStateDisabled, 0ns, 10,
         NtpReferenceIdentifier(), true, 0.0, 0.0, "No source"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRig rig;
        storeSources(rig, c.gnss_port, c.server);
        MessageCapture capture; // the open failures
        Service& service = rig.start();
        rig.receiver->setFigures(1e-6, 2e-6);
        rig.receiver->force(c.receiver_state);
        // For the answering server the wait ends once its stratum and dispersion are advertised,
        // for the silent one once it has been asked at least once, and with no server at once.
        const auto settled = [&] {
            if (c.server == &upstream)
                return service.getStratum() == 3 &&
                       service.getDispersion() == UPSTREAM_ROOT_DISPERSION + 0.050;
            return !c.server || c.server->requestCount() > 0;
        };
        ASSERT_TRUE(QTest::qWaitFor(settled, 5000));
        // The keeper's last offset, whatever the upstream server's offsets made of it.
        rig.keeper->setOffset(c.offset);

        // Stand-alone means neither a GNSS port nor a server is configured.
        EXPECT_EQ(service.isConfiguredAsStandAlone(), !c.gnss_port && !c.server);
        EXPECT_EQ(service.getStratum(), c.stratum);
        EXPECT_EQ(service.getReferenceId(), c.id)
            << service.getReferenceId().getString().toStdString();
        EXPECT_EQ(service.getSynchronized(), c.synchronized);
        EXPECT_DOUBLE_EQ(service.getDelay(), c.delay);
        EXPECT_DOUBLE_EQ(service.getDispersion(), c.dispersion);
        // currentSource names the upstream server by its address text.
        EXPECT_EQ(service.state().currentSource(), c.source);
        EXPECT_EQ(service.state().stratum(), c.stratum);
    }
}

TEST(ServiceTest, StatusTellsTheReceiversStateFromTheFirstAnswer)
{
    struct Case
    {
        const char* name;
        QVariantMap stored;
        int gnss_state;
    };
    const Case cases[] = {
        {"no GNSS port", {}, StateData::GnssStateDisabled},
        // The receiver is started with the first open attempt; until then it has had no data.
        {"GNSS port set", {{"gps_port", "/nonexistent/orb-gnss"}}, StateData::GnssStateErrorNoData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRig rig;
        rig.store(c.stored);
        MessageCapture capture;
        Service& service = rig.start();
        // The fake receiver still reports Disabled, so the ErrorNoData expected below is the
        // service's own report for a configured port.
        ASSERT_EQ(rig.receiver->state(), StateData::GnssStateDisabled);
        EXPECT_EQ(service.state().gpsState(), c.gnss_state);
    }
}

TEST(ServiceTest, EveryChangeOfSourcePushesAllFourValues)
{
    ServiceRig rig;
    rig.store({{"gps_port", "/nonexistent/orb-gnss"}});
    MessageCapture capture;
    Service& service = rig.start();
    rig.receiver->setFigures(1e-6, 2e-6);
    // Starting with the receiver lost and no server, the first step below is a real change of
    // source.
    rig.receiver->force(StateData::GnssStateErrorNoData);

    QSignalSpy ids(&service, &Service::ntpReferenceIdChanged);
    QSignalSpy strata(&service, &Service::ntpStratumChanged);
    QSignalSpy synchronized(&service, &Service::synchronizedChanged);
    QSignalSpy delays(&service, &Service::delayChanged);
    QSignalSpy dispersions(&service, &Service::dispersionChanged);
    // The last value of each signal, which the responders keep.
    const auto expectPush = [&](NtpReferenceIdentifier id, int stratum, bool sync, double delay,
                                double dispersion) {
        // Each signal must have fired at least once for the change; only its last emission is
        // compared, then all spies are cleared for the next step.
        ASSERT_FALSE(ids.isEmpty());
        ASSERT_FALSE(strata.isEmpty());
        ASSERT_FALSE(synchronized.isEmpty());
        ASSERT_FALSE(delays.isEmpty());
        ASSERT_FALSE(dispersions.isEmpty());
        EXPECT_EQ(ids.last().at(0).value<NtpReferenceIdentifier>(), id);
        EXPECT_EQ(strata.last().at(0).toInt(), stratum);
        EXPECT_EQ(synchronized.last().at(0).toBool(), sync);
        EXPECT_DOUBLE_EQ(delays.last().at(0).toDouble(), delay);
        EXPECT_DOUBLE_EQ(dispersions.last().at(0).toDouble(), dispersion);
        for (QSignalSpy* spy : {&ids, &strata, &synchronized, &delays, &dispersions})
            spy->clear();
    };

    {
        SCOPED_TRACE("receiver in good order");
        rig.receiver->force(StateData::GnssStateOk);
        expectPush(gnssId(), 1, true, 1e-6, 2e-6);
    }
    {
        SCOPED_TRACE("receiver lost, no server");
        rig.receiver->force(StateData::GnssStateErrorNoOnePPS);
        // With a port configured but no usable source, stratum 10 is advertised as not
        // synchronized.
        expectPush(NtpReferenceIdentifier(), 10, false, 0.0, 0.0);
    }
    {
        SCOPED_TRACE("configuration: no port any more");
        // Removing the port makes the service stand-alone: stratum stays 10 but synchronized turns
        // true.
        EXPECT_TRUE(service.setConfig({{"gps serial port", ""}}));
        expectPush(NtpReferenceIdentifier(), 10, true, 0.0, 0.0);
    }
    {
        SCOPED_TRACE("a request that changes nothing");
        EXPECT_TRUE(service.setConfig({{"gps serial port", ""}, {"correction step ms", 25}}));
        // Only the four value signals are counted; a change of the correction step alone emits
        // none of them.
        EXPECT_EQ(ids.count() + strata.count() + delays.count() + dispersions.count(), 0);
    }
}

TEST(ServiceTest, TickTellsTheRespondersWhenTheOffsetCrossesTheSynchronizedLimit)
{
    ServiceRig rig;
    rig.store({{"gps_port", "/nonexistent/orb-gnss"}});
    MessageCapture capture;
    Service& service = rig.start();
    rig.receiver->force(StateData::GnssStateOk);
    // Made after the receiver's good order was pushed, the spy counts only crossings caused by
    // offsets.
    QSignalSpy synchronized(&service, &Service::synchronizedChanged);

    // 100 ms is within the limit the service already reports, so nothing is emitted.
    rig.receiver->sendOffset(100ms);
    tick(service);
    EXPECT_EQ(synchronized.count(), 0);

    // -600 ms is beyond the limit in size, so the tick emits false.
    rig.receiver->sendOffset(-600ms);
    tick(service);
    ASSERT_EQ(synchronized.count(), 1);
    EXPECT_FALSE(synchronized.at(0).at(0).toBool());

    // A second tick with the same offset emits nothing: the signal follows changes only.
    tick(service);
    rig.receiver->sendOffset(1ms);
    // 1 ms is back within the limit, so the second emission is true.
    tick(service);
    ASSERT_EQ(synchronized.count(), 2);
    EXPECT_TRUE(synchronized.at(1).at(0).toBool());
}

TEST(ServiceTest, RepliesSayNotSynchronizedUntilTheRespondersHaveAReferenceTime)
{
    // A server that answers three times: it becomes current, but no offset comes of it.
    FakeNtpServer* upstream_self = nullptr;
    // The server replies only while its request count is at most 3, enough for the service to take
    // it as current.
    const FakeNtpServer::Answer three_replies = [&](const orb::NtpPacket& request) {
        if (upstream_self->requestCount() > 3)
            return QList<QByteArray>();
        return orb::test::upstreamAnswer(&upstream_self, 2, 30, 50)(request);
    };
    FakeNtpServer upstream(three_replies);
    upstream_self = &upstream;

    struct Case
    {
        const char* name;
        bool gnss_port;
        bool server;
        int receiver_state;
        quint8 stratum;
        // What first gives the time keeper a reference time in this mode.
        std::function<void(Service&)> publish;
    } const cases[] = {
        {"gnss", true, false, StateData::GnssStateOk, 1,
         [](Service& service) { service.onOffset(1ms, SourceType::Gps); }},
        {"ntp fallback", false, true, StateData::GnssStateDisabled, 3,
         [](Service& service) { service.onOffset(1ms, SourceType::Ntp); }},
        {"stand-alone", false, false, StateData::GnssStateDisabled, 10, tick},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRig rig;
        storeSources(rig, c.gnss_port, c.server ? &upstream : nullptr);
        MessageCapture capture;
        Service& service = rig.start();
        // The keeper's referenceTimestampChanged shows when a reference time has been published.
        QSignalSpy published(rig.keeper, &orb::AbstractTimeKeeper::referenceTimestampChanged);
        rig.receiver->force(c.receiver_state);
        ASSERT_TRUE(QTest::qWaitFor([&] { return service.getStratum() == c.stratum; }, 5000));
        ASSERT_TRUE(service.getSynchronized());

        NtpPeer peer;
        // askUntil repeats requests to the additional port until a reply meets the predicate, here
        // one that already carries the expected stratum; the ASSERT below requires such a reply.
        const auto before = peer.askUntil(orb::NTP_ADDITIONAL_PORT, [&](const orb::NtpPacket& p) {
            return p.stratum == c.stratum;
        });
        ASSERT_TRUE(before);
        // The stand-alone tick runs on its own timer: only a reply that surely came before it
        // tells anything.
        if (published.isEmpty()) {
            // LI 3 is the NTP alarm value for a clock that is not synchronized, and the reference
            // timestamp is still zero.
            EXPECT_EQ(before->getLiFieldValue(), 3);
            EXPECT_EQ(before->reference, orb::NtpTimeStamp());
        }

        c.publish(service);
        // Each publish step emits the keeper's signal before it returns.
        ASSERT_FALSE(published.isEmpty());
        // The responders run in their own threads, so requests are repeated until a reply carries
        // LI 0.
        const auto after = peer.askUntil(orb::NTP_ADDITIONAL_PORT, [](const orb::NtpPacket& p) {
            return p.getLiFieldValue() == 0;
        });
        ASSERT_TRUE(after);
        EXPECT_EQ(after->stratum, c.stratum);
        EXPECT_NE(after->reference, orb::NtpTimeStamp());
    }
}

TEST(ServiceTest, ReferenceIdentifierChangesAreCountedOncePerChange)
{
    ServiceRig rig;
    rig.store({{"gps_port", "/nonexistent/orb-gnss"}});
    MessageCapture capture;
    Service& service = rig.start();
    // Reads one counter from the metrics page, or -1 if its line is missing; the value runs to the
    // end of its line.
    const auto counter = [&](const QString& name) {
        const QString line = QString("orb_service{name=\"%1\"} ").arg(name);
        const QString page = service.getMetrics();
        const int at = page.indexOf(line);
        return at < 0 ? -1 : page.mid(at + line.size()).section('\n', 0, 0).toInt();
    };
    const int servers = counter("server_changed");
    const int strata = counter("stratum_changed");

    QSignalSpy ids(&service, &Service::ntpReferenceIdChanged);
    // Two calls with the same identifier each emit the signal, yet the change counter stays the
    // same.
    service.updateReferenceIdForResponder();
    service.updateReferenceIdForResponder();
    EXPECT_EQ(ids.count(), 2);
    EXPECT_EQ(counter("server_changed"), servers);

    // After the receiver's good order and one update, each counter has grown by exactly one.
    rig.receiver->force(StateData::GnssStateOk);
    service.updateReferenceIdForResponder();
    EXPECT_EQ(counter("server_changed"), servers + 1);
    EXPECT_EQ(counter("stratum_changed"), strata + 1);
    // A stratum update with nothing new leaves the counter as it was.
    service.updateStratumForResponder();
    EXPECT_EQ(counter("stratum_changed"), strata + 1);
}

TEST(ServiceTest, RecordsWhichServedPortsCouldBeBound)
{
    QUdpSocket taken;
    // With DontShareAddress no other socket can bind this port, so the service's responder on it
    // must fail.
    ASSERT_TRUE(taken.bind(QHostAddress::AnyIPv4, orb::NTP_ADDITIONAL_PORT,
                           QAbstractSocket::DontShareAddress));
    ServiceRig rig;
    MessageCapture capture;
    Service& service = rig.start();
    // The other two ports do bind; the failure is then awaited through its critical message.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return service.state().isNtpPrimaryPortBound() && service.state().isRemintPortBound();
        },
        5000));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return capture.contains(QtCriticalMsg, "NTP responder not started on port 53822"); },
        5000));
    StateData state = service.state();
    EXPECT_FALSE(state.isNtpAdditionalPortBound());

    // A later report is recorded as it comes.
    service.setPortBindResult(orb::OLD_COMMUNICATION_PORT, false);
    service.setPortBindResult(orb::NTP_ADDITIONAL_PORT, true);
    state = service.state();
    EXPECT_FALSE(state.isRemintPortBound());
    EXPECT_TRUE(state.isNtpAdditionalPortBound());
}

TEST(ServiceTest, DeletedServiceEndsItsThreadsAndTheirObjectsWithoutTheMainEventLoop)
{
    ServiceRig rig;
    MessageCapture capture;
    Service& service = rig.start();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const StateData state = service.state();
            return state.isNtpPrimaryPortBound() && state.isNtpAdditionalPortBound() &&
                   state.isRemintPortBound();
        },
        5000));
    QVector<QPointer<QThread>> threads;
    QStringList names;
    // The service's threads are its QObject children; each QPointer turns null when its thread
    // object is deleted.
    for (QThread* thread : service.findChildren<QThread*>()) {
        threads.append(thread);
        names.append(thread->objectName());
    }
    // Sorted so the order findChildren returns does not matter.
    names.sort();
    EXPECT_EQ(names, (QStringList{"ntp123", "ntp53822", "oldzrd"}));

    // At shut-down the main event loop ends right after the service: nothing more turns it, so
    // whatever is not gone when the service is gone is never deleted.
    rig.service.reset();
    for (const QPointer<QThread>& thread : threads)
        EXPECT_TRUE(thread.isNull());
    // The objects that lived in them are gone too: their ports are free again.
    QUdpSocket primary;
    // With DontShareAddress each bind or listen fails if a socket of the old responders is still
    // open.
    EXPECT_TRUE(primary.bind(QHostAddress::AnyIPv4, orb::NTP_PRIMARY_PORT,
                             QAbstractSocket::DontShareAddress));
    QUdpSocket additional;
    EXPECT_TRUE(additional.bind(QHostAddress::AnyIPv4, orb::NTP_ADDITIONAL_PORT,
                                QAbstractSocket::DontShareAddress));
    QTcpServer remint;
    EXPECT_TRUE(remint.listen(QHostAddress::Any, orb::OLD_COMMUNICATION_PORT));
    // The system threads follow at once.
    const QDeadlineTimer deadline(5000);
    // Polls every 10 ms, for up to 5 s, until no system thread with these names runs.
    while (!deadline.hasExpired() &&
           (orb::test::threadRuns("ntp123") || orb::test::threadRuns("ntp53822") ||
            orb::test::threadRuns("oldzrd")))
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(orb::test::threadRuns("ntp123"));
    EXPECT_FALSE(orb::test::threadRuns("ntp53822"));
    EXPECT_FALSE(orb::test::threadRuns("oldzrd"));
}

TEST(ServiceTest, GnssPortOpenFailuresWarnFourTimesAndStartTheReceiverEachTime)
{
    ServiceRig rig;
    rig.store({{"gps_port", "/nonexistent/orb-gnss"}});
    MessageCapture capture;
    Service& service = rig.start();
    // The first call at start-up only armed the retry timer; these are its next timeouts.
    for (int i = 0; i < 6; ++i)
        service.defferedOpenGnssSerialPort();
    // Six failed attempts give only four warnings and four receiver starts: the fifth and sixth
    // warn nothing and start nothing, and the state is ErrorOpen.
    EXPECT_EQ(capture.count(QtWarningMsg, "Unable to open serial port /nonexistent/orb-gnss."), 4);
    EXPECT_EQ(rig.receiver->starts.size(), 4u);
    EXPECT_EQ(rig.receiver->state(), StateData::GnssStateErrorOpen);

    // A success resets the count: the next failure warns again.
    orb::test::Pty pty;
    capture.clear();
    // The spy sees the PPS listener switched off for the change of port and on again once the pty
    // is open.
    QSignalSpy listener(&service, &Service::setPpsListenerActive);
    EXPECT_TRUE(service.setConfig({{"gps serial port", pty.path()}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener.count() == 2; }, 5000));
    EXPECT_FALSE(listener.at(0).at(0).toBool());
    EXPECT_TRUE(listener.at(1).at(0).toBool());
    // The receiver's last start names the pty's port, paired with true.
    EXPECT_EQ(rig.receiver->starts.back(), std::make_pair(pty.portName(), true));

    // Back on a failing port, the first failure warns again because the success reset the count.
    EXPECT_TRUE(service.setConfig({{"gps serial port", "/nonexistent/orb-gnss"}}));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return capture.count(QtWarningMsg, "Unable to open serial port") == 1; }, 5000));
}

TEST(ServiceTest, EmptyGnssPortNameIsNeverOpened)
{
    ServiceRig rig;
    MessageCapture capture;
    Service& service = rig.start();
    for (int i = 0; i < 3; ++i)
        service.defferedOpenGnssSerialPort();
    // With no port configured, none of the timeouts tries an open: the receiver is never started,
    // nothing warns, and it stays Disabled.
    EXPECT_TRUE(rig.receiver->starts.empty());
    EXPECT_EQ(capture.count(QtWarningMsg, "Unable to open serial port"), 0);
    EXPECT_EQ(rig.receiver->state(), StateData::GnssStateDisabled);
}

} // namespace
