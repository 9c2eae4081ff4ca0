/*
 * Checks the snapshots Service builds from its parts: the StateData record, the Prometheus-style
 * metrics page, the seconds formatting helper and the NMEA output. A fixture drives a ServiceRig,
 * with a fake receiver on a pty and a fake kernel, through a fixed sequence in virtual time, so
 * each expected number can be traced back to a step in SetUp. The family helper cuts one metrics
 * family out of the page into a name-to-value map, so a whole family can be compared at once.
 * Tests outside the fixture start their own rig and each check one rule: no sync before an offset,
 * frequency qualification, precision, promtool parsing and the RMC status.
 */
#include "service.h"

#include "service_rig/service_rig.h"

#include "message_capture.h"

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTest>
#include <QTimerEvent>

#include <limits>

using namespace std::chrono_literals;
using orb::Service;
using orb::StateData;
using orb::test::MessageCapture;
using orb::test::Pty;
using orb::test::ServiceRig;

namespace {

// The "name" label and value of each line of one family of the page.
QMap<QString, QString> family(const QString& page, const QString& name)
{
    // A line such as orb_service{name="stratum"} 1 gives the key stratum and the value 1; HELP,
    // TYPE and other families' lines lack the prefix and are skipped.
    QMap<QString, QString> lines;
    const QString prefix = name + "{name=\"";
    const QStringList all = page.split('\n');
    for (const QString& line : all) {
        if (!line.startsWith(prefix))
            continue;
        const QString rest = line.mid(prefix.size());
        // The text before the first closing quote, brace and space is the label value, and
        // everything after it is the sample; a repeated label keeps the last value, since
        // QMap::insert replaces.
        lines.insert(rest.section("\"} ", 0, 0), rest.section("\"} ", 1));
    }
    // An absent family gives an empty map, which compares unequal to any non-empty expected
    // family.
    return lines;
}

orb::visible_satellite satellite(quint8 system, quint8 number, quint16 azimuth, quint8 snr)
{
    // Fields not set here keep the values of a default-constructed visible_satellite.
    orb::visible_satellite s;
    s.satellite_system = system;
    s.on_board_number = number;
    s.azimuth_degrees = azimuth;
    s.signal_noise_ratio = snr;
    return s;
}

// A service whose parts all hold known values: the receiver in good order on a pty, with
// position, satellites and figures; the keeper after one correction of its fake kernel, with a
// last offset of 1,234,567 ns and a peak of -1.5 s, both taken 2 s after the start.
class SnapshotTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The state reads this version back; TearDown resets it so later tests see an empty
        // version.
        QCoreApplication::setApplicationVersion("1.2.3 [#45]");
        // Direct mode and no bound on the step: the first offset becomes one correction at once.
        rig.store({{"gps_port", pty.path()},
                   {"adjtimex_tuning", false},
                   {"correction_max_step_msecs", "0"}});
        Service& service = rig.start();
        service.defferedOpenGnssSerialPort(); // the retry timer's next timeout, now
        // Opened, and the receiver started, once a look at the sessions found the terminal free.
        ASSERT_TRUE(QTest::qWaitFor([&] { return rig.receiver->port()->isOpen(); }, 5000));
        // The two figures come back as root delay 0.000001 and root dispersion 0.000002 on the
        // metrics page.
        receiver().setFigures(1e-6, 2e-6);
        receiver().setPosition(55.75, 37.62);
        receiver().setCounts(7, 5);
        // Three GPS entries (3, 7, 9) and two GLONASS entries (65, 70) give the visible counts 3
        // and 2; the SBAS entry counts in neither.
        receiver().setVisible({satellite(orb::satellite_gps, 3, 120, 40),
                               satellite(orb::satellite_gps, 7, 200, 35),
                               satellite(orb::satellite_glonass, 65, 10, 30),
                               satellite(orb::satellite_gps, 9, 300, 20),
                               satellite(orb::satellite_sbas, 120, 180, 25),
                               satellite(orb::satellite_glonass, 70, 45, 33)});
        // Good order with a GNSS port gives stratum 1, the second stratum change the page counts.
        receiver().force(StateData::GnssStateOk);
        // The offsets below arrive at an uptime of 2000 ms, the value later read as
        // lastSyncUptime.
        rig.advance(2s);
        // With no step bound this -1.5 s offset becomes the single correction: the tests expect a
        // correction sum of 1500 ms and a peak offset of -1.5 s.
        receiver().sendOffset(-1500ms);
        // The next offset is sent only once the first has produced a correction, so the 1.5 s
        // correction is in place before the smaller offset arrives.
        ASSERT_TRUE(QTest::qWaitFor([&] { return keeper().correctionSum() != 0ns; }, 3000));
        // This becomes the last offset: 1234567 ns shows as 0.001234567 on the page and as
        // 0.001234 s in the state.
        receiver().sendOffset(1234567ns);
        // The sums are set directly so the keeper family holds known non-zero values: -3000 for
        // average_offset and 7 for timespeed_abs_correction, the size of -7.
        keeper().m_metrics.add_average_offset(-3000ns);
        keeper().m_metrics.add_correction_time(500ns);
        keeper().m_metrics.add_correction_time_speed(-7ns);
        // The snapshot reports bind results, so all three served ports must be bound before it is
        // taken.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                return service.state().isNtpPrimaryPortBound() &&
                       service.state().isNtpAdditionalPortBound() &&
                       service.state().isRemintPortBound();
            },
            5000));
        // 2 s plus 3.5 s gives an uptime of 5500 ms and, counted from the sync at 2000 ms, a
        // last_sync_sec of 3.500000000.
        rig.advance(3500ms);
    }

    void TearDown() override { QCoreApplication::setApplicationVersion(QString()); }

    Service& service() { return *rig.service; }
    orb::test::FakeGnssReceiver& receiver() { return *rig.receiver; }
    orb::TimeKeeperLinux& keeper() { return *rig.keeper; }

    // Members are built in this order and destroyed in reverse, so the pty and the capture exist
    // before the rig starts the service and outlive it.
    Pty pty;
    MessageCapture capture;
    ServiceRig rig;
};

