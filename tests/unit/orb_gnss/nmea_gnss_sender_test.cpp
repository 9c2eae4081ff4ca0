/*
 * Tests NmeaGnssSender by driving it through a fake serial port and a fixed clock instead of a
 * device and a running timer. Each fixture test sends one timer event by hand and reads back the
 * sentences the port recorded. It then checks the order of the sentences, their talker, field
 * values, checksums, log output and throttling. SetUp must open the port before starting the
 * sender, inject the clock, and set a 3D solution and a position, so every tick has a fix to
 * report. Log capture is installed last, so only messages from the test body land in g_log, and
 * TearDown restores the previous handler.
 */
#include <orb_gnss/nmea_gnss_sender.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QStringList>
#include <QTest>
#include <QTimerEvent>

#include <cmath>

// gtest looks up PrintTo when it prints a failed comparison, so mismatched QString values show up
// as quoted text rather than raw bytes.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

using orb::NmeaGnssSender;
using orb::SatelliteInfo;

namespace {

// A serial port that never touches a device: open and close only switch the mode, writes are
// recorded one call per entry, and the test decides how much each write takes and how much is
// still waiting to go out.
class FakeSerialPort : public QSerialPort
{
public:
    // The port name is quoted in the short-write report. The 4800 baud gives the one-second budget
    // of 480 bytes that the throttling test is built around.
    FakeSerialPort()
    {
        setPortName(QStringLiteral("ttyNMEA"));
        setBaudRate(4800);
    }
    // The port is closed here through QIODevice, while the object is still a FakeSerialPort, so
    // QSerialPort's own destructor finds it already closed.
    ~FakeSerialPort() override
    {
        if (isOpen())
            QIODevice::close();
    }

    // Both overrides skip QSerialPort and only change QIODevice's open mode, so opening always
    // succeeds and no device is touched.
    bool open(OpenMode mode) override { return QIODevice::open(mode); }
    void close() override { QIODevice::close(); }
    // The sender sees whatever the test puts in pending, not a real output queue.
    qint64 bytesToWrite() const override { return pending; }

    // Each writeData call adds one entry holding the full buffer it was given, even when accept
    // makes it take less.
    QStringList writes;
    qint64 accept = -1; // bytes taken per write; -1 takes all
    // The number of bytes reported as still waiting to be sent; it stays at 0 unless a test sets
    // it.
    qint64 pending = 0;

protected:
    qint64 readData(char*, qint64) override { return 0; }
    // All the data is recorded, but only `taken` is returned, so a positive accept smaller than a
    // sentence (say 10) causes a short write and 0 makes every write take nothing.
    qint64 writeData(const char* data, qint64 size) override
    {
        const qint64 taken = accept < 0 ? size : std::min(size, accept);
        writes << QString::fromLatin1(data, int(size));
        return taken;
    }
};

// Collects the messages caught by captureLog while a fixture test runs; SetUp empties it before
// the handler is installed.
QStringList g_log;

// Keeps only the text of each message, whatever its type, so tests can search it with filter().
void captureLog(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_log << message;
}

class NmeaGnssSenderTest : public ::testing::Test
{
protected:
    // The port must be open before start() so the first tick can write. The 3D solution and the
    // 55.75/37.6173 position make every tick carry a fix. g_log is cleared and the handler
    // installed only at the end, so messages from setup go to the previous handler.
    void SetUp() override
    {
        port->open(QIODevice::WriteOnly);
        // The lambda reads the member `now` on every call, so a test that assigns a new time
        // changes what the next tick writes.
        sender.dependency.now = [this] { return now; };
        sender.start();
        sender.setSolutionStatus(NmeaGnssSender::SOLUTION_3D_AUTONOMUS);
        sender.setPosition(55.75, 37.6173);
        g_log.clear();
        previous_handler = qInstallMessageHandler(captureLog);
    }
    // Restoring the earlier handler stops captureLog from collecting messages in later tests,
    // including the fixture-less timer test.
    void TearDown() override { qInstallMessageHandler(previous_handler); }

