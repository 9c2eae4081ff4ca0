/*
 * Tests ParserNmea by feeding raw byte chunks to parseNmeaMessage and recording every callback, in
 * order, as a line of text. sentence() frames a body with "$", its XOR checksum and CR LF. parse()
 * returns only the calls made for one chunk, while the parser keeps unfinished lines between
 * chunks. The tests cover dispatch by sentence type, framing and checksum errors, lines split
 * across chunks or too long, RMC times, dates and positions, GSV groups, GSA counts, and the
 * receiver set-up packet.
 */
#include <orb_gnss/nmea_parser.h>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QStringList>

inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

using orb::ParserNmea;

namespace {

// Records every call, in order, as one text.
class RecordingCallback : public orb::parser_callback
{
public:
    // The overrides are const, so calls is mutable. Each rejection in these tests arrives as an
    // "error: " line followed by "not valid".
    void parse_error(const QString& message) const override { calls << "error: " + message; }
    void time_received(const orb::TimePoint& time) const override
    {
        calls << "time " + time.toQDateTime().toString(Qt::ISODateWithMs);
    }
    // Six decimals are enough to show the minutes-to-degrees conversion, as in 45.5 / 60 =
    // 0.758333.
    void position_received(int fix, double latitude, double longitude) const override
    {
        calls << QStringLiteral("position %1 %2 %3")
                     .arg(fix)
                     .arg(latitude, 0, 'f', 6)
                     .arg(longitude, 0, 'f', 6);
    }
    void data_not_valid() const override { calls << "not valid"; }
    // Each satellite is printed as its five fields joined by slashes, in the order listed; the
    // items are joined by spaces.
    void visible_satellites_received(const orb::visible_satellite_list& satellites) const override
    {
        QStringList items;
        for (const orb::visible_satellite& s : satellites)
            items << QStringLiteral("%1/%2/%3/%4/%5")
                         .arg(s.satellite_system)
                         .arg(s.on_board_number)
                         .arg(s.height_mask_degrees)
                         .arg(s.azimuth_degrees)
                         .arg(s.signal_noise_ratio);
        calls << "visible " + items.join(' ');
    }
    void used_satellites_received(qint16 gps, qint16 glonass) const override
    {
        calls << QStringLiteral("used %1 %2").arg(gps).arg(glonass);
    }

    mutable QStringList calls;
};

// "$", body, "*", checksum, CR LF.
QByteArray sentence(const QByteArray& body)
{
    // The checksum is the XOR of every body byte. QByteArray::number gives lower-case hex, padded
    // to two digits, so "AK" gives "0a".
    quint8 crc = 0;
    for (const char c : body)
        crc ^= quint8(c);
    return "$" + body + "*" + QByteArray::number(crc, 16).rightJustified(2, '0') + "\r\n";
}

// The body has 13 comma-separated parts. 5545.500 N is 55 + 45.5/60 = 55.758333, 03705.250 E is 37
// + 5.25/60 = 37.087500, and the date 101226 is 10 December 2026.
const QByteArray RMC_BODY = "GPRMC,083559.00,A,5545.500,N,03705.250,E,0.1,,101226,,,A";

class NmeaParserTest : public ::testing::Test
{
protected:
    // The calls are cleared first, so the result holds only what this chunk caused. The parser
    // itself is not reset, which lets later calls complete a line begun earlier.
    QStringList parse(const QByteArray& data)
    {
        callback.calls.clear();
        parser.parseNmeaMessage(data);
        return callback.calls;
    }

    RecordingCallback callback;
    // `callback` is declared first, so it is built before the parser that is given its address and
    // destroyed after it.
    ParserNmea parser{&callback};
};

} // namespace