TEST_F(SnapshotTest, StateCarriesThePartsValues)
{
    const StateData state = service().state();
    // The state keeps the correction sum in whole milliseconds: the keeper's nanosecond sum
    // divided by 1 ms.
    EXPECT_EQ(state.correctionSum(), keeper().correctionSum() / 1ms);
    EXPECT_EQ(state.correctionSum(), 1500);
    EXPECT_DOUBLE_EQ(state.lastOffsetSec(), 0.001234); // microseconds, truncated
    // The millisecond form of 1234567 ns truncates to 1.
    EXPECT_EQ(state.lastOffsetMs(), 1);
    EXPECT_DOUBLE_EQ(state.peakOffsetSec(), -1.5);
    EXPECT_EQ(state.peakOffsetMs(), -1500);
    EXPECT_EQ(state.timeCorrectorState(), keeper().state());
    EXPECT_EQ(state.gpsState(), StateData::GnssStateOk);
    // 7 and 5 are the counts passed to setCounts, while the visible counts come from the satellite
    // list.
    EXPECT_EQ(state.gpsSatelliteCount(), 7);
    EXPECT_EQ(state.gpsGlonassSatelliteCount(), 5);
    EXPECT_EQ(state.gpsVisibleSatelliteCount(), 3);
    EXPECT_EQ(state.gpsGlonassVisibleSatelliteCount(), 2);
    EXPECT_TRUE(state.isNtpPrimaryPortBound());
    EXPECT_TRUE(state.isNtpAdditionalPortBound());
    EXPECT_TRUE(state.isRemintPortBound());
    EXPECT_EQ(state.errorFlags(), 0);
    EXPECT_DOUBLE_EQ(state.gpsLatitude(), 55.75);
    EXPECT_DOUBLE_EQ(state.gpsLongitude(), 37.62);
    EXPECT_EQ(state.stratum(), 1);
    EXPECT_EQ(state.currentSource(), "GPS Receiver");
    EXPECT_EQ(state.version(), "1.2.3 [#45]");
    // 2000 ms is the uptime at which the offsets were sent; neither the wait nor the 3.5 s advance
    // moves it.
    EXPECT_EQ(state.lastSyncUptime(), 2000);
    EXPECT_EQ(state.uptime(), 5500);
    // The system time comes from the rig's virtual UTC clock.
    EXPECT_EQ(state.systemTime(), rig.utc.toMSecsSinceEpoch());
    EXPECT_TRUE(state.isValid());

    // The receiver's and the keeper's states go into the error word.
    receiver().force(StateData::GnssStateErrorNoOnePPS);
    EXPECT_EQ(service().state().gpsState(), StateData::GnssStateErrorNoOnePPS);
    // Stratum 10: the configured GNSS port delivers nothing and no server is configured.
    EXPECT_EQ(service().state().currentSource(), "No source");
}

