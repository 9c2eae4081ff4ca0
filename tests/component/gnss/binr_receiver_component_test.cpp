#include "binr_simulator/binr_simulator_process.h"
#include "fake_kernel/fake_kernel.h"

#include <orb_gnss/binr_gnss_receiver.h>
#include <orb_time_keeper/time_keeper_linux.h>

#include <gtest/gtest.h>

#include <QSerialPort>
#include <QTest>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

// The pps shim is preloaded into this test; it carries no sanitizer runtime of its own.
extern "C" const char* __asan_default_options()
{
    return "verify_asan_link_order=0";
}

namespace {

using namespace std::chrono_literals;
using orb::BinrGnssReceiver;
using orb::StateData;
using std::chrono::nanoseconds;

constexpr qint64 SIMULATOR_OFFSET_NS = 5000000;
constexpr qint64 TOLERANCE_NS = 1000000;

TEST(BinrReceiverOnSimulator, ReachesStateOkAndMeasuresTheSimulatorsOffset)
{
    ASSERT_TRUE(qgetenv("LD_PRELOAD").contains("orb_pps_shim"))
        << "the pps shim must be preloaded (run through ctest)";

    orb::test::BinrSimulatorProcess simulator(ORB_BINR_SIMULATOR, SIMULATOR_OFFSET_NS);
    const QString pty = simulator.ptyPath();
    ASSERT_FALSE(pty.isEmpty()) << "the simulator announced no pty";

    auto port = std::make_shared<QSerialPort>();
    port->setPortName(pty);
    ASSERT_TRUE(port->open(QIODevice::ReadWrite)) << port->errorString().toStdString();

    BinrGnssReceiver receiver(port);
    receiver.setSourceCableDelay(253ns);
    receiver.setSourceStatisticalDispertion(38ns);

    // The offsets go to a time keeper that disciplines a fake kernel, never this machine's clock.
    auto kernel = std::make_shared<orb::test::FakeKernel>();
    orb::TimeKeeperLinux keeper(kernel, kernel, [] {});
    std::vector<nanoseconds> offsets;
    std::vector<double> delays; // seconds, as the receiver estimated them for each offset
    QObject::connect(&receiver, &BinrGnssReceiver::evOffset, &keeper,
                     [&](nanoseconds offset, orb::SourceType source) {
                         EXPECT_EQ(source, orb::SourceType::Gps);
                         offsets.push_back(offset);
                         delays.push_back(receiver.delay());
                         keeper.setOffset(offset);
                     });

    receiver.start();
    emit receiver.setPpsListenerActive(true);

    EXPECT_TRUE(QTest::qWaitFor([&] { return receiver.state() == StateData::GnssStateOk; }, 20000))
        << "state " << receiver.state();
    EXPECT_TRUE(QTest::qWaitFor([&] { return offsets.size() >= 3; }, 15000))
        << offsets.size() << " offsets";

    // An edge is stamped in the middle of its reading window, so a reading stretched by a busy
    // machine may be off by half of it, which the delay estimate reports.
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(double(offsets[i].count()), double(SIMULATOR_OFFSET_NS),
                    double(TOLERANCE_NS) + delays[i] * 1e9 / 2);
    }
    ASSERT_FALSE(offsets.empty());
    EXPECT_EQ(keeper.referenceOffset(), offsets.back());
    // The keeper takes an offset away from the (fake) clock on its own timer.
    EXPECT_TRUE(QTest::qWaitFor([&] { return keeper.lastCorrectionAmount() != 0ns; }, 3000));
    const auto corrected = [&](nanoseconds offset) {
        return std::abs((keeper.lastCorrectionAmount() + offset).count()) <= 1000;
    };
    EXPECT_TRUE(std::any_of(offsets.begin(), offsets.end(), corrected))
        << "correction " << keeper.lastCorrectionAmount().count() << " ns";
    EXPECT_GT(receiver.delay(), 253e-9);
    EXPECT_LT(receiver.dispersion(), 6e-3);
    EXPECT_EQ(receiver.gpsSatelliteCount(), 2);
    EXPECT_EQ(receiver.visibleSatteliteList().size(), 3);
    EXPECT_NEAR(receiver.latitude(), 55.75, 1e-9);

    emit receiver.setPpsListenerActive(false);
    receiver.stop();
    port->close();
}

} // namespace
