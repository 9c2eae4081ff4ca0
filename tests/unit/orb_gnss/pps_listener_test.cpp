#include <orb_gnss/pps_listener.h>

#include "serial_devices.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QSerialPort>
#include <QTest>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using orb::PPSListener;
using std::chrono::nanoseconds;

constexpr qint64 SEC = 1000000000;

// A 1PPS line in virtual time: every reading costs `read_cost_ns`, every sleep passes at once.
// The pulse starts on every whole virtual second and lasts `pulse_ns`, until `end_ns`.
struct VirtualLine
{
    std::atomic<qint64> now_ns{SEC / 2};
    qint64 read_cost_ns = 3000;
    qint64 pulse_ns = 100000000;
    qint64 end_ns = 4 * SEC + SEC / 2;
    // No pulse in [gap_begin_ns, gap_end_ns): the receiver missed some seconds.
    qint64 gap_begin_ns = 0;
    qint64 gap_end_ns = 0;
    bool rests_high = false;
    std::atomic<bool> done{false};
    std::atomic<qint64> reads_in_window{0};
    qint64 window_begin_ns = 0;
    qint64 window_end_ns = 0;
    // Called with the virtual time on every reading and sleep, from the polling thread.
    std::function<void(qint64)> hook;

    bool level(qint64 t) const
    {
        const bool in_gap = t >= gap_begin_ns && t < gap_end_ns;
        const bool in_pulse = t < end_ns && !in_gap && t % SEC < pulse_ns;
        return in_pulse != rests_high;
    }

    void passed(qint64 t)
    {
        if (t >= end_ns)
            done = true;
        if (hook)
            hook(t);
    }

    bool read()
    {
        const qint64 t = now_ns.fetch_add(read_cost_ns);
        if (t >= window_begin_ns && t < window_end_ns)
            ++reads_in_window;
        passed(t);
        return level(t);
    }

    void sleep(std::chrono::microseconds d) { passed(now_ns += nanoseconds(d).count()); }
};

struct Edge
{
    qint64 when_ns;
    qint64 duration_ns;
};

class PPSListenerTest : public ::testing::Test
{
protected:
    void useVirtualLine(PPSListener& l)
    {
        l.rwDI(true, [this](PPSListener::Dependency d) {
            d.pinoutPPS = [this] { return line.read(); };
            d.systemNow = [this] {
                return std::chrono::system_clock::time_point(nanoseconds(line.now_ns.load()));
            };
            d.sleepFor = [this](std::chrono::microseconds us) { line.sleep(us); };
            return d;
        });
        QObject::connect(
            &l, &PPSListener::ppsReceived, &l,
            [this](std::chrono::system_clock::time_point when, nanoseconds duration) {
                std::lock_guard<std::mutex> lock(edges_mutex);
                edges.push_back({nanoseconds(when.time_since_epoch()).count(), duration.count()});
            },
            Qt::DirectConnection);
    }

    void runUntilDone(PPSListener& l)
    {
        l.start();
        ASSERT_TRUE(QTest::qWaitFor([this] { return line.done.load(); }, 20000));
    }

    std::vector<Edge> takeEdges()
    {
        std::lock_guard<std::mutex> lock(edges_mutex);
        return edges;
    }

    VirtualLine line;
    std::mutex edges_mutex;
    std::vector<Edge> edges;
};

TEST_F(PPSListenerTest, ReportsEveryEdgeOfEitherPolarityOnceThePolarityIsLearnt)
{
    for (const bool rests_high : {false, true}) {
        SCOPED_TRACE(rests_high ? "line rests high" : "line rests low");
        line.now_ns = SEC / 2;
        line.done = false;
        line.rests_high = rests_high;
        {
            std::lock_guard<std::mutex> lock(edges_mutex);
            edges.clear();
        }
        PPSListener l(std::make_shared<QSerialPort>());
        useVirtualLine(l);
        l.setSourceStatisticalDispertion(38ns);
        l.setActive(true);
        runUntilDone(l);
        l.setActive(false);

        // The edge at 1 s (or, on an inverted line, the end of its pulse at 1.1 s) only teaches
        // the polarity; the pulse starts at 2, 3 and 4 s are reported.
        const std::vector<Edge> got = takeEdges();
        ASSERT_EQ(got.size(), 3u);
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            const qint64 second = qint64(i + 2) * SEC;
            // A 3 us reading plus twice the 38 ns dispersion, stamped at its middle.
            EXPECT_EQ(got[i].duration_ns, 3076);
            EXPECT_GE(got[i].when_ns - second, 1538);
            EXPECT_LT(got[i].when_ns - second, 1538 + line.read_cost_ns);
        }
    }
}

