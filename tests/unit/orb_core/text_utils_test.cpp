/*
 * Tests the text conversions for durations and UTC offsets. A duration becomes a signed
 * hours:minutes:seconds form with separate millisecond, microsecond and nanosecond fields. A UTC
 * offset becomes ±hh:mm text, which has a parser and a round trip.
 */
#include <orb_core/text_utils.h>

#include <gtest/gtest.h>

#include <limits>

namespace {

// The sign is written once in front, and every field shows the magnitude: -1234567890 ns splits
// into 1 s, 234 ms, 567 us and 890 ns. Hours are not capped at two digits, and qint64 min is
// printed without overflow.
TEST(TextUtils, DurationToStringGivesEveryUnitOneSign)
{
    const struct
    {
        qint64 ns;
        const char* expected;
    } cases[] = {
        {0, "+00:00:00.000ms000us000ns"},
        {-1, "-00:00:00.000ms000us001ns"},
        {-1234567890, "-00:00:01.234ms567us890ns"},
        {5400000000000, "+01:30:00.000ms000us000ns"},
        {360000000000000, "+100:00:00.000ms000us000ns"},
        {3599999999999, "+00:59:59.999ms999us999ns"},
        {-3723004005006, "-01:02:03.004ms005us006ns"},
        {std::numeric_limits<qint64>::max(), "+2562047:47:16.854ms775us807ns"},
        {std::numeric_limits<qint64>::min(), "-2562047:47:16.854ms775us808ns"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ns);
        EXPECT_EQ(orb::durationToString(std::chrono::nanoseconds(c.ns)), QString(c.expected));
    }
}

// Seconds below a whole minute are dropped, yet the sign still follows the input, so -59 gives
// "-00:00". Values beyond ±99:59, and qint32 min, yield a null QString instead of text.
TEST(TextUtils, OffsetSecToIso8601SignFollowsTheSeconds)
{
    const struct
    {
        qint32 secs;
        const char* expected;
    } cases[] = {
        {0, "+00:00"},       {19800, "+05:30"},
        {-19800, "-05:30"},  {-59, "-00:00"},
        {59, "+00:00"},      {359999, "+99:59"},
        {-359999, "-99:59"}, {std::numeric_limits<qint32>::min(), nullptr},
        {360000, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secs);
        const QString text = orb::offsetSecToISO8601(c.secs);
        if (c.expected)
            EXPECT_EQ(text, QString(c.expected));
        else
            EXPECT_TRUE(text.isNull()) << text.toStdString();
    }
}

// Any text that is not a sign, two digits, a colon and two digits maps to NO_UTC_OFFSET. "-99:59"
// gives -(99 * 3600 + 59 * 60) = -359940.
TEST(TextUtils, OffsetIso8601ToSecAcceptsOnlySignTwoDigitsColonTwoDigits)
{
    const struct
    {
        const char* text;
        qint32 expected;
    } cases[] = {
        {"+05:30", 19800},
        {"-05:30", -19800},
        {"+00:00", 0},
        {"-99:59", -359940},
        {"05:30", orb::NO_UTC_OFFSET},
        {"+5:30", orb::NO_UTC_OFFSET},
        {"+05:300", orb::NO_UTC_OFFSET},
        {"*05:30", orb::NO_UTC_OFFSET},
        {"+05-30", orb::NO_UTC_OFFSET},
        {"++5:30", orb::NO_UTC_OFFSET},
        {"+ 5:30", orb::NO_UTC_OFFSET},
        {"+0x:30", orb::NO_UTC_OFFSET},
        {"", orb::NO_UTC_OFFSET},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(orb::offsetISO8601ToSec(QString::fromLatin1(c.text)), c.expected);
    }
    // The failure value is qint32 max, so it cannot be mistaken for any offset inside ±99:59.
    EXPECT_EQ(orb::NO_UTC_OFFSET, 2147483647);
}

TEST(TextUtils, OffsetTextsRoundTripOnWholeMinutes)
{
    // Steps of 37 minutes cover the whole ±99:59 range on whole minutes only, since the text form
    // loses seconds.
    for (qint32 secs = -359940; secs <= 359940; secs += 60 * 37) {
        SCOPED_TRACE(secs);
        EXPECT_EQ(orb::offsetISO8601ToSec(orb::offsetSecToISO8601(secs)), secs);
    }
}

} // namespace