// RMC reports the position before the time. GSA counts 05 and 12 as GPS and 70 as GLONASS. GSV
// gives system 0 for a GL talker. GGA, a BD talker and a lower-case talker all pass with no call
// at all.
TEST_F(NmeaParserTest, DispatchesSupportedSentencesByType)
{
    const QStringList rmc = {"position 1 55.758333 37.087500", "time 2026-12-10T08:35:59.000Z"};
    EXPECT_EQ(parse(sentence(RMC_BODY)), rmc);
    EXPECT_EQ(parse(sentence("GNGSA,A,3,05,12,70,,,,,,,,,,1.5,0.9,1.2")), QStringList("used 2 1"));
    EXPECT_EQ(parse(sentence("GLGSV,1,1,01,70,45,120,38")), QStringList("visible 0/70/45/120/38"));

    // Other talkers and sentence types pass without a report.
    EXPECT_TRUE(parse(sentence("GPGGA,083559.00,5545.500,N,03705.250,E,1,08,,,M,,M,,")).isEmpty());
    EXPECT_TRUE(parse(sentence("BDRMC,083559.00,A,5545.500,N,03705.250,E,,,101226,,,A")).isEmpty());
    EXPECT_TRUE(parse(sentence("gpRMC,083559.00,A,5545.500,N,03705.250,E,,,101226,,,A")).isEmpty());
}