TEST_F(PPSListenerTest, LearnsThePolarityAgainAfterPollingIsSwitchedBackOn)
{
    line.end_ns = 8 * SEC + SEC / 2;
    bool switched_off = false;
    bool switched_on = false;
    PPSListener listener(std::make_shared<QSerialPort>());
    line.hook = [&](qint64 t) {
        if (!switched_off && t >= 2 * SEC + SEC / 2) {
            switched_off = true;
            listener.setActive(false);
        } else if (switched_off && !switched_on && t >= 5 * SEC + SEC / 5) {
            switched_on = true;
            listener.setActive(true);
        }
    };
    useVirtualLine(listener);
    listener.setActive(true);
    runUntilDone(listener);
    listener.setActive(false);

    const std::vector<Edge> got = takeEdges();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].when_ns / SEC, 2);
    EXPECT_EQ(got[1].when_ns / SEC, 7);
    EXPECT_EQ(got[2].when_ns / SEC, 8);
}

TEST_F(PPSListenerTest, EdgeSeenLongAfterThePreviousReadingIsNotReported)
{
    struct Case
    {
        const char* name;
        qint64 gap_begin_ns; // no pulses from here...
        qint64 gap_end_ns;   // ...to here
        qint64 stall_at_ns;  // the polling thread loses 2 ms here (0: never)
        qint64 end_ns;
        std::vector<qint64> reported_seconds;
    };
    // Pulses 3 to 8 s missing: by 9 s the loop reads only every 600 us, so the pulse at 9 s may
    // be seen up to 600 us late. A stall just before the pulse at 3 s delays its first high
    // reading by 1 ms; a stall in that reading stretches it to 2 ms. Such an edge only brings the
    // loop back in step for the next one.
    const Case cases[] = {
        {"idle polling", 2 * SEC + SEC / 2, 8 * SEC + SEC / 2, 0, 10 * SEC + SEC / 2, {2, 10}},
        {"stall before the reading", 0, 0, 3 * SEC - SEC / 1000, 4 * SEC + SEC / 2, {2, 4}},
        {"stall in the reading", 0, 0, 3 * SEC, 4 * SEC + SEC / 2, {2, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        line.now_ns = SEC / 2;
        line.done = false;
        line.end_ns = c.end_ns;
        line.gap_begin_ns = c.gap_begin_ns;
        line.gap_end_ns = c.gap_end_ns;
        bool stalled = c.stall_at_ns == 0;
        line.hook = [&](qint64 t) {
            if (!stalled && t >= c.stall_at_ns) {
                stalled = true;
                line.now_ns += 2 * SEC / 1000;
            }
        };
        {
            std::lock_guard<std::mutex> lock(edges_mutex);
            edges.clear();
        }
        PPSListener listener(std::make_shared<QSerialPort>());
        useVirtualLine(listener);
        listener.setActive(true);
        runUntilDone(listener);
        listener.setActive(false);

        const std::vector<Edge> got = takeEdges();
        ASSERT_EQ(got.size(), c.reported_seconds.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].when_ns / SEC, c.reported_seconds[i]);
            EXPECT_LT(got[i].when_ns % SEC, 1538 + line.read_cost_ns);
        }
    }
}

