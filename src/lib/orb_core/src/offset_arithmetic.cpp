/*
 * Reduces lists of nanosecond clock offsets to one robust value with a shared trimmed mean that
 * drops the lowest and highest quarter after sorting. Results that would leave the 64-bit range
 * are clamped to its ends rather than wrapped: in the deltas, the mean and the absolute value.
 */
#include <orb_core/offset_arithmetic.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace orb {

namespace {

constexpr qint64 MAX_COUNT = std::numeric_limits<qint64>::max();
constexpr qint64 MIN_COUNT = std::numeric_limits<qint64>::min();

nanoseconds trimmedMean(std::vector<qint64> values)
{
    if (values.empty())
        return nanoseconds(0);
    std::sort(values.begin(), values.end());
    // A quarter is cut from each end, rounded down: for 7 values k is 1 and the middle 5 are kept,
    // while with fewer than 4 values nothing is cut.
    const std::size_t k = values.size() / 4;
    const std::size_t kept = values.size() - 2 * k;
    double sum = 0.0;
    for (std::size_t i = k; i < k + kept; ++i)
        sum += static_cast<double>(values[i]);
    // kept is at least half the size, so it is never zero once the list is non-empty.
    const double mean = sum / static_cast<double>(kept);
    // Near the limits the double may round past what a 64-bit count can hold.
    const double limit = std::ldexp(1.0, 63);
    if (mean >= limit)
        return nanoseconds(MAX_COUNT);
    if (mean < -limit)
        return nanoseconds(MIN_COUNT);
    return nanoseconds(static_cast<qint64>(mean));
}

} // namespace

nanoseconds getFilteredAverageValue(const QList<nanoseconds>& input_list)
{
    std::vector<qint64> values;
    values.reserve(static_cast<std::size_t>(input_list.size()));
    for (const nanoseconds& value : input_list)
        values.push_back(value.count());
    return trimmedMean(std::move(values));
}

nanoseconds getAverageOffsetDelta(const QList<nanoseconds>& offset_list)
{
    if (offset_list.size() < 2)
        return nanoseconds(0);
    std::vector<qint64> deltas;
    deltas.reserve(static_cast<std::size_t>(offset_list.size() - 1));
    for (int i = 1; i < offset_list.size(); ++i) {
        const qint64 current = offset_list.at(i).count();
        const qint64 previous = offset_list.at(i - 1).count();
        qint64 delta = 0;
        // A difference that does not fit in 64 bits saturates toward its sign instead of wrapping.
        if (__builtin_sub_overflow(current, previous, &delta))
            delta = current > previous ? MAX_COUNT : MIN_COUNT;
        deltas.push_back(delta);
    }
    return trimmedMean(std::move(deltas));
}

nanoseconds absChrono(const nanoseconds& value)
{
    if (value.count() >= 0)
        return value;
    // The smallest count has no positive counterpart, so it maps to the largest.
    if (value.count() == MIN_COUNT)
        return nanoseconds(MAX_COUNT);
    return -value;
}

timeval calculateTime(const timeval& origin, const nanoseconds& offset)
{
    // 128 bits so that no origin and offset can overflow the sum.
    const __int128 t =
        (static_cast<__int128>(origin.tv_sec) * 1000000 + origin.tv_usec) * 1000 + offset.count();
    timeval result{};
    result.tv_sec = static_cast<time_t>(t / 1000000000);
    // Division truncates toward zero, so a negative total gives a non-positive tv_usec too: -1.5 s
    // becomes tv_sec -1, tv_usec -500000.
    result.tv_usec = static_cast<suseconds_t>((t % 1000000000) / 1000);
    return result;
}

} // namespace orb
