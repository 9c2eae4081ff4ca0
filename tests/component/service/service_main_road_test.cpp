// The main road in one process: the service core with the BINR receiver on a pty (the receiver
// simulator on the far side, the pps shim preloaded), an upstream NTP server on loopback, the NTP
// responders on their real ports inside the sandbox, and a time keeper that disciplines a fake
// kernel, never this machine's clock.

#include "service.h"

#include "binr_simulator/binr_simulator_process.h"
#include "ntp/ntp_peer.h"
#include "service_rig/service_rig.h"

#include "message_capture.h"

#include <orb_types/ntp_packet.h>
#include <orb_types/protocol.h>

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

// The pps shim is preloaded into this test; it carries no sanitizer runtime of its own.
extern "C" const char* __asan_default_options()
{
    return "verify_asan_link_order=0";
}

namespace {

using namespace std::chrono_literals;
using orb::NtpPacket;
using orb::NtpReferenceIdentifier;
using orb::Service;
using orb::StateData;
using orb::TimePoint;
using orb::test::FakeNtpServer;
using orb::test::NtpPeer;
using orb::test::ServiceRig;

constexpr qint64 SIMULATOR_OFFSET_NS = 5000000;
// An edge is stamped in the middle of its reading window; a busy machine stretches it.
constexpr qint64 TOLERANCE_NS = 3000000;

// How the upstream server's replies measure: it claims to hold each request 30 ms, and its clock
// gains 50 ms between two replies. It answers from the test's busy thread, which adds some.
constexpr double UPSTREAM_DELAY = 0.030;
constexpr double UPSTREAM_DISPERSION = 0.050;
constexpr double UPSTREAM_JITTER = 0.020;
// What the upstream server advertises as its own distance to its reference.
constexpr double UPSTREAM_ROOT_DELAY = 0.010;
constexpr double UPSTREAM_ROOT_DISPERSION = 0.020;
// One unit of the packet's 16.16 fixed point, which truncates.
constexpr double SHORT_FORMAT_UNIT = 1 / 65536.0;

NtpReferenceIdentifier gnssId()
{
    NtpReferenceIdentifier id;
    id.setStringData("GNSS");
    return id;
}

// The environment of a service with the real receiver and real clocks; only the keeper's kernel
// is fake.
Service::Environment mainRoadEnvironment(ServiceRig& rig)
{
    Service::Environment environment = rig.environment();
    const Service::Environment defaults;
    environment.make_gnss_receiver = defaults.make_gnss_receiver;
    environment.steady_now = defaults.steady_now;
    environment.utc_now = defaults.utc_now;
    environment.ntp_client_environment.reset();
    return environment;
}

void expectMetricsPageParses(const QString& page)
{
    const QString promtool = ORB_PROMTOOL;
    if (!QFileInfo(promtool).isExecutable()) {
        std::cout << "promtool is not unpacked at " << promtool.toStdString()
                  << " (scripts/fetch-prometheus could not download it); page not checked\n";
        return;
    }
    QProcess check;
    check.start(promtool, {"check", "metrics"});
    ASSERT_TRUE(check.waitForStarted(10000));
    check.write(page.toLatin1() + '\n');
    check.closeWriteChannel();
    ASSERT_TRUE(check.waitForFinished(30000));
    const QString errors = QString::fromLocal8Bit(check.readAllStandardError());
    EXPECT_TRUE(check.exitCode() == 0 || check.exitCode() == 3) << errors.toStdString();
    EXPECT_FALSE(errors.contains("error while linting")) << errors.toStdString();
}

TEST(ServiceMainRoad, GnssThenUpstreamServerThenNoSource)
{
    ASSERT_TRUE(qgetenv("LD_PRELOAD").contains("orb_pps_shim"))
        << "the pps shim must be preloaded (run through ctest)";

    FakeNtpServer* upstream_self = nullptr;
    FakeNtpServer upstream([&](const NtpPacket& request) {
        const TimePoint t3 = TimePoint::currentTime() +
                             std::chrono::milliseconds(50 * upstream_self->requestCount());
        const TimePoint t2 = t3 + 30ms;
        return QList<QByteArray>{FakeNtpServer::bytes(FakeNtpServer::reply(request, t2, t3, 2))};
    });
    upstream_self = &upstream;
    upstream.advertiseRoot(UPSTREAM_ROOT_DELAY, UPSTREAM_ROOT_DISPERSION);

    orb::test::BinrSimulatorProcess simulator(ORB_BINR_SIMULATOR, SIMULATOR_OFFSET_NS);
    const QString pty = simulator.ptyPath();
    ASSERT_FALSE(pty.isEmpty()) << "the simulator announced no pty";

    ServiceRig rig;
    rig.store({{"gps_port", pty}, {"servers", QStringList{upstream.address().toString()}}});
    rig.service = std::make_unique<Service>(mainRoadEnvironment(rig));
    Service& service = *rig.service;

    // Every offset the keeper takes, with the receiver's state at that moment.
    std::vector<std::pair<qint64, int>> applied;
    QObject::connect(
        rig.keeper, &orb::AbstractTimeKeeper::referenceTimestampChanged, rig.keeper, [&] {
            applied.emplace_back(rig.keeper->referenceOffset().count(), service.state().gpsState());
        });

    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return service.state().gpsState() == StateData::GnssStateOk; }, 30000))
        << "receiver state " << service.state().gpsState();
    applied.clear();
    ASSERT_TRUE(QTest::qWaitFor([&] { return applied.size() >= 3; }, 15000));
    // While the receiver is in good order only its offsets reach the keeper, although the
    // upstream server answers all along.
    EXPECT_GT(upstream.requestCount(), 0);
    for (const auto& [offset, state] : applied) {
        EXPECT_EQ(state, StateData::GnssStateOk);
        EXPECT_NEAR(double(offset), double(SIMULATOR_OFFSET_NS), double(TOLERANCE_NS));
    }
    EXPECT_EQ(service.state().currentSource(), "GPS Receiver");

    NtpPeer peer;
    for (const quint16 port : {orb::NTP_PRIMARY_PORT, orb::NTP_ADDITIONAL_PORT}) {
        SCOPED_TRACE(port);
        // The keeper still held the upstream server's last offset when the receiver came into
        // good order; the tick announces the synchronized clock once the GNSS offsets are in.
        const std::optional<NtpPacket> reply = peer.askUntil(
            port, [](const NtpPacket& p) { return p.stratum == 1 && p.getLiFieldValue() == 0; });
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->stratum, 1);
        EXPECT_EQ(reply->identifier, gnssId());
        EXPECT_EQ(reply->getLiFieldValue(), 0);
        EXPECT_LT(reply->getRootDelay(), 0.005);
    }
    expectMetricsPageParses(service.getMetrics());

    // The receiver falls silent: the upstream server takes over.
    simulator.stop();
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.getStratum() == 3; }, 20000))
        << "stratum " << int(service.getStratum());
    // The lost port is given up at once, so the last answer may still carry the test's wait for
    // the simulator's exit: the figures are those of the answers after it.
    const int answered = upstream.requestCount();
    ASSERT_TRUE(QTest::qWaitFor([&] { return upstream.requestCount() >= answered + 2; }, 10000));
    // Our distance to the upstream server's reference goes through it. A busy machine now and
    // then stretches one exchange, whose delay the root delay carries until the next.
    std::optional<NtpPacket> reply = peer.askUntil(orb::NTP_PRIMARY_PORT, [](const NtpPacket& p) {
        return p.stratum == 3 &&
               p.getRootDelay() <= UPSTREAM_ROOT_DELAY + UPSTREAM_DELAY + UPSTREAM_JITTER;
    });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->identifier.getIPv4addressAsString(), "127.0.0.1");
    EXPECT_GE(reply->getRootDelay(), UPSTREAM_ROOT_DELAY + UPSTREAM_DELAY - 0.001);
    EXPECT_GE(reply->getRootDispersion(), UPSTREAM_ROOT_DISPERSION - SHORT_FORMAT_UNIT);
    EXPECT_NEAR(reply->getRootDispersion(), UPSTREAM_ROOT_DISPERSION + UPSTREAM_DISPERSION,
                UPSTREAM_JITTER);
    EXPECT_EQ(service.state().currentSource(), upstream.address().toString());
    // The receiver is lost, but the stratum and the reference tell clients where the time comes
    // from: the leap indicator follows the offset to the upstream server, whose clock runs ahead
    // by 50 ms more at every request (0 within 0.5 s, 3 beyond).
    const auto leapOfOffset = [&] {
        return std::chrono::abs(rig.keeper->referenceOffset()) < 500ms ? 0 : 3;
    };
    EXPECT_TRUE(peer.askUntil(orb::NTP_PRIMARY_PORT, [&](const NtpPacket& p) {
        return p.stratum == 3 && p.getLiFieldValue() == leapOfOffset();
    }));
    applied.clear();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !applied.empty(); }, 5000));
    EXPECT_NE(applied.back().second, StateData::GnssStateOk);

    // No server any more, asked for from another thread as the HTTP API does.
    bool accepted = false;
    std::thread http([&] {
        service.blcallInThread([&] {
            accepted = service.setConfig({{"servers", QVariantList()}});
            service.saveConfig();
        });
    });
    EXPECT_TRUE(QTest::qWaitFor([&] { return accepted; }, 5000));
    http.join();
    reply = peer.askUntil(orb::NTP_PRIMARY_PORT, [](const NtpPacket& p) {
        return p.stratum == 10 && !p.identifier.isValid();
    });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->stratum, 10);
    EXPECT_FALSE(reply->identifier.isValid());
    EXPECT_EQ(reply->getLiFieldValue(), 3);
    EXPECT_EQ(reply->getRootDelay(), 0.0);
    EXPECT_EQ(reply->getRootDispersion(), 0.0);
    // The GNSS port is still set: a source is configured and none delivers.
    EXPECT_EQ(service.state().currentSource(), "No source");
}

TEST(ServiceMainRoad, WithoutPortAndServersTheServiceStandsAlone)
{
    ServiceRig rig;
    rig.service = std::make_unique<Service>(mainRoadEnvironment(rig));
    NtpPeer peer;
    // Synchronized once the first tick has published a reference time.
    const std::optional<NtpPacket> reply =
        peer.askUntil(orb::NTP_PRIMARY_PORT, [](const NtpPacket& p) {
            return p.stratum == 10 && p.getLiFieldValue() == 0;
        });
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->reference, orb::NtpTimeStamp());
    EXPECT_FALSE(reply->identifier.isValid());
    EXPECT_EQ(reply->getRootDelay(), 0.0);
    EXPECT_EQ(reply->getRootDispersion(), 0.0);
    EXPECT_EQ(rig.service->state().currentSource(), "Standalone");
    // The tick keeps the advertised reference time fresh without any source.
    QSignalSpy reference(rig.keeper, &orb::AbstractTimeKeeper::referenceTimestampChanged);
    EXPECT_TRUE(reference.wait(3000));
}

} // namespace