TEST_F(PPSListenerTest, InactiveListenerReadsNothing)
{
    line.end_ns = 3 * SEC;
    line.window_end_ns = 3 * SEC;
    PPSListener listener(std::make_shared<QSerialPort>());
    useVirtualLine(listener);
    runUntilDone(listener);

    EXPECT_TRUE(takeEdges().empty());
    EXPECT_EQ(line.reads_in_window, 0);
}

TEST_F(PPSListenerTest, QuietLineSettlesAtOneReadingEvery600us)
{
    line.end_ns = 10 * SEC;
    line.pulse_ns = 0;
    line.window_begin_ns = 9 * SEC;
    line.window_end_ns = 10 * SEC;
    PPSListener listener(std::make_shared<QSerialPort>());
    useVirtualLine(listener);
    listener.setActive(true);
    runUntilDone(listener);
    listener.setActive(false);

    EXPECT_TRUE(takeEdges().empty());
    const qint64 reads = line.reads_in_window;
    EXPECT_GE(reads, 1000);
    EXPECT_LE(reads, 1700);
}

TEST_F(PPSListenerTest, PinoutAcceptsOnlyTheTwoLines)
{
    PPSListener listener(std::make_shared<QSerialPort>());
    EXPECT_EQ(listener.pinout(), PPSListener::PIN_RI);
    listener.setPinout(PPSListener::PIN_CTS);
    EXPECT_EQ(listener.pinout(), PPSListener::PIN_CTS);
    listener.setPinout(7);
    EXPECT_EQ(listener.pinout(), PPSListener::PIN_CTS);
    listener.setPinout();
    EXPECT_EQ(listener.pinout(), PPSListener::PIN_RI);
}

TEST_F(PPSListenerTest, DeviceThatIsNoSerialPortEndsThePollingAtOnce)
{
    PPSListener plain(std::make_shared<QBuffer>());
    plain.setActive(true);
    plain.start();
    EXPECT_TRUE(plain.wait(5000));
}

TEST_F(PPSListenerTest, SwitchedOnAgainItReadsThePortAsItIsNow)
{
    orb::test::Device a;
    orb::test::Device b;
    ASSERT_FALSE(a.path().isEmpty());
    ASSERT_FALSE(b.path().isEmpty());
    auto port = std::make_shared<QSerialPort>();
    PPSListener listener(port);
    port->setPortName(a.path());
    ASSERT_TRUE(port->open(QIODevice::ReadWrite));
    listener.setActive(true);
    EXPECT_EQ(orb::test::descriptorsOn(a.path()), 2);

    // The port moves to another device while polling stays on.
    port->close();
    port->setPortName(b.path());
    ASSERT_TRUE(port->open(QIODevice::ReadWrite));
    listener.setActive(true);
    EXPECT_EQ(orb::test::descriptorsOn(a.path()), 0);
    EXPECT_EQ(orb::test::descriptorsOn(b.path()), 2);

    listener.setActive(false);
    EXPECT_EQ(orb::test::descriptorsOn(b.path()), 1);
}

std::mutex g_messages_mutex;
QStringList g_messages;

void captureMessage(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type != QtWarningMsg)
        return;
    std::lock_guard<std::mutex> lock(g_messages_mutex);
    g_messages.append(message);
}

TEST_F(PPSListenerTest, UnreadableLineIsReportedOncePerActivation)
{
    // The real line reader on a port that is not open: every reading fails.
    line.end_ns = 2 * SEC;
    PPSListener listener(std::make_shared<QSerialPort>());
    listener.rwDI(true, [this](PPSListener::Dependency d) {
        d.systemNow = [this] {
            return std::chrono::system_clock::time_point(nanoseconds(line.now_ns.load()));
        };
        d.sleepFor = [this](std::chrono::microseconds us) { line.sleep(us); };
        return d;
    });
    listener.setPinout(PPSListener::PIN_RI);
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    listener.setActive(true);
    runUntilDone(listener);
    listener.setActive(false);
    qInstallMessageHandler(previous);

    std::lock_guard<std::mutex> lock(g_messages_mutex);
    EXPECT_EQ(g_messages.filter("modem-status lines").size(), 1)
        << g_messages.join('\n').toStdString();
}

} // namespace
