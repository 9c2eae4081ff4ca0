/*
 * Tests orb::TimePoint, a count of seconds since 1900 plus nanoseconds, and orb::NtpTimeStamp.
 * They cover the text form, NTP and GPS conversions, QDateTime, chrono and plain counts,
 * arithmetic and clock precision. A default TimePoint holds the smallest 64-bit seconds value and
 * counts as invalid, and several tests check that invalid or far values come out invalid or
 * clamped instead of overflowing. Two helpers read and build the raw eight big-endian bytes of an
 * NtpTimeStamp, so tests can see its 32-bit fraction directly. The precision tests drive
 * TimePoint::precision with fake clocks so their results do not depend on the machine's timer.
 */
#include <orb_types/time_point.h>

#include <gtest/gtest.h>

#include <QDate>
#include <QTime>
#include <QVariant>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

using orb::NtpTimeStamp;
using orb::TimePoint;
using namespace std::chrono_literals;

namespace {

// One NTP era is 2^32 seconds, the span of the timestamp's 32-bit seconds field. The text test
// shows era 1 starting at 2036-02-07 06:28:16.
constexpr qint64 ERA = qint64(1) << 32;
// Seconds from 1900 to 1970, so TimePoint(UNIX, 0) formats as 1970-01-01 00:00:00.
constexpr qint64 UNIX = orb::SECONDS_BEFORE_UNIX_EPOCH;
constexpr qint64 MIN64 = std::numeric_limits<qint64>::min();
constexpr qint64 MAX64 = std::numeric_limits<qint64>::max();

// Reads bytes 4 to 7 as a big-endian fraction. This relies on the seconds-then-fraction network
// layout that the test at 143 checks.
quint32 fractionOf(const NtpTimeStamp& ts)
{
    unsigned char bytes[8];
    std::memcpy(bytes, &ts, sizeof bytes);
    return qFromBigEndian<quint32>(bytes + 4);
}

// Builds a timestamp from a raw fraction, including values such as 0xFFFFFFFF that toNtpTimeStamp
// may never produce.
NtpTimeStamp timestampWithFraction(quint32 seconds, quint32 fraction)
{
    unsigned char bytes[8];
    qToBigEndian(seconds, bytes);
    qToBigEndian(fraction, bytes + 4);
    NtpTimeStamp ts;
    std::memcpy(&ts, bytes, sizeof bytes);
    return ts;
}

} // namespace

// TimePoint(0, 0) is valid, so validity depends on the MIN64 seconds marker and not on a zero
// value.
TEST(TimePoint, DefaultIsInvalidAndHasNoTextOrDateTime)
{
    const TimePoint tp;
    EXPECT_FALSE(tp.isValid());
    EXPECT_EQ(tp.sec_since_1900, MIN64);
    EXPECT_EQ(tp.nsec, 0);
    EXPECT_TRUE(tp.toString().isEmpty());
    EXPECT_TRUE(tp.toQDateTime().isNull());
    EXPECT_EQ(tp, TimePoint());
    EXPECT_TRUE(TimePoint(0, 0).isValid());
}

// Each case is checked in both directions. A negative second count still adds its nanoseconds
// forward, so (-1, 5) reads 23:59:59.000000005 on the day before 1900.
TEST(TimePoint, TextFormRoundTrips)
{
    const struct
    {
        TimePoint tp;
        const char* text;
    } cases[] = {
        {{3760664767, 123}, "2019-03-04 05:06:07.000000123"},
        {{0, 0}, "1900-01-01 00:00:00.000000000"},
        {{UNIX, 999999999}, "1970-01-01 00:00:00.999999999"},
        {{ERA, 0}, "2036-02-07 06:28:16.000000000"},
        {{-1, 5}, "1899-12-31 23:59:59.000000005"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.tp.toString(), QString::fromLatin1(c.text));
        EXPECT_EQ(TimePoint::fromString(QString::fromLatin1(c.text)), c.tp);
    }
}

