/*
 * Tests the GNSS receiver base through a minimal protocol subclass, a fake serial port and an
 * injected steady clock. A navigation message sets a reference GNSS time. A PPS edge handled 750
 * ms to 1 s later is paired with that reference: evOffset reports the edge time minus the
 * reference minus one second, and the pair feeds the delay and dispersion estimates. The tests
 * also cover the pairing counters and gauges, session start and stop, buffering of port input, the
 * pinout signals and the metrics text.
 */
#include "fake_serial_device.h"

#include <orb_gnss/abstract_gnss_receiver.h>

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <QSignalSpy>

#include <vector>

namespace {

using namespace std::chrono_literals;
using orb::AbstractGnssReceiver;
using orb::StateData;
using orb::TimePoint;
using orb::test::FakeSerialDevice;
using std::chrono::nanoseconds;
using SystemTimePoint = std::chrono::system_clock::time_point;

// The base with a protocol that only records what the base asks of it.
class TestReceiver : public AbstractGnssReceiver
{
public:
    using AbstractGnssReceiver::AbstractGnssReceiver;

    void resetReceiver() override {}

    // What a protocol does when it accepts a navigation message.
    void acceptNavigation(const TimePoint& gnss_time)
    {
        // Stamping the time with the injected steadyNow is what the pairing window is measured
        // from.
        m_reference_time = gnss_time;
        m_time_last_received_x88 = steadyNow();
    }
    // Sets the visible list directly, with no protocol parsing involved.
    void setVisible(const orb::visible_satellite_list& list) { m_visible_sattelite_list = list; }
    void setPosition(double lat, double lon)
    {
        m_latitude = lat;
        m_longitude = lon;
        // Fixed, nonzero satellite counts, so that the stop test can see them reset to zero.
        m_gps_sat_count = 7;
        m_glonass_sat_count = 5;
    }
    bool hasReference() const { return m_reference_time.isValid(); }
    // Size of the input buffer that the base fills and processData trims.
    int bufferedBytes() const { return m_data.size(); }
    const orb::PPSReceiverMetrics& ppsMetrics() const { return pps_receiver_metrics; }
    const orb::PPSReceiverMetricsGauge& ppsGauges() const { return pps_receiver_metrics_gauge; }

    int start_sessions = 0;
    int stop_sessions = 0;
    int process_calls = 0;
    // Bytes processData leaves in the buffer each time.
    int keep_bytes = 0;

protected:
    void startSession() override { ++start_sessions; }
    void stopSession() override { ++stop_sessions; }
    void processData() override
    {
        ++process_calls;
        // Keeps only the last keep_bytes bytes, acting as a parser that consumes everything before
        // them.
        m_data = m_data.right(keep_bytes);
    }
    QString metrics_int() const override { return QStringLiteral("# protocol lines\n"); }
};

class AbstractGnssReceiverTest : public ::testing::Test
{
protected:
    AbstractGnssReceiverTest()
    {
        // rwDI swaps the steady clock for the fixture's `steady` value, so the age between a
        // navigation message and an edge is exact and independent of real time.
        receiver.rwDI(true, [this](AbstractGnssReceiver::Dependency d) {
            d.steadyNow = [this] { return steady; };
            return d;
        });
        // Every offset the receiver reports is collected, and a source other than Gps fails the
        // test.
        QObject::connect(&receiver, &AbstractGnssReceiver::evOffset, &receiver,
                         [this](nanoseconds offset, orb::SourceType source) {
                             offsets.push_back(offset);
                             EXPECT_EQ(source, orb::SourceType::Gps);
                         });
    }

    // A GNSS time on a whole second, and the system time of the edge that ends it.
    static constexpr qint64 GNSS_SECOND = 3900000000LL;
    // A GNSS time with a zero fraction, so an edge one second later falls exactly on the next
    // second.
    static TimePoint gnssTime() { return TimePoint(GNSS_SECOND, 0); }
    static SystemTimePoint edgeAfter(const TimePoint& gnss_time, nanoseconds offset)
    {
        // The edge is expected one second after the navigation time, and the offset shifts it away
        // from that second.
        return (gnss_time + 1s + offset).toChronoSystemClockTimePoint();
    }

