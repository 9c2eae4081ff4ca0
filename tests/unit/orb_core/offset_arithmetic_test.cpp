/*
 * Table-driven tests for the offset arithmetic helpers: the trimmed mean of a list of nanosecond
 * offsets, the trimmed mean of the differences between consecutive offsets, the magnitude of a
 * duration, and the shift of a timeval by an offset. Each table runs in a loop with SCOPED_TRACE,
 * so a failure names its case. toList wraps the raw qint64 counts into nanoseconds in their given
 * order.
 */
#include <orb_core/offset_arithmetic.h>

#include <gtest/gtest.h>

#include <limits>

using orb::nanoseconds;

namespace {

// These extremes check the helpers at the ends of the 64-bit range, where a plain sum or negation
// would overflow.
constexpr qint64 MAX_NS = std::numeric_limits<qint64>::max();
constexpr qint64 MIN_NS = std::numeric_limits<qint64>::min();

QList<nanoseconds> toList(std::initializer_list<qint64> values)
{
    QList<nanoseconds> list;
    for (qint64 value : values)
        list.append(nanoseconds(value));
    return list;
}

struct AverageCase
{
    const char* name;
    std::initializer_list<qint64> values;
    qint64 expected;
};

TEST(OffsetArithmetic, FilteredAverageDropsAQuarterAtEachEndAndTruncatesTowardZero)
{
    const AverageCase cases[] = {
        {"empty list", {}, 0},
        {"single value", {5}, 5},
        {"three values give their plain mean", {1, 2, 10}, 4},
        {"four values keep the middle two", {1, 2, 3, 100}, 2},
        {"negative mean truncates toward zero", {-1, -2}, -1},
        {"seven values drop one at each end", {100, 1, 2, 3, 4, 5, -100}, 3},
        {"eight values drop two at each end", {1000, -1000, 900, -900, 1, 2, 3, 4}, 2},
        {"order of arrival does not matter", {4, 3, 2, 1, -900, 900, -1000, 1000}, 2},
        {"largest counts stay in range", {MAX_NS, MAX_NS}, MAX_NS},
        {"smallest counts stay in range", {MIN_NS, MIN_NS, MIN_NS}, MIN_NS},
    };
    for (const AverageCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(orb::getFilteredAverageValue(toList(c.values)).count(), c.expected);
    }
}

// Traced: {10, 40, 20} gives the differences +30 and -20 in arrival order, mean 5. The outlier
// case gives eight differences, seven of 10 and one of 1000, and trimming two at each end leaves
// only 10s. MAX_NS - MIN_NS exceeds qint64, so the result stops at MAX_NS.
TEST(OffsetArithmetic, AverageDeltaUsesDifferencesInArrivalOrder)
{
    const AverageCase cases[] = {
        {"empty list", {}, 0},
        {"one offset has no difference", {7}, 0},
        {"rising offsets", {10, 20, 40}, 15},
        {"falling offsets", {40, 20, 10}, -15},
        // Sorted first, the same values would give 15.
        {"list is not sorted", {10, 40, 20}, 5},
        {"outlying differences are trimmed", {0, 10, 20, 30, 1030, 1040, 1050, 1060, 1070}, 10},
        {"a difference beyond 64 bits saturates", {MIN_NS, MAX_NS}, MAX_NS},
    };
    for (const AverageCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(orb::getAverageOffsetDelta(toList(c.values)).count(), c.expected);
    }
}

// MIN_NS has no positive counterpart in qint64, so its magnitude is expected to stop at MAX_NS.
TEST(OffsetArithmetic, AbsChronoIsNeverNegative)
{
    const struct
    {
        qint64 value;
        qint64 expected;
    } cases[] = {{5, 5}, {-5, 5}, {0, 0}, {MAX_NS, MAX_NS}, {MIN_NS, MAX_NS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(orb::absChrono(nanoseconds(c.value)).count(), c.expected);
    }
}

// Traced: 999999 us plus 1000 ns reaches a whole second and carries into tv_sec. 1999 ns keeps
// only 1 us. 10.999999 s minus 11 s is -1 us, which is kept as tv_sec 0 with tv_usec -1 rather
// than borrowing a second.
TEST(OffsetArithmetic, CalculateTimeShiftsAndTruncatesToMicroseconds)
{
    const struct
    {
        const char* name;
        timeval origin;
        qint64 offset;
        timeval expected;
    } cases[] = {
        {"carry into the seconds", {10, 999999}, 1000, {11, 0}},
        {"borrow from the seconds", {1, 0}, -1, {0, 999999}},
        {"sub-microsecond part is truncated", {0, 0}, 1999, {0, 1}},
        {"before the epoch the microseconds turn negative", {10, 999999}, -11000000000, {0, -1}},
        {"whole seconds back", {1700000000, 250000}, -3000000000, {1699999997, 250000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const timeval result = orb::calculateTime(c.origin, nanoseconds(c.offset));
        EXPECT_EQ(result.tv_sec, c.expected.tv_sec);
        EXPECT_EQ(result.tv_usec, c.expected.tv_usec);
    }
}

} // namespace