TEST(TimePoint, TextFormIgnoresTheSystemLocale)
{
    // The system locale is read once per process, so the check runs in a fresh copy of this
    // program started under a locale whose digits are not ASCII.
    const QByteArray old_locale = qgetenv("LC_ALL");
    qputenv("LC_ALL", "ar_EG.UTF-8");
    // The threadsafe style re-executes the test binary, so the child process reads LC_ALL afresh
    // and sees the Arabic locale.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const TimePoint tp(3760664767, 123);
            const QString text = QStringLiteral("2019-03-04 05:06:07.000000123");
            std::exit(tp.toString() == text && TimePoint::fromString(text) == tp ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // Restores the variable so tests run later in this process see the original environment.
    if (old_locale.isNull())
        qunsetenv("LC_ALL");
    else
        qputenv("LC_ALL", old_locale);
}

// Only the exact form YYYY-MM-DD HH:MM:SS plus nine fraction digits is accepted, with real
// calendar values and no surrounding characters.
TEST(TimePoint, FromStringRejectsEverythingButTheExactForm)
{
    const char* const texts[] = {
        "",
        "2019-03-04 05:06:07",                  // no nanoseconds
        "2019-03-04 05:06:07.00000012",         // eight digits
        "2019-3-04 05:06:07.000000123",         // one-digit month
        "2019-03-04T05:06:07.000000123",        // wrong separator
        " 2019-03-04 05:06:07.000000123",       // leading blank
        "2019-03-04 05:06:07.000000123\n",      // trailing line feed
        "2019-02-30 05:06:07.000000123",        // no such day
        "2019-13-04 05:06:07.000000123",        // no such month
        "2019-03-04 24:00:00.000000000",        // no such hour
        "2019-03-04 05:06:60.000000000",        // no leap seconds
        "99999999999-03-04 05:06:07.000000123", // year not an int
        "300000000-03-04 05:06:07.000000123",   // beyond the millisecond range
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(TimePoint::fromString(QString::fromLatin1(text)).isValid());
    }
}

// The fraction is nsec * 2^32 / 10^9, rounded half up. For example, 1 ns gives 4.29, which rounds
// to 4, and 999999999 ns gives 4294967291.7, which rounds to 4294967292. toNsecsInSec maps each
// fraction back to the original count.
TEST(TimePoint, NtpFractionRoundsHalfUp)
{
    const struct
    {
        quint32 nsec;
        quint32 fraction;
    } cases[] = {
        {0, 0},
        {1, 4},
        {500000000, 2147483648u},
        {999999999, 4294967292u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.nsec);
        const NtpTimeStamp ts = TimePoint(7, c.nsec).toNtpTimeStamp();
        EXPECT_EQ(fractionOf(ts), c.fraction);
        EXPECT_EQ(ts.toNsecsInSec(), c.nsec);
    }
    // The largest fraction must not round up to a whole second.
    EXPECT_EQ(timestampWithFraction(0, 0xFFFFFFFFu).toNsecsInSec(), 999999999u);
}

// 500000000 ns is exactly half a second, so the fraction is 0x80000000. Equality compares both the
// seconds and the fraction.
TEST(TimePoint, NtpTimeStampIsStoredInNetworkOrder)
{
    const NtpTimeStamp ts(0x01020304u, 500000000);
    unsigned char bytes[8];
    std::memcpy(bytes, &ts, sizeof bytes);
    const unsigned char expected[8] = {0x01, 0x02, 0x03, 0x04, 0x80, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(bytes, expected, sizeof bytes), 0);
    EXPECT_EQ(ts.toSecsSince1900(), 0x01020304u);
    EXPECT_EQ(ts, NtpTimeStamp(0x01020304u, 500000000));
    EXPECT_NE(ts, NtpTimeStamp(0x01020304u, 500000001));
    EXPECT_NE(ts, NtpTimeStamp(0x01020305u, 500000000));
}

// One nanosecond is about 4.29 fraction units, so every count should survive the round trip. The
// edges of the second are checked densely and the middle in steps of 997.
TEST(TimePoint, NtpRoundTripKeepsEveryNanosecondCount)
{
    const auto check = [](qint64 nsec) {
        const TimePoint tp(3760664767, nsec);
        const TimePoint back = TimePoint::fromNtpTimeStamp(tp.toNtpTimeStamp());
        if (back != tp)
            ADD_FAILURE() << "nanoseconds " << nsec << " came back as " << back.nsec;
    };
    for (qint64 n = 0; n < 100000; ++n)
        check(n);
    for (qint64 n = 100000; n < orb::NSECS_PER_SEC - 100000; n += 997)
        check(n);
    for (qint64 n = orb::NSECS_PER_SEC - 100000; n < orb::NSECS_PER_SEC; ++n)
        check(n);
}

// The era argument adds era * 2^32 seconds before formatting, so 10.25 s reads as 06:28:26.25 in
// era 1.
TEST(TimePoint, NtpTimeStampTextUsesTheGivenEra)
{
    const NtpTimeStamp ts = TimePoint(10, 250000000).toNtpTimeStamp();
    EXPECT_EQ(ts.toString(0), QStringLiteral("1900-01-01 00:00:10.250000000"));
    EXPECT_EQ(ts.toString(1), QStringLiteral("2036-02-07 06:28:26.250000000"));
}

// The era is the seconds count floor-divided by 2^32, so -1 falls in era -1. setEpoch replaces the
// era and keeps the offset within it. Era INT32_MIN gives -2^63 + 5, one value above the invalid
// marker.
TEST(TimePoint, EraSplitsTheSeconds)
{
    qint32 epoch = 99;
    const NtpTimeStamp ts = TimePoint(ERA + 10, 0).toNtpTimeStamp(&epoch);
    EXPECT_EQ(epoch, 1);
    EXPECT_EQ(ts.toSecsSince1900(), 10u);

    EXPECT_EQ(TimePoint(-1, 0).epoch(), -1);
    EXPECT_EQ(TimePoint(ERA - 1, 0).epoch(), 0);

    TimePoint tp(5, 7);
    tp.setEpoch(1);
    EXPECT_EQ(tp, TimePoint(ERA + 5, 7));
    tp.setEpoch(-1);
    EXPECT_EQ(tp, TimePoint(-ERA + 5, 7));
    tp.setEpoch(std::numeric_limits<qint32>::min());
    EXPECT_EQ(tp.sec_since_1900, MIN64 + 5);
}

// The chosen era puts the result in the range [prev - 2^31, prev + 2^31). For example, with prev =
// ERA - 6, era 0 would give 10, about 2^32 away, while era 1 gives ERA + 10, 16 away. Eras whose
// result would overflow qint64 are skipped. The reference's nanoseconds play no part.
TEST(TimePoint, NtpTimeStampIsPlacedInTheNearestEra)
{
    const struct
    {
        const char* name;
        qint64 prev;
        quint32 seconds;
        qint64 expected;
    } cases[] = {
        {"just after the 2036 rollover", ERA - 6, 10, ERA + 10},
        {"reference in 1901", 44582400, 10, 10},
        {"just before the rollover, reference after it", ERA + 5, 0xFFFFFFFBu, ERA - 5},
        {"distance 2^31 - 1 stays", 0, 0x7FFFFFFFu, 0x7FFFFFFF},
        {"distance 2^31 goes to the era before", 0, 0x80000000u, 0x80000000LL - ERA},
        {"distance -2^31 stays", ERA + 0x80000000LL, 0, ERA},
        {"distance -2^31 - 1 goes to the era after", ERA + 0x80000001LL, 0, 2 * ERA},
        {"no era below the smallest", MIN64 + 1, 0xFFFFFFFFu, MIN64 + 0xFFFFFFFFLL},
        {"no era above the largest", MAX64, 0, MAX64 - 0xFFFFFFFFLL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const NtpTimeStamp ts(c.seconds, 123);
        // The timestamp's own nanoseconds are kept.
        const TimePoint tp = TimePoint::fromNtpTimeStamp(ts, TimePoint(c.prev, 999));
        EXPECT_EQ(tp.sec_since_1900, c.expected);
        EXPECT_EQ(tp.nsec, 123);
    }
    // Without a reference the timestamp stays in era 0.
    EXPECT_EQ(TimePoint::fromNtpTimeStamp(NtpTimeStamp(0xFFFFFFF0u, 0), TimePoint()),
              TimePoint(0xFFFFFFF0LL, 0));
}

// Week numbers wrap every 1024 weeks, so 2049 acts as week 1 and 2047 as 1023. The base is the
// period start nearest the system time; for June 2019 that base plus one week gives 2019-04-14.
TEST(TimePoint, GpsTimeLandsInTheRolloverPeriodNearestTheSystemTime)
{
    const TimePoint june_2019(3768336000, 0);
    const TimePoint week_1 = TimePoint::fromGpsTime(1, 0, june_2019);
    EXPECT_EQ(week_1.toString(), QStringLiteral("2019-04-14 00:00:00.000000000"));
    EXPECT_EQ(TimePoint::fromGpsTime(1023, 0, june_2019),
              TimePoint::fromGpsTime(2047, 0, june_2019));
    EXPECT_EQ(TimePoint::fromGpsTime(2049, 0, june_2019), week_1);

    // 1980 and 1999 for system times in those periods.
    EXPECT_EQ(TimePoint::fromGpsTime(0, 1500.25, TimePoint(2524953600 + 1000, 0)),
              TimePoint(2524953601, 500250000));
    EXPECT_EQ(TimePoint::fromGpsTime(0, 0, TimePoint(3144268800 + 3600, 0)),
              TimePoint(3144268800, 0));

    // Exactly half a rollover period rounds away from zero, on both sides.
    const qint64 period = 619315200;
    // The 1980 period start from the cases above, in seconds since 1900.
    const qint64 epoch = 2524953600;
    // The period index is the system time's offset from the start divided by the period, with
    // exact halves rounded away from zero. For example, +1.5 periods picks period 2 and -0.5
    // periods picks period -1.
    const struct
    {
        qint64 system;
        qint64 expected;
    } cases[] = {
        {epoch + period + period / 2 - 1, epoch + period},
        {epoch + period + period / 2, epoch + 2 * period},
        {epoch - period / 2 + 1, epoch},
        {epoch - period / 2, epoch - period},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.system);
        EXPECT_EQ(TimePoint::fromGpsTime(0, 0, TimePoint(c.system, 0)).sec_since_1900, c.expected);
    }
}

// A week must be non-negative, and milliseconds must be finite and within [0, 604800000), one
// week.
TEST(TimePoint, GpsTimeRejectsOutOfRangeInput)
{
    const TimePoint now(3768336000, 0);
    const struct
    {
        int week;
        double msecs;
    } cases[] = {
        {-1, 0},
        {0, -0.001},
        {0, 604800000.0},
        {0, std::numeric_limits<double>::quiet_NaN()},
        {0, std::numeric_limits<double>::infinity()},
        {0, -std::numeric_limits<double>::infinity()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.week << " " << c.msecs);
        EXPECT_FALSE(TimePoint::fromGpsTime(c.week, c.msecs, now).isValid());
    }

    // The last representable millisecond of week 1 is accepted.
    const TimePoint last = TimePoint::fromGpsTime(1, 604799999.999, now);
    ASSERT_TRUE(last.isValid());
    // 3764188800 is the start of week 1, so the difference is nanoseconds into the week. Rounding
    // from the double may cost up to about 2 µs, which the bounds allow.
    const qint64 into_week = last - TimePoint(3764188800, 0);
    EXPECT_GT(into_week, 604799999998000000LL / 1000);
    EXPECT_LT(into_week, 604800000000000LL);
}

TEST(TimePoint, GpsTimeWithUnusableSystemTimeDoesNotOverflow)
{
    // An invalid system time gives the first rollover period.
    EXPECT_EQ(TimePoint::fromGpsTime(1, 0, TimePoint()), TimePoint(2524953600 + 604800, 0));
    // Moving the reference by whole periods would overflow at either extreme, so the result is
    // invalid.
    EXPECT_FALSE(TimePoint::fromGpsTime(1, 0, TimePoint(MIN64 + 1, 0)).isValid());
    EXPECT_FALSE(TimePoint::fromGpsTime(1, 0, TimePoint(MAX64, 0)).isValid());
}

// QDateTime holds only milliseconds, so toQDateTime truncates 123999999 ns to 123 ms, and the
// round trip returns 123000000.
TEST(TimePoint, ConvertsToAndFromDateTime)
{
    const QDateTime one_ms(QDate(1970, 1, 1), QTime(0, 0, 0, 1), Qt::UTC);
    EXPECT_EQ(TimePoint::fromQDateTime(one_ms), TimePoint(UNIX, 1000000));
    EXPECT_FALSE(TimePoint::fromQDateTime(QDateTime()).isValid());

    const TimePoint tp(3760664767, 123999999);
    const QDateTime dt = tp.toQDateTime();
    EXPECT_EQ(dt.timeSpec(), Qt::UTC);
    EXPECT_EQ(dt, QDateTime(QDate(2019, 3, 4), QTime(5, 6, 7, 123), Qt::UTC));
    EXPECT_EQ(TimePoint::fromQDateTime(dt), TimePoint(3760664767, 123000000));

    // Before 1900 the split truncates toward zero.
    const QDateTime before(QDate(1899, 12, 31), QTime(23, 59, 59, 500), Qt::UTC);
    // The result keeps a negative nsec instead of borrowing a second.
    EXPECT_EQ(TimePoint::fromQDateTime(before), TimePoint(0, -500000000));
}

TEST(TimePoint, ConvertsToAndFromCounts)
{
    using std::chrono::system_clock;
    // Converting to Unix seconds drops the nanoseconds.
    EXPECT_EQ(TimePoint(UNIX + 10, 5).toSecondsSinceUnixEpoch(), 10);
    EXPECT_EQ(TimePoint::fromSecondsSinceUnixEpoch(-1), TimePoint(UNIX - 1, 0));
    EXPECT_EQ(TimePoint(2, 5).toNsecsSince1900(), 2000000005);
    // -1500000000 ns splits toward zero into -1 s and -500000000 ns.
    EXPECT_EQ(TimePoint::fromNsecsSince1900(-1500000000), TimePoint(-1, -500000000));

    const TimePoint tp(3760664767, 123);
    const system_clock::time_point chrono = tp.toChronoSystemClockTimePoint();
    EXPECT_EQ(chrono.time_since_epoch(), (3760664767 - UNIX) * 1000000000ns + 123ns);
    EXPECT_EQ(TimePoint::fromChronoSystemClockTimePoint(chrono), tp);
    // Half a second before 1970: the remainder keeps the sign of the count.
    EXPECT_EQ(TimePoint::fromChronoSystemClockTimePoint(system_clock::time_point(-500ms)),
              TimePoint(UNIX, -500000000));

    // The real clock always yields nanoseconds normalised into [0, 10^9).
    const TimePoint now = TimePoint::currentTime();
    EXPECT_TRUE(now.isValid());
    EXPECT_GE(now.nsec, 0);
    EXPECT_LT(now.nsec, orb::NSECS_PER_SEC);
}

// Adding or subtracting a duration carries nanosecond overflow into seconds. For example, 900 ms +
// 200 ms becomes one more second and 100 ms, and even + 0ns normalises 1500000000 ns.
TEST(TimePoint, ArithmeticNormalisesNanoseconds)
{
    const TimePoint tp(100 + UNIX, 900000000);
    EXPECT_EQ(tp + 200ms, TimePoint(101 + UNIX, 100000000));
    EXPECT_EQ(tp - 1900ms, TimePoint(99 + UNIX, 0));
    EXPECT_EQ(TimePoint(UNIX, 1500000000) + 0ns, TimePoint(UNIX + 1, 500000000));

    TimePoint moved = tp;
    moved += 3s;
    EXPECT_EQ(moved, TimePoint(103 + UNIX, 900000000));
    moved -= 3s;
    EXPECT_EQ(moved, tp);

    // The difference is in nanoseconds: 2 * 10^9 + 1 - 999999999 = 1000000002.
    EXPECT_EQ(TimePoint(10, 1) - TimePoint(8, 999999999), 1000000002);
    EXPECT_EQ(TimePoint(8, 999999999) - TimePoint(10, 1), -1000000002);
    EXPECT_EQ(tp - tp, 0);
    EXPECT_TRUE(tp.isSameSecond(TimePoint(tp.sec_since_1900, 0)));
    EXPECT_FALSE(tp.isSameSecond(TimePoint(tp.sec_since_1900 + 1, tp.nsec)));
}

// Arithmetic on an invalid operand gives an invalid result. Differences and conversions that would
// leave the qint64 range clamp to MIN64 or MAX64.
TEST(TimePoint, InvalidAndFarValuesNeverOverflow)
{
    using std::chrono::system_clock;
    const TimePoint invalid;
    const TimePoint valid(3760664767, 0);
    const TimePoint far(MAX64, 0);

    EXPECT_FALSE((invalid + 1s).isValid());
    EXPECT_FALSE((invalid - 1s).isValid());
    EXPECT_FALSE((far + 1ns).isValid());
    EXPECT_FALSE((valid + std::chrono::nanoseconds(MAX64)).isValid());
    EXPECT_FALSE((valid - std::chrono::nanoseconds(MIN64)).isValid());

    EXPECT_EQ(invalid - valid, MIN64);
    EXPECT_EQ(valid - invalid, MAX64);
    EXPECT_EQ(invalid - invalid, 0);
    EXPECT_EQ(far - valid, MAX64);
    // The exact value MIN64 - 1 is below the range, so it clamps to MIN64.
    EXPECT_EQ(TimePoint(0, MIN64) - TimePoint(0, 1), MIN64);

    EXPECT_EQ(invalid.toNsecsSince1900(), MIN64);
    EXPECT_EQ(far.toNsecsSince1900(), MAX64);
    EXPECT_EQ(invalid.toSecondsSinceUnixEpoch(), MIN64);
    EXPECT_FALSE(TimePoint::fromSecondsSinceUnixEpoch(MAX64).isValid());
    EXPECT_TRUE(far.toQDateTime().isNull());
    // MIN64 floor-divided by 2^32 is -2^31, the smallest qint32.
    EXPECT_EQ(invalid.epoch(), std::numeric_limits<qint32>::min());

    EXPECT_EQ(invalid.toChronoSystemClockTimePoint(), system_clock::time_point::min());
    EXPECT_FALSE(TimePoint::fromChronoSystemClockTimePoint(invalid.toChronoSystemClockTimePoint())
                     .isValid());
    EXPECT_EQ(far.toChronoSystemClockTimePoint(), system_clock::time_point::max());

    EXPECT_TRUE(far.toString().isEmpty()); // beyond any calendar date
}

// The expected range requires a result of at least one step, so repeated equal readings cannot
// give zero, and below the one 10 ms gap, so a single delay does not set it.
TEST(TimePoint, PrecisionIgnoresASinglePreemption)
{
    // Readings 1 us apart, one of them delayed by 10 ms, some repeated.
    const std::vector<qint64> steps = {1000, 0, 1000, 10000000, 1000, 0, 0, 1000};
    qint64 now = 3760664767LL * orb::NSECS_PER_SEC;
    size_t index = 0;
    const auto fake_clock = [&] {
        now += steps[index++ % steps.size()];
        return TimePoint::fromNsecsSince1900(now);
    };
    const qint64 result = TimePoint::precision(fake_clock);
    EXPECT_GE(result, 1000);
    EXPECT_LT(result, 10000000);
}

// The second call uses a finer clock yet expects the first result, and later calls with the real
// clock expect at least as much. This implies the value persists across calls, so the order of
// these calls matters.
TEST(TimePoint, PrecisionNeverDecreases)
{
    qint64 step = 0;
    qint64 now = 0;
    const auto fake_clock = [&] {
        now += step;
        return TimePoint::fromNsecsSince1900(now);
    };
    step = 20000000;
    const qint64 first = TimePoint::precision(fake_clock);
    EXPECT_GE(first, 20000000);
    step = 1000;
    EXPECT_EQ(TimePoint::precision(fake_clock), first);

    const qint64 real = TimePoint::precision();
    EXPECT_GE(real, first);
    EXPECT_GE(TimePoint::precision(), real);
}

// The value read back must equal the one stored, seconds and nanoseconds alike.
TEST(TimePoint, TravelsInAVariant)
{
    const TimePoint tp(3760664767, 123);
    EXPECT_EQ(QVariant::fromValue(tp).value<TimePoint>(), tp);
}
