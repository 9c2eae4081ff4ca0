#pragma once

#include <QList>

#include <chrono>
#include <sys/time.h>

namespace orb {

using nanoseconds = std::chrono::nanoseconds;

// Trimmed mean: the quarter of smallest and the quarter of largest values are dropped, the rest
// averaged and truncated toward zero. An empty list gives 0.
nanoseconds getFilteredAverageValue(const QList<nanoseconds>& input_list);

// Trimmed mean of the successive differences of the offsets, taken in arrival order.
// Fewer than two offsets give 0.
nanoseconds getAverageOffsetDelta(const QList<nanoseconds>& offset_list);

// Absolute value; the smallest count, which has no positive counterpart, gives the largest.
nanoseconds absChrono(const nanoseconds& value);

// The time value moved by the offset, truncated to microseconds; a result before the epoch
// carries negative microseconds.
timeval calculateTime(const timeval& origin, const nanoseconds& offset);

} // namespace orb