TEST_F(SnapshotTest, MetricsPageCarriesThePartsValues)
{
    const QString page = service().getMetrics();
    // The receiver's own families first; no line break at the end.
    EXPECT_TRUE(page.startsWith("# TYPE orb_fake_receiver counter\n"
                                "orb_fake_receiver{name=\"frames\"} 7\n"
                                "# TYPE orb_pps_receiver counter\n"));
    // The page has no final line break; the promtool test adds one, as the HTTP API does.
    EXPECT_FALSE(page.endsWith('\n'));
    // The service family follows the receiver's families after a single line break, while the
    // keeper and GNSS families are each preceded by an empty line.
    EXPECT_TRUE(page.contains("\n# HELP orb_service\n# TYPE orb_service gauge\norb_service{"));
    EXPECT_TRUE(page.contains("\n\n# HELP orb_time_keeper\n# TYPE orb_time_keeper gauge\n"));
    EXPECT_TRUE(page.contains("\n\n# HELP orb_gnss_receiver state GnssState: Ok, ErrorOpen, "
                              "ErrorNoData, ErrorParsing, ErrorInvalidData, ErrorNoOnePPS, "
                              "Disabled\n# TYPE orb_gnss_receiver gauge\n"));

    // Opening the port pushed stratum 10, the good order then the identifier and stratum 1.
    const QMap<QString, QString> expected_service{
        {"stratum", "1"},
        {"root_dispersion_sec", "0.000002000"},
        {"root_delay_sec", "0.000001000"},
        {"server_changed", "1"},
        {"stratum_changed", "2"},
        {"last_sync_sec", "3.500000000"},
    };
    // server_changed 1 and stratum_changed 2 count the pushes described above; last_sync_sec is
    // the 5.5 s uptime minus the 2 s sync.
    EXPECT_EQ(family(page, "orb_service"), expected_service);

    const orb::AbstractTimeKeeper::Metrics& sums = keeper().metrics();
    // The sums are read back from the keeper's metrics object, so here only their formatting is
    // checked; the two checks after the comparison pin the values set in SetUp.
    const QMap<QString, QString> expected_keeper{
        {"offset_sec", "0.001234567"},
        {"correction_sum_sec", QString::number(keeper().correctionSum().count() / 1e9, 'f', 9)},
        {"frequency_qualified_offset_sec", "0.000000000"},
        {"frequency_qualified_requirements_sec", "0.000277778"},
        {"frequency_qualified_threshold", "0"},
        {"state", QString::number(keeper().state())},
        {"average_offset", QString::number(sums.sum_average_offset().count())},
        {"average_abs_offset", QString::number(sums.sum_average_abs_offset().count())},
        {"time_correction", QString::number(sums.sum_time_correction().count())},
        {"time_abs_correction", QString::number(sums.sum_time_abs_correction().count())},
        {"timespeed_correction", QString::number(sums.sum_time_speed_correction().count())},
        {"timespeed_abs_correction", QString::number(sums.sum_time_speed_abs_correction().count())},
    };
    EXPECT_EQ(family(page, "orb_time_keeper"), expected_keeper);
    EXPECT_EQ(expected_keeper["average_offset"], "-3000");
    EXPECT_EQ(expected_keeper["timespeed_abs_correction"], "7");

    // State 0 is Ok, the first name in the family's help text.
    const QMap<QString, QString> expected_receiver{
        {"state", "0"},       {"gps_count", "7"},      {"glonas_count", "5"},
        {"gps_visible", "3"}, {"glonas_visible", "2"},
    };
    EXPECT_EQ(family(page, "orb_gnss_receiver"), expected_receiver);
}