    // sendEvent delivers the timer event at once, so a full send cycle finishes before this
    // returns. Clearing `writes` first leaves only this cycle's sentences in the result.
    QStringList tick()
    {
        port->writes.clear();
        QTimerEvent event(0);
        QCoreApplication::sendEvent(&sender, &event);
        return port->writes;
    }

    // The comma-separated fields of the first written sentence of the given type, "*HH" cut off.
    QStringList fields(const QStringList& lines, const QString& type)
    {
        // Characters 3 to 5 come after "$" and the two-letter talker, so a sentence matches
        // whatever its talker is. Index 0 of the result is the "$GNRMC"-style header, so field n
        // sits at index n.
        for (const QString& line : lines)
            if (line.midRef(3, 3) == type)
                return line.left(line.indexOf('*')).split(',');
        // The failure is non-fatal and the returned list is empty, so a caller's value() or mid()
        // yields empty strings and the comparison fails instead of crashing.
        ADD_FAILURE() << "no " << type.toStdString() << " sentence";
        return QStringList();
    }

    // Members are built in declaration order, so the port exists before `sender` is constructed
    // from it.
    QSharedPointer<FakeSerialPort> port = QSharedPointer<FakeSerialPort>::create();
    NmeaGnssSender sender{port};
    // 12:34:56.789 UTC on 10 December 2026, local time three hours ahead.
    QDateTime now{QDate(2026, 12, 10), QTime(15, 34, 56, 789), Qt::OffsetFromUTC, 3 * 3600};
    QtMessageHandler previous_handler = nullptr;
};

} // namespace

// Sentences go out in the order RMC, VTG, ZDA, GGA, GLL, GSV. 55.75 becomes 55° plus 0.75 × 60 =
// 45.000 minutes, giving 5545.000. 37.6173 becomes 37° plus 0.6173 × 60 = 37.038 minutes, giving
// 03737.038. The ZDA zone fields 03,00 come from the clock's three-hour offset.
TEST_F(NmeaGnssSenderTest, WritesOneTickSentenceBySentenceInOrder)
{
    // Neither satellite is marked used, so the talker stays GN and GGA counts 00 satellites. The
    // zero second argument comes out as an empty field in each GSV item.
    sender.setSatellites(
        {SatelliteInfo(5, 0, 45, 40, false), SatelliteInfo(12, 0, 310, 35, false)});

    EXPECT_EQ(tick(), QStringList({
                          "$GNRMC,123456.789,A,5545.000,N,03737.038,E,,,,,A*57\r\n",
                          "$GNVTG,,T,,M,,N,,K,A*3d\r\n",
                          "$GNZDA,123456.789,10,12,2026,03,00*4e\r\n",
                          "$GNGGA,123456.789,5545.000,N,03737.038,E,1,00,,,M,,M,,*57\r\n",
                          "$GNGLL,5545.000,N,03737.038,E,123456.789,A,A*4c\r\n",
                          "$GNGSV,1,1,02,05,,045,40,12,,310,35*62\r\n",
                      }));
    // The sender logs one "sent" line per written sentence, so six sentences give six such lines.
    EXPECT_TRUE(g_log.filter("Message has been sent to ").size() == 6)
        << g_log.join('\n').toStdString();
}