TEST_F(NmeaParserTest, RejectsBrokenLinesWithTheirMessage)
{
    // The checksum of this body (2c) has a letter, so upper-casing it changes the line.
    QByteArray upper_crc = sentence("GPGSA,A,3,01,,,,,,,,,,,,1,1,1");
    // The two hex digits just before CR LF are swapped for their upper-case form.
    upper_crc.replace(upper_crc.size() - 4, 2, upper_crc.mid(upper_crc.size() - 4, 2).toUpper());
    ASSERT_TRUE(upper_crc.endsWith("*2C\r\n"));
    QByteArray wrong_crc = sentence(RMC_BODY);
    // The last checksum digit sits just before CR LF. It becomes '1' if it was '0', and '0'
    // otherwise, so it always differs from the correct digit.
    wrong_crc[wrong_crc.size() - 3] = wrong_crc[wrong_crc.size() - 3] == '0' ? '1' : '0';
    QByteArray body12 = RMC_BODY;
    // Dropping ",A" removes the mode field, leaving 12 parts, which RMC does not accept.
    body12.chop(2); // drops the mode field: 12 parts

    const struct
    {
        const char* what;
        QByteArray line;
        QString error; // empty: accepted (the GSA of one GPS satellite)
    } cases[] = {
        {"upper-case checksum digits", upper_crc, ""},
        {"no dollar", "GPRMC,1*00\r\n", "[NMEA] Message ('GPRMC,1*00') does not begin with '$'"},
        {"wrong checksum", wrong_crc,
         QString("[NMEA] Invalid CRC [written: %1, actual %2] from message '%3'")
             .arg(QString(wrong_crc.mid(wrong_crc.size() - 4, 2)),
                  QString(sentence(RMC_BODY).mid(sentence(RMC_BODY).size() - 4, 2)),
                  QString(wrong_crc.left(wrong_crc.size() - 2)))},
        {"no checksum", "$" + RMC_BODY + "\r\n",
         "[NMEA] Message ('$" + RMC_BODY + "') does not end with '*' and two hexadecimal digits"},
        {"checksum not at the end", "$GPRMC,1*00,2\r\n",
         "[NMEA] Message ('$GPRMC,1*00,2') does not end with '*' and two hexadecimal digits"},
        {"RMC of 12 parts", sentence(body12),
         "[NMEA] Could not parse line '" + sentence(body12).chopped(2) + "'"},
        {"RMC status neither A nor V", sentence("GPRMC,083559,X,,,,,,,101226,,,A"),
         "[NMEA] Could not parse line '" + sentence("GPRMC,083559,X,,,,,,,101226,,,A").chopped(2) +
             "'"},
        {"GSA satellite 0", sentence("GPGSA,A,3,0,,,,,,,,,,,,1,1,1"),
         "[NMEA] Could not parse line '" + sentence("GPGSA,A,3,0,,,,,,,,,,,,1,1,1").chopped(2) +
             "'"},
        {"GSV with a half satellite", sentence("GPGSV,1,1,01,05,10"),
         "[NMEA] Could not parse line '" + sentence("GPGSV,1,1,01,05,10").chopped(2) + "'"},
        {"GSV with unreadable number", sentence("GPGSV,1,1,01,x5,10,20,30"),
         "[NMEA] Could not parse line '" + sentence("GPGSV,1,1,01,x5,10,20,30").chopped(2) + "'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const QStringList calls = parse(c.line);
        if (c.error.isEmpty()) {
            // The upper-case checksum passes, and the single satellite 01 counts as one GPS
            // satellite.
            EXPECT_EQ(calls, QStringList("used 1 0"));
        } else {
            EXPECT_EQ(calls, QStringList({"error: " + c.error, "not valid"}));
        }
    }
}

TEST_F(NmeaParserTest, CutsLinesAcrossAndWithinChunks)
{
    const QByteArray a = sentence("GPGSA,A,3,01,,,,,,,,,,,,1,1,1");
    const QByteArray b = sentence("GPGSA,A,3,65,66,,,,,,,,,,,1,1,1");

    // Two complete lines in one chunk are both handled, in order.
    EXPECT_EQ(parse(a + b), QStringList({"used 1 0", "used 0 2"}));

    // Byte by byte, the CR and LF arriving separately.
    QStringList calls;
    // The extra empty CR LF between the two sentences produces no call, and a CR and LF arriving
    // in separate chunks still end a line.
    for (const char c : a + "\r\n\r\n" + b)
        calls << parse(QByteArray(1, c));
    EXPECT_EQ(calls, QStringList({"used 1 0", "used 0 2"}));
}

TEST_F(NmeaParserTest, DropsOverlongLinesAndBoundsTheBuffer)
{
    const QString too_long = QString("[NMEA] Line longer than %1 bytes has been dropped")
                                 .arg(ParserNmea::MAX_LINE_LENGTH);
    const QByteArray good = sentence("GPGSA,A,3,01,,,,,,,,,,,,1,1,1");

    // A complete line one byte too long.
    const QByteArray long_line = "$GP" + QByteArray(ParserNmea::MAX_LINE_LENGTH - 4, 'x') + "\r\n";
    EXPECT_EQ(parse(long_line + good),
              QStringList({"error: " + too_long, "not valid", "used 1 0"}));

    // A peer that never ends its line: reported once, its tail skipped up to the next end marker.
    QStringList calls;
    // The 10,000 bytes with no end marker are reported once, not once per chunk. The CR in
    // "tail\r" and the LF in the next chunk together close the skipped line, so the good sentence
    // after them parses normally.
    for (int i = 0; i < 100; ++i)
        calls << parse(QByteArray(100, 'y'));
    calls << parse("tail\r");
    calls << parse("\n" + good);
    EXPECT_EQ(calls, QStringList({"error: " + too_long, "not valid", "used 1 0"}));
}

// Fraction digits are truncated, not rounded (.1239 gives .123). Four digits, a bare dot, a
// non-digit, hour 25 or an empty field give no time and no error. The empty position fields give
// no position call either.
TEST_F(NmeaParserTest, ReadsRmcTimesWithAnyNumberOfDecimals)
{
    const struct
    {
        const char* time;
        const char* expected; // empty: no time reported
    } cases[] = {
        {"083559", "08:35:59.000"},
        {"083559.5", "08:35:59.500"},
        {"083559.00", "08:35:59.000"},
        {"083559.123", "08:35:59.123"},
        {"083559.1239", "08:35:59.123"},
        {"0835", ""},
        {"083559.", ""},
        {"08355a", ""},
        {"250000", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time);
        const QStringList calls =
            parse(sentence(QByteArray("GPRMC,") + c.time + ",A,,,,,,,101226,,,A"));
        const QStringList expected =
            *c.expected ? QStringList(QString("time 2026-12-10T%1Z").arg(c.expected))
                        : QStringList();
        EXPECT_EQ(calls, expected);
    }
}

// Two-digit years land between 49 years back and 50 years ahead of the current year. Day 29 of
// 02/24 is accepted as 2024, and day 32 is dropped silently.
TEST_F(NmeaParserTest, PutsTwoDigitYearsIntoTheNearestCentury)
{
    const int year = QDateTime::currentDateTimeUtc().date().year();
    // The date field is built as ddmm followed by the year's last two digits, zero-padded.
    const auto rmcOn = [](int yy, const char* day_month) {
        return sentence("GPRMC,120000,A,,,,,,," + QByteArray(day_month) +
                        QByteArray::number(yy % 100).rightJustified(2, '0') + ",,,A");
    };
    EXPECT_EQ(parse(rmcOn(year, "0102")),
              QStringList(QString("time %1-02-01T12:00:00.000Z").arg(year)));
    // Fifty years ahead still counts as ahead; 51 years ahead is 49 years back.
    EXPECT_EQ(parse(rmcOn(year + 50, "0102")),
              QStringList(QString("time %1-02-01T12:00:00.000Z").arg(year + 50)));
    EXPECT_EQ(parse(rmcOn(year - 49, "0102")),
              QStringList(QString("time %1-02-01T12:00:00.000Z").arg(year - 49)));
    // A leap day is checked in its own century, not in 19yy.
    EXPECT_EQ(parse(sentence("GPRMC,120000,A,,,,,,,290224,,,A")),
              QStringList("time 2024-02-29T12:00:00.000Z"));
    EXPECT_TRUE(parse(sentence("GPRMC,120000,A,,,,,,,320126,,,A")).isEmpty());
}

// A position is reported only when all four fields are present, the letters are N/S and E/W, and
// no minus sign or nan appears. Minutes must be below 60, and the results must stay within 90° and
// 180°. 9000.001 is 90.0000167°, so it is refused, while 0000 without decimals is accepted.
TEST_F(NmeaParserTest, ReportsOnlyPositionsThatCanBe)
{
    const struct
    {
        const char* fields; // latitude, N/S, longitude, E/W
        const char* position;
    } cases[] = {
        {"5545.500,N,03705.250,E", "position 1 55.758333 37.087500"},
        {"5545.500,S,03705.250,W", "position 1 -55.758333 -37.087500"},
        {"9000.000,N,18000.000,W", "position 1 90.000000 -180.000000"},
        {"0000,N,00000,E", "position 1 0.000000 0.000000"},
        {"5545.500,X,03705.250,E", ""},
        {"5545.500,N,03705.250,", ""},
        {",N,03705.250,E", ""},
        {"9000.001,N,03705.250,E", ""},
        {"5560.000,N,03705.250,E", ""},
        {"5545.500,N,18000.100,E", ""},
        {"-5545.500,N,03705.250,E", ""},
        {"nan,N,03705.250,E", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        // The time and date fields are empty, so only a position call can appear.
        const QStringList calls = parse(sentence(QByteArray("GPRMC,,A,") + c.fields + ",,,,,,A"));
        EXPECT_EQ(calls, *c.position ? QStringList(c.position) : QStringList());
    }
}

// Status V gives only "not valid", with neither a position nor a time, although both fields are
// filled.
TEST_F(NmeaParserTest, RmcWithStatusVOnlySaysDataNotValid)
{
    EXPECT_EQ(parse(sentence("GPRMC,083559.00,V,5545.500,N,03705.250,E,,,101226,,,N")),
              QStringList("not valid"));
}

// A GSV group is reported only when its last sentence arrives. Empty elevation and SNR fields read
// as 255 and an empty azimuth as 65535. A new sentence 1 throws away a half-gathered group, so
// first + last gives exactly one call.
TEST_F(NmeaParserTest, GathersGsvGroupsAndChecksTheirCount)
{
    // Empty elevation, azimuth and SNR fields read as their largest values.
    const QByteArray first = sentence("GPGSV,2,1,05,01,10,100,40,02,,,,03,30,300,,04,40,,20");
    const QByteArray last = sentence("GPGSV,2,2,05,05,50,50,50");
    EXPECT_TRUE(parse(first).isEmpty());
    EXPECT_EQ(parse(last), QStringList("visible 0/1/10/100/40 0/2/255/65535/255 0/3/30/300/255 "
                                       "0/4/40/65535/20 0/5/50/50/50"));

    // A group that starts again drops what the broken one gathered.
    parse(first);
    EXPECT_EQ(parse(first + last).size(), 1);

    // NMEA 4.10 signal id after the satellites; an empty group.
    EXPECT_EQ(parse(sentence("GAGSV,1,1,01,301,10,20,30,7")), QStringList("visible 0/45/10/20/30"));
    // A group declaring no satellites still reports, with an empty list.
    EXPECT_EQ(parse(sentence("GPGSV,1,1,00")), QStringList("visible "));

    // Three sentences declaring 10 satellites but carrying 9.
    const QByteArray group[] = {
        sentence("GPGSV,3,1,10,01,,,,02,,,,03,,,,04,,,"),
        sentence("GPGSV,3,2,10,05,,,,06,,,,07,,,,08,,,"),
        sentence("GPGSV,3,3,10,09,,,"),
    };
    EXPECT_TRUE(parse(group[0] + group[1]).isEmpty());
    // A count that does not match gives two errors and then "not valid", and the whole group is
    // dropped.
    EXPECT_EQ(parse(group[2]),
              QStringList({"error: Incorrect satellite count: declared = 10, real = 9",
                           "error: [NMEA] Could not parse line '" + group[2].chopped(2) + "'",
                           "not valid"}));
    // The failed group left nothing behind.
    EXPECT_EQ(parse(sentence("GPGSV,1,1,01,09,,,")), QStringList("visible 0/9/255/65535/255"));

    // Numbers that cannot describe a group.
    for (const char* body : {"GPGSV,1,2,01,09,,,", "GPGSV,0,0,01,09,,,", "GPGSV,1,1,01"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(parse(sentence(body)).value(1), "not valid");
    }
}

// Numbers 1 to 32 count as GPS and 65 to 96 as GLONASS; 33, 64, 97 and 120 count as neither. A
// trailing system-id field is accepted, and an empty list gives 0 0.
TEST_F(NmeaParserTest, CountsUsedGpsAndGlonassSatellites)
{
    const struct
    {
        const char* body;
        const char* result;
    } cases[] = {
        {"GPGSA,A,3,05,12,70,,,,,,,,,,1.5,0.9,1.2", "used 2 1"},
        {"GNGSA,A,3,33,64,97,120,,,,,,,,,1.5,0.9,1.2", "used 0 0"},
        {"GNGSA,A,3,65,96,32,,,,,,,,,,1.5,0.9,1.2,2", "used 1 2"}, // NMEA 4.10 system id
        {"GPGSA,A,1,,,,,,,,,,,,,,,", "used 0 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(parse(sentence(c.body)), QStringList(c.result));
    }
}

// The set-up command is a fixed PMTK314 sentence, framed with the same lower-case checksum and CR
// LF.
TEST(NmeaParser, MakesTheReceiverSetUpCommand)
{
    EXPECT_EQ(ParserNmea::makeInitialPacket(),
              QByteArray("$PMTK314,1,1,1,1,1,5,0,0,0,0,0,0,0,0,0,0,0,1,0*2d\r\n"));
}