TEST(ServiceSnapshotTest, BeforeAnyOffsetNothingTellsOfASynchronisation)
{
    // A rig with no settings: no GNSS port and no servers.
    ServiceRig rig;
    Service& service = rig.start();
    rig.advance(5s);
    const QString page = service.getMetrics();
    // The last_sync_sec line is left out entirely, not printed as zero.
    EXPECT_FALSE(page.contains("last_sync_sec"));
    EXPECT_EQ(service.state().lastSyncUptime(), 0);
    // Uptime counts virtual time from start; state 6 below is Disabled, the seventh name in the
    // family's help text.
    EXPECT_EQ(service.state().uptime(), 5000);
    // A receiver that does not run shows only its state.
    EXPECT_EQ(family(page, "orb_gnss_receiver"), (QMap<QString, QString>{{"state", "6"}}));
}

TEST(ServiceSnapshotTest, FrequencyQualificationFollowsTheKeepersAverageOffset)
{
    ServiceRig rig;
    rig.start(); // averaging mode, the default
    struct Case
    {
        std::chrono::nanoseconds average;
        const char* offset_sec;
        const char* threshold;
    };
    // In these cases the qualified offset is 225 times the average: 1 ms gives 0.225 s, beyond the
    // 0.000277778 s requirement, so the flag is 0, while ±1 µs gives ±0.000225 s, within it in
    // size, so the flag is 1.
    const Case cases[] = {
        {1000000ns, "0.225000000", "0"},
        {1000ns, "0.000225000", "1"},
        {-1000ns, "-0.000225000", "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.average.count());
        // One full window of equal offsets averages to that offset.
        rig.keeper->setOffset(c.average);
        // After 12 s of the fake kernel's time the second equal offset fills the window; the
        // ASSERT ends the case if the average does not match.
        rig.kernel->advance(12s);
        rig.keeper->setOffset(c.average);
        ASSERT_EQ(rig.keeper->averageOffset(), c.average);
        // The page is built afresh for each case, so it shows the keeper's current average.
        const QMap<QString, QString> lines = family(rig.service->getMetrics(), "orb_time_keeper");
        EXPECT_EQ(lines["frequency_qualified_offset_sec"], c.offset_sec);
        EXPECT_EQ(lines["frequency_qualified_threshold"], c.threshold);
    }
}

TEST(ServiceSnapshotTest, SecondsKeepAPrecisionThatFollowsTheirSize)
{
    struct Case
    {
        qint64 ns;
        double seconds;
    };
    // Truncation toward zero keeps nine decimals below 1 ms, six below 1 s, three below 1000 s and
    // none beyond: 1234567 ns gives 0.001234, 999999999999 ns gives 999.999, and the qint64
    // minimum gives -9223372036 without overflow.
    const Case cases[] = {
        {0, 0.0},
        {999999, 0.000999999},
        {-999999, -0.000999999},
        {1000000, 0.001},
        {1234567, 0.001234},
        {-1234567, -0.001234},
        {999999999, 0.999999},
        {1000000000, 1.0},
        {999999999999, 999.999},
        {-1234567890123, -1234.0},
        {1234567890123, 1234.0},
        {std::numeric_limits<qint64>::min(), -9223372036.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_DOUBLE_EQ(orb::nanosec2doubleSmoothPrecision(std::chrono::nanoseconds(c.ns)),
                         c.seconds);
    }
}

TEST(ServiceSnapshotTest, MetricsPageParsesAsPrometheusText)
{
    // ORB_PROMTOOL is a macro naming where promtool should be; without an executable there the
    // test is skipped.
    const QString promtool = ORB_PROMTOOL;
    if (!QFileInfo(promtool).isExecutable())
        GTEST_SKIP() << "promtool is not unpacked at " << promtool.toStdString()
                     << " (scripts/fetch-prometheus could not download it)";
    ServiceRig rig;
    auto environment = rig.environment();
    // The real receiver's families are part of the page.
    environment.make_gnss_receiver = Service::Environment().make_gnss_receiver;
    // The service is built directly from the adjusted environment instead of through rig.start().
    rig.service = std::make_unique<Service>(environment);
    // A keeper offset and an NTP offset give the page a synchronization, so lines such as
    // last_sync_sec are present.
    rig.keeper->setOffset(-2500ns);
    rig.service->onOffset(1ms, orb::SourceType::Ntp);
    rig.advance(1s);

    QProcess check;
    // promtool reads the page from standard input; closing the write channel ends that input.
    check.start(promtool, {"check", "metrics"});
    ASSERT_TRUE(check.waitForStarted(10000));
    // The HTTP API ends the page with a line break.
    check.write(rig.service->getMetrics().toLatin1() + '\n');
    check.closeWriteChannel();
    ASSERT_TRUE(check.waitForFinished(30000));
    const QString errors = QString::fromLocal8Bit(check.readAllStandardError());
    // 3 means lint remarks only (help texts, counter names); 1 means the text did not parse.
    EXPECT_TRUE(check.exitCode() == 0 || check.exitCode() == 3) << errors.toStdString();
    EXPECT_FALSE(errors.contains("error while linting")) << errors.toStdString();
}

TEST(ServiceSnapshotTest, NmeaOutputFollowsTheReceiverAndTheOffset)
{
    // The pty the service writes its NMEA sentences to.
    Pty nmea;
    ServiceRig rig;
    rig.store({{"gps_sender_port", nmea.path()}});
    Service& service = rig.start();
    struct Case
    {
        int receiver_state;
        std::chrono::nanoseconds offset;
        char status; // of RMC
    };
    // With the receiver in good order, -900 ms gives RMC status A (valid), while 1 s gives V
    // (void).
    const Case cases[] = {
        {StateData::GnssStateOk, -900ms, 'A'},
        {StateData::GnssStateOk, 1s, 'V'},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset.count());
        rig.receiver->force(c.receiver_state);
        rig.keeper->setOffset(c.offset);
        // A timer event with id 0 stands for the service's tick, delivered synchronously.
        QTimerEvent tick(0);
        QCoreApplication::sendEvent(&service, &tick);
        // Drops what was already written, so the search starts close to the tick.
        nmea.read();
        // A burst queued before the tick may still come; the one after it has the new status.
        QByteArray received;
        QByteArray rmc;
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                received += nmea.read();
                QList<QByteArray> lines = received.split('\n');
                lines.removeLast(); // not complete yet
                int count = 0;
                for (const QByteArray& line : lines) {
                    // Past the dollar sign and the two-letter talker, characters 3 to 6 hold the
                    // sentence type, so an RMC from any talker matches.
                    if (line.mid(3, 4) == "RMC,") {
                        rmc = line;
                        ++count;
                    }
                }
                // Two RMC lines are awaited because the first may come from the burst queued
                // before the tick; rmc holds the later one.
                return count >= 2;
            },
            5000));
        // Field 2 of RMC, after the sentence name and the time, is the status letter.
        EXPECT_EQ(rmc.split(',').value(2), QByteArray(1, c.status)) << rmc.toStdString();
    }
}

} // namespace