    // A navigation message, an edge handled `age` later and off by `offset`.
    void pairEdge(nanoseconds offset, nanoseconds age = 900ms, nanoseconds reading = 0ns)
    {
        receiver.acceptNavigation(gnssTime());
        steady += age;
        receiver.onPpsReceived(edgeAfter(gnssTime(), offset), reading);
        // With the default age, each pair advances the clock by exactly one second: 900 ms plus
        // 100 ms.
        steady += 100ms;
    }

    std::chrono::steady_clock::time_point steady{1000s};
    std::shared_ptr<FakeSerialDevice> port = std::make_shared<FakeSerialDevice>();
    TestReceiver receiver{port};
    std::vector<nanoseconds> offsets;
};

TEST_F(AbstractGnssReceiverTest, PairsOnlyEdgesHandled750msTo1sAfterTheNavigationMessage)
{
    struct Case
    {
        nanoseconds age;
        qlonglong valid, small_age, big_age;
    };
    // The bounds are inclusive: 750 ms and exactly 1 s pair, while one nanosecond less or more is
    // discarded as too young or too old. The gauge holds the age in whole milliseconds, so
    // 749999999 ns reads 749.
    const Case cases[] = {
        {749999999ns, 0, 1, 0},
        {750ms, 1, 0, 0},
        {1s, 1, 0, 0},
        {1000000001ns, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.age.count());
        // A fresh receiver per case starts its counters at zero. It needs its own clock injection,
        // because the fixture injects into `receiver` only.
        TestReceiver fresh(port);
        fresh.rwDI(true, [this](AbstractGnssReceiver::Dependency d) {
            d.steadyNow = [this] { return steady; };
            return d;
        });
        fresh.acceptNavigation(gnssTime());
        steady += c.age;
        fresh.onPpsReceived(edgeAfter(gnssTime(), 0ns), 0ns);

        EXPECT_EQ(fresh.ppsMetrics().received_pps, 1);
        EXPECT_EQ(fresh.ppsMetrics().received_valid_pps, c.valid);
        EXPECT_EQ(fresh.ppsMetrics().discarded_pps_small_age, c.small_age);
        EXPECT_EQ(fresh.ppsMetrics().discarded_pps_big_age, c.big_age);
        EXPECT_EQ(fresh.ppsGauges().pps_after_reference_x88_elapsed_ms, c.age.count() / 1000000);
    }
}

TEST_F(AbstractGnssReceiverTest, OffsetIsEdgeTimeMinusReferenceMinusOneSecond)
{
    const nanoseconds cases[] = {200us, 0ns, -500us, 3ms + 17ns};
    for (const nanoseconds offset : cases) {
        SCOPED_TRACE(offset.count());
        offsets.clear();
        pairEdge(offset);
        ASSERT_EQ(offsets.size(), 1u);
        EXPECT_EQ(offsets[0], offset);
    }
}

TEST_F(AbstractGnssReceiverTest, EachNavigationMessagePairsWithOneEdgeOnly)
{
    receiver.acceptNavigation(gnssTime());
    steady += 800ms;
    receiver.onPpsReceived(edgeAfter(gnssTime(), 0ns), 0ns);
    // A second edge inside the same window must not reuse the reference: it would be a second
    // late.
    steady += 100ms;
    receiver.onPpsReceived(edgeAfter(gnssTime(), 100ms), 0ns);

    EXPECT_EQ(offsets.size(), 1u);
    EXPECT_EQ(receiver.ppsMetrics().received_valid_pps, 1);
    // The first pairing used up the reference, so the second edge counts as having an invalid
    // reference time.
    EXPECT_EQ(receiver.ppsMetrics().invalid_reference_time, 1);
}

TEST_F(AbstractGnssReceiverTest, EdgeWithoutReferenceOnlyCounts)
{
    QSignalSpy delay_spy(&receiver, &AbstractGnssReceiver::delayChanged);
    // No navigation message precedes this edge, so it is only counted: no offset, and no delay
    // change.
    receiver.onPpsReceived(SystemTimePoint(5s), 1us);

    EXPECT_TRUE(offsets.empty());
    EXPECT_EQ(receiver.ppsMetrics().invalid_reference_time, 1);
    EXPECT_EQ(delay_spy.count(), 0);
}

// Traced with a lower index q = n / 4 and an upper index n - 1 - q into the sorted offsets, taking
// the larger magnitude. For n = 1 both indices point at -70. For n = 4, q = 1 picks -10 and 20,
// giving 20 ns. stop() empties the history between the groups.
TEST_F(AbstractGnssReceiverTest, DispersionIsTheLargerQuartileBoundOfTheLast60Offsets)
{
    pairEdge(-70ns);
    EXPECT_DOUBLE_EQ(receiver.dispersion(), 70e-9); // n = 1: its own magnitude

    receiver.stop();
    for (const nanoseconds offset : {40ns, -10ns, 20ns, -30ns})
        pairEdge(offset);
    EXPECT_DOUBLE_EQ(receiver.dispersion(), 20e-9); // sorted -30 -10 20 40, q = 1

    // Sixteen large offsets fill the lower quartile of 60; the 61st offset pushes the first of
    // them out and the quartile bound falls to the small ones.
    receiver.stop();
    for (int i = 0; i < 16; ++i)
        pairEdge(-1000ns);
    for (int i = 0; i < 44; ++i)
        pairEdge(5ns);
    // For n = 60, q = 15: sorted index 15 is still -1000 ns, while index 44 is 5 ns, so the
    // dispersion is 1000 ns.
    EXPECT_DOUBLE_EQ(receiver.dispersion(), 1000e-9);
    pairEdge(5ns);
    // Only 15 offsets of -1000 ns remain among the last 60, so sorted indices 15 and 44 both hold
    // 5 ns.
    EXPECT_DOUBLE_EQ(receiver.dispersion(), 5e-9);
}

TEST_F(AbstractGnssReceiverTest, DelayIsCableDelayPlusReadingDuration)
{
    receiver.setSourceCableDelay(253ns);
    QSignalSpy spy(&receiver, &AbstractGnssReceiver::delayChanged);

    pairEdge(0ns, 900ms, 3076ns);
    // The 253 ns cable delay plus the 3076 ns reading gives 3329 ns, reported in seconds.
    EXPECT_DOUBLE_EQ(receiver.delay(), 3329e-9);
    EXPECT_EQ(spy.count(), 1);

    // The same estimate again changes nothing.
    pairEdge(0ns, 900ms, 3076ns);
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(AbstractGnssReceiverTest, ModeWithoutOnePpsFixesEstimatesAndSkipsEdges)
{
    QSignalSpy delay_spy(&receiver, &AbstractGnssReceiver::delayChanged);
    QSignalSpy dispersion_spy(&receiver, &AbstractGnssReceiver::dispersionChanged);
    // Switching the mode on sets delay and dispersion to 0.5 s each, with one change signal
    // apiece.
    receiver.setSynchronizationEvenWithoutOnePPS(true);
    EXPECT_DOUBLE_EQ(receiver.delay(), 0.5);
    EXPECT_DOUBLE_EQ(receiver.dispersion(), 0.5);
    EXPECT_EQ(delay_spy.count(), 1);
    EXPECT_EQ(dispersion_spy.count(), 1);

    // The edge is counted as received and as skipped, but it yields no offset and leaves the fixed
    // delay in place.
    pairEdge(1ms);
    EXPECT_TRUE(offsets.empty());
    EXPECT_EQ(receiver.ppsMetrics().received_pps, 1);
    EXPECT_EQ(receiver.ppsMetrics().skip_due_conf_without_pps, 1);
    EXPECT_EQ(receiver.ppsMetrics().received_valid_pps, 0);
    EXPECT_DOUBLE_EQ(receiver.delay(), 0.5);

    // Turning it off leaves the estimates alone.
    receiver.setSynchronizationEvenWithoutOnePPS(false);
    EXPECT_DOUBLE_EQ(receiver.delay(), 0.5);
}

TEST_F(AbstractGnssReceiverTest, StartBeginsWithoutDataOnAnOpenPortAndReportsAClosedOne)
{
    QSignalSpy spy(&receiver, &AbstractGnssReceiver::stateChanged);
    EXPECT_EQ(receiver.state(), StateData::GnssStateDisabled);
    EXPECT_FALSE(receiver.isRunning());

    receiver.acceptNavigation(gnssTime());
    // start clears the reference set just before it, and an open port leaves the state at no data.
    receiver.start();
    EXPECT_EQ(receiver.state(), StateData::GnssStateErrorNoData);
    EXPECT_FALSE(receiver.hasReference());
    EXPECT_EQ(receiver.start_sessions, 1);
    EXPECT_EQ(receiver.stop_sessions, 0);

    // Starting again while running stops first.
    port->close();
    // With the port closed, restarting runs stopSession and then startSession, and ends in the
    // open error.
    receiver.start();
    EXPECT_EQ(receiver.state(), StateData::GnssStateErrorOpen);
    EXPECT_EQ(receiver.stop_sessions, 1);
    EXPECT_EQ(receiver.start_sessions, 2);
    EXPECT_EQ(spy.count(), 3); // 6 -> 2, 2 -> 6, 6 -> 1
}

TEST_F(AbstractGnssReceiverTest, StopClearsTheSessionButKeepsSatellitesAndEstimates)
{
    receiver.start();
    receiver.setSourceCableDelay(100ns);
    // A cable delay of 100 ns plus a reading of 900 ns gives the 1e-6 s delay checked after stop.
    // The 40 ns offset is the dispersion of this one-offset history.
    pairEdge(40ns, 900ms, 900ns);
    receiver.setPosition(55.75, 37.61);
    receiver.setVisible({orb::visible_satellite{}, orb::visible_satellite{}});
    receiver.acceptNavigation(gnssTime());

    receiver.stop();
    EXPECT_EQ(receiver.state(), StateData::GnssStateDisabled);
    // stop resets the position and satellite counts but leaves the visible list, the estimates and
    // the counters.
    EXPECT_EQ(receiver.latitude(), 0);
    EXPECT_EQ(receiver.longitude(), 0);
    EXPECT_EQ(receiver.gpsSatelliteCount(), 0);
    EXPECT_EQ(receiver.glonassSatelliteCount(), 0);
    EXPECT_FALSE(receiver.hasReference());
    EXPECT_EQ(receiver.visibleSatteliteList().size(), 2);
    EXPECT_DOUBLE_EQ(receiver.delay(), 1e-6);
    EXPECT_DOUBLE_EQ(receiver.dispersion(), 40e-9);
    EXPECT_EQ(receiver.ppsMetrics().received_valid_pps, 1);

    // The offset history went with the session: the next dispersion is the new offset alone.
    pairEdge(-3ns);
    EXPECT_DOUBLE_EQ(receiver.dispersion(), 3e-9);
}

TEST_F(AbstractGnssReceiverTest, InputIsHandedToTheProtocolAndTooMuchLeftOverMeansParsingError)
{
    receiver.start();
    receiver.keep_bytes = 1024;
    // processData runs once for the 2000-byte chunk and keeps 1024 bytes, which is still an
    // accepted leftover.
    port->feed(QByteArray(2000, 'x'));
    EXPECT_EQ(receiver.process_calls, 1);
    EXPECT_EQ(receiver.bufferedBytes(), 1024);
    EXPECT_EQ(receiver.state(), StateData::GnssStateErrorNoData);

    receiver.keep_bytes = 1025;
    port->feed(QByteArray(10, 'x'));
    // Leaving 1025 bytes after processing crosses the limit and sets the parsing error.
    EXPECT_EQ(receiver.state(), StateData::GnssStateErrorParsing);
}

TEST_F(AbstractGnssReceiverTest, InputNeverGrowsBeyondItsLimitAndEmptyReadsEndTheLoop)
{
    // 40 chunks of 4096 bytes make 163840 bytes, yet the buffer stays at or below 65536.
    receiver.keep_bytes = 1 << 30; // a protocol that never consumes
    for (int i = 0; i < 40; ++i)
        port->feed(QByteArray(4096, 'x'));
    EXPECT_LE(receiver.bufferedBytes(), 65536);

    // A device that claims bytes but yields none must not keep the handler spinning.
    const int calls = receiver.process_calls;
    port->phantom_bytes = 10;
    // With phantom_bytes set, the device claims bytes that a read does not deliver, and
    // processData is not called again.
    port->feed(QByteArray());
    EXPECT_EQ(receiver.process_calls, calls);
}

TEST_F(AbstractGnssReceiverTest, PinoutAndDispersionReachTheListener)
{
    // Reading the pinout is a signal with a return value, answered here by the connected slot with
    // 9.
    EXPECT_EQ(emit receiver.getPpsPinout(), 9);
    emit receiver.setPpsPinout(8);
    // The new pinout is read back only after pending events have run.
    QCoreApplication::processEvents();
    EXPECT_EQ(emit receiver.getPpsPinout(), 8);

    QObject::disconnect(&receiver, &AbstractGnssReceiver::getPpsPinout, nullptr, nullptr);
    // With no slot connected, emitting a signal with a return type gives a default-constructed
    // int.
    EXPECT_EQ(emit receiver.getPpsPinout(), 0);
}

TEST_F(AbstractGnssReceiverTest, MetricsPutProtocolLinesFirstThenBothPpsFamilies)
{
    // 17 edges without a reference, then one edge 912 ms after a navigation message: 18 received,
    // 17 invalid, 1 valid, and the gauge reads 912.
    for (int i = 0; i < 17; ++i)
        receiver.onPpsReceived(SystemTimePoint(5s), 0ns);
    receiver.acceptNavigation(gnssTime());
    steady += 912ms;
    receiver.onPpsReceived(edgeAfter(gnssTime(), 0ns), 0ns);

    const QString text = receiver.metrics();
    EXPECT_TRUE(text.startsWith("# protocol lines\n# TYPE orb_pps_receiver counter\n"))
        << text.toStdString();
    const int gauge_header = text.indexOf("# TYPE orb_pps_receiver_gauge gauge\n");
    ASSERT_GT(gauge_header, 0);

    // mid(2) skips the protocol line and the counter TYPE header, and mid(1) skips the gauge TYPE
    // header.
    const QStringList counters = text.mid(0, gauge_header).split('\n', Qt::SkipEmptyParts).mid(2);
    const QStringList gauges = text.mid(gauge_header).split('\n', Qt::SkipEmptyParts).mid(1);
    EXPECT_EQ(counters.size(), 6);
    EXPECT_EQ(gauges.size(), 2);
    EXPECT_TRUE(counters.contains("orb_pps_receiver{name=\"received_pps\"} 18"));
    EXPECT_TRUE(counters.contains("orb_pps_receiver{name=\"invalid_reference_time\"} 17"));
    EXPECT_TRUE(counters.contains("orb_pps_receiver{name=\"received_valid_pps\"} 1"));
    EXPECT_TRUE(
        gauges.contains("orb_pps_receiver_gauge{name=\"pps_after_reference_x88_elapsed_ms\"} 912"));
}

TEST_F(AbstractGnssReceiverTest, SteadyTimePointsReadAsLocalDateTimeAndNeverAsEmpty)
{
    using std::chrono::steady_clock;
    // A default steady time point converts to an empty string, and a current one to a local date
    // and time with milliseconds.
    EXPECT_EQ(QVariant::fromValue(steady_clock::time_point()).toString(), QString());
    const QString text = QVariant::fromValue(steady_clock::now()).toString();
    EXPECT_TRUE(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}$")
                    .match(text)
                    .hasMatch())
        << text.toStdString();
}

} // namespace