// The table shows the rule: GP when every used satellite is numbered 1 to 32, and GL when every
// used one is 65 to 96. Any other mix, any other number, or no used satellite at all gives GN.
// Satellites that are seen but not used are ignored.
TEST_F(NmeaGnssSenderTest, ChoosesTalkerFromTheUsedSatellites)
{
    const struct
    {
        const char* what;
        QList<SatelliteInfo> satellites;
        const char* talker;
    } cases[] = {
        {"GPS only", {SatelliteInfo(3, 0, 0, 0, true), SatelliteInfo(32, 0, 0, 0, true)}, "GP"},
        {"GLONASS only",
         {SatelliteInfo(65, 0, 0, 0, true), SatelliteInfo(96, 0, 0, 0, true)},
         "GL"},
        {"both", {SatelliteInfo(3, 0, 0, 0, true), SatelliteInfo(70, 0, 0, 0, true)}, "GN"},
        {"GPS used, GLONASS only seen",
         {SatelliteInfo(3, 0, 0, 0, true), SatelliteInfo(70, 0, 0, 0, false)},
         "GP"},
        {"other system used", {SatelliteInfo(40, 0, 0, 0, true)}, "GN"},
        {"GPS with another system",
         {SatelliteInfo(3, 0, 0, 0, true), SatelliteInfo(40, 0, 0, 0, true)},
         "GN"},
        {"none used", {SatelliteInfo(3, 0, 0, 0, false)}, "GN"},
        {"no satellites", {}, "GN"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sender.setSatellites(c.satellites);
        const QStringList lines = tick();
        // With no satellites there is no GSV, so a tick writes at least the other five sentences.
        ASSERT_GE(lines.size(), 5);
        for (const QString& line : lines)
            EXPECT_EQ(line.mid(1, 2), QLatin1String(c.talker)) << line.toStdString();
    }
}

// Zero degrees comes out with S and W, as the table's second row shows. -33.5 gives 33° 30' as
// 3330.000, and the sign only picks the hemisphere letter. 55.99999999 is 59.9999994 minutes,
// which rounds to 60.000, so the minutes become 00 and the degrees carry to 56.
TEST_F(NmeaGnssSenderTest, WritesPositionWithHemispheres)
{
    const struct
    {
        double latitude;
        double longitude;
        const char* lat;
        const char* ns;
        const char* lon;
        const char* ew;
    } cases[] = {
        {55.75, 37.6173, "5545.000", "N", "03737.038", "E"},
        {0, 0, "0000.000", "S", "00000.000", "W"},
        {-33.5, -0.5, "3330.000", "S", "00030.000", "W"},
        {90, 180, "9000.000", "N", "18000.000", "E"},
        {-90, -180, "9000.000", "S", "18000.000", "W"},
        // Minutes that round up to 60 carry into the degrees.
        {55.99999999, 179.99999999, "5600.000", "N", "18000.000", "E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.latitude << " " << c.longitude);
        sender.setPosition(c.latitude, c.longitude);
        const QStringList lines = tick();
        const QStringList rmc = fields(lines, "RMC");
        const QStringList gga = fields(lines, "GGA");
        const QStringList gll = fields(lines, "GLL");
        const QStringList expected = {c.lat, c.ns, c.lon, c.ew};
        // The same four fields sit at different offsets. RMC has time and status before them, GGA
        // only the time, and in GLL they come first.
        EXPECT_EQ(rmc.mid(3, 4), expected);
        EXPECT_EQ(gga.mid(2, 4), expected);
        EXPECT_EQ(gll.mid(1, 4), expected);
    }
}

// A valid position is set first. Each out-of-range or NaN pair is then dropped whole, so neither
// coordinate changes.
TEST_F(NmeaGnssSenderTest, IgnoresPositionsOutOfRange)
{
    sender.setPosition(45, 120);
    const double invalid[][2] = {{91, 0}, {45, 181}, {-90.5, 0}, {0, -180.1}, {NAN, 0}, {0, NAN}};
    for (const auto& position : invalid)
        sender.setPosition(position[0], position[1]);
    EXPECT_EQ(sender.latitude(), 45);
    EXPECT_EQ(sender.longitude(), 120);
}

// Each solution code maps to RMC status (field 2), a mode letter shared by RMC (11), VTG (9) and
// GLL (7), the GGA fix (6) and GLL validity (6). Code 1 gives RMC status V while GLL still says A.
TEST_F(NmeaGnssSenderTest, ReportsSolutionThroughStatusAndModeLetters)
{
    const struct
    {
        int solution;
        const char* status; // RMC
        const char* mode;   // RMC, VTG, GLL
        const char* fix;    // GGA
        const char* valid;  // GLL
    } cases[] = {
        {0, "V", "N", "0", "V"}, {1, "V", "E", "1", "A"}, {2, "A", "A", "1", "A"},
        {3, "A", "D", "1", "A"}, {4, "A", "A", "1", "A"}, {5, "A", "D", "1", "A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.solution);
        sender.setSolutionStatus(c.solution);
        const QStringList lines = tick();
        EXPECT_EQ(fields(lines, "RMC").value(2), c.status);
        EXPECT_EQ(fields(lines, "RMC").value(11), c.mode);
        EXPECT_EQ(fields(lines, "VTG").value(9), c.mode);
        EXPECT_EQ(fields(lines, "GGA").value(6), c.fix);
        EXPECT_EQ(fields(lines, "GLL").value(6), c.valid);
        EXPECT_EQ(fields(lines, "GLL").value(7), c.mode);
    }
}

// resetPosition keeps writing the last coordinates but sends the same letters as solution 0:
// status V, mode N, fix 0, GLL V.
TEST_F(NmeaGnssSenderTest, ResetPositionKeepsCoordinatesButDropsTheFix)
{
    sender.resetPosition();
    const QStringList lines = tick();
    EXPECT_EQ(fields(lines, "RMC").mid(2, 5),
              QStringList({"V", "5545.000", "N", "03737.038", "E"}));
    EXPECT_EQ(fields(lines, "RMC").value(11), "N");
    EXPECT_EQ(fields(lines, "GGA").value(6), "0");
    EXPECT_EQ(fields(lines, "GLL").value(6), "V");
}

// Field 7 counts used satellites across all systems: 3, 70 and 40 give "03", and the unused 4 is
// not counted.
TEST_F(NmeaGnssSenderTest, CountsUsedSatellitesInGga)
{
    sender.setSatellites({SatelliteInfo(3, 0, 0, 0, true), SatelliteInfo(70, 0, 0, 0, true),
                          SatelliteInfo(40, 0, 0, 0, true), SatelliteInfo(4, 0, 0, 0, false)});
    EXPECT_EQ(fields(tick(), "GGA").value(7), "03");
}

// Each GSV sentence holds at most four satellites and at most nine sentences are written, so 36 is
// the most reported. With 40 satellites, four are dropped and the in-view field says 36, not 40.
// Five satellites take two sentences, and the last one holds a single satellite.
TEST_F(NmeaGnssSenderTest, SplitsSatellitesIntoAtMostNineGsvSentences)
{
    const struct
    {
        int satellites;
        QStringList headers; // total, number, in view of each GSV sentence
        int last_items;      // satellites in the last sentence
    } cases[] = {
        {0, {}, 0},
        {4, {"1,1,04"}, 4},
        {5, {"2,1,05", "2,2,05"}, 1},
        {36,
         {"9,1,36", "9,2,36", "9,3,36", "9,4,36", "9,5,36", "9,6,36", "9,7,36", "9,8,36", "9,9,36"},
         4},
        {40,
         {"9,1,36", "9,2,36", "9,3,36", "9,4,36", "9,5,36", "9,6,36", "9,7,36", "9,8,36", "9,9,36"},
         4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.satellites);
        QList<SatelliteInfo> list;
        for (int i = 1; i <= c.satellites; ++i)
            list << SatelliteInfo(i, 10, 100 + i, 30, false);
        sender.setSatellites(list);
        QStringList headers;
        QStringList last;
        // Only the last GSV sentence's fields are left in `last` after the loop; the header of
        // every sentence goes into `headers`.
        for (const QString& line : tick())
            if (line.startsWith("$GNGSV")) {
                last = line.left(line.indexOf('*')).split(',');
                headers << last.mid(1, 3).join(',');
            }
        EXPECT_EQ(headers, c.headers);
        if (!c.headers.isEmpty()) {
            // Four leading entries (header, total, number, in view) are followed by four per
            // satellite. The second sentence for five satellites has 8 entries, and (8 − 4) / 4 =
            // 1.
            EXPECT_EQ((last.size() - 4) / 4, c.last_items);
        }
    }
}

TEST_F(NmeaGnssSenderTest, WritesEmptyFieldsForSatelliteValuesOutOfRange)
{
    // A satellite number of 100, an azimuth of 1000 and an SNR of 100 are each written as an empty
    // field rather than as their value.
    sender.setSatellites({SatelliteInfo(100, 0, 1000, 100, false)});
    EXPECT_EQ(fields(tick(), "GSV").mid(4), QStringList({"", "", "", ""}));
}

// Both zone fields carry the sign. −3:30 gives "-03","-30" and −0:30 gives "00","-30". The time
// and date fields stay in UTC, whatever the offset.
TEST_F(NmeaGnssSenderTest, WritesLocalZoneWithItsSign)
{
    const struct
    {
        int offset_seconds;
        const char* hours;
        const char* minutes;
    } cases[] = {
        {0, "00", "00"},
        {5 * 3600 + 30 * 60, "05", "30"},
        {-(3 * 3600 + 30 * 60), "-03", "-30"},
        {-(30 * 60), "00", "-30"},
        {14 * 3600, "14", "00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset_seconds);
        // `now` is read through the injected clock lambda on every tick, so assigning it here is
        // enough.
        now = QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5, 6), Qt::UTC)
                  .toOffsetFromUtc(c.offset_seconds);
        EXPECT_EQ(fields(tick(), "ZDA"),
                  QStringList({"$GNZDA", "030405.006", "02", "01", "2026", c.hours, c.minutes}));
    }
}

// stop() silences the sender, and so does a closed port even when the sender is active. Neither
// case logs anything, and reopening the port resumes writing on the next tick.
TEST_F(NmeaGnssSenderTest, WritesNothingWhileInactiveOrPortClosed)
{
    sender.stop();
    EXPECT_TRUE(tick().isEmpty());
    sender.setActive(true);
    port->close();
    EXPECT_TRUE(tick().isEmpty());
    EXPECT_TRUE(g_log.isEmpty()) << g_log.join('\n').toStdString();
    port->open(QIODevice::WriteOnly);
    EXPECT_FALSE(tick().isEmpty());
}

// With accept = 10, every sentence of two ticks is short, yet only one report is logged. It quotes
// the first failed sentence and names the port. A fully successful tick ends the run of failures,
// so the next failure (accept = 0) is logged again.
TEST_F(NmeaGnssSenderTest, ReportsShortWritesOncePerRunOfFailures)
{
    const QString failure = "Server NMEA could not write the whole message";
    port->accept = 10;
    tick();
    tick();
    ASSERT_EQ(g_log.filter(failure).size(), 1) << g_log.join('\n').toStdString();
    const QString report = g_log.filter(failure).first();
    EXPECT_TRUE(report.contains("('$GNRMC,123456.789,A,5545.000,N,03737.038,E,,,,,A*57"));
    EXPECT_TRUE(report.contains("') to the serial port ttyNMEA."));

    port->accept = -1;
    EXPECT_EQ(tick().size(), 5); // every sentence is still tried
    port->accept = 0;
    tick();
    EXPECT_EQ(g_log.filter(failure).size(), 2);
}

TEST_F(NmeaGnssSenderTest, SkipsTicksWhileTheLineHoldsMoreThanASecond)
{
    // Exactly 480 pending bytes is still written, so a tick is skipped only when more than one
    // second's worth is queued.
    port->pending = 481; // 4800 baud carries 480 bytes a second
    EXPECT_TRUE(tick().isEmpty());
    EXPECT_TRUE(tick().isEmpty());
    port->pending = 480;
    EXPECT_EQ(tick().size(), 5);
}

TEST_F(NmeaGnssSenderTest, TakesSatellitesThroughQueuedCalls)
{
    const QList<SatelliteInfo> list = {SatelliteInfo(7, 20, 30, 40, true)};
    // The queued call runs only when processEvents dispatches it. invokeMethod returning true
    // shows that setSatellites is reachable by name and that its QList<SatelliteInfo> argument can
    // be queued.
    ASSERT_TRUE(QMetaObject::invokeMethod(&sender, "setSatellites", Qt::QueuedConnection,
                                          Q_ARG(QList<orb::SatelliteInfo>, list)));
    QCoreApplication::processEvents();
    EXPECT_EQ(sender.satellites(), list);
}

// Without the fixture there is no injected clock and no manual tick, so start() alone must arm the
// sender's own timer; the wait allows up to 3 seconds for the first write.
TEST(NmeaGnssSender, TicksOnItsOwnTimer)
{
    auto port = QSharedPointer<FakeSerialPort>::create();
    port->open(QIODevice::WriteOnly);
    NmeaGnssSender sender(port);
    sender.start();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !port->writes.isEmpty(); }, 3000));
}
