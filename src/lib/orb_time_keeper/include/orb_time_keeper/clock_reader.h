#pragma once

#include <orb_types/time_point.h>

#include <chrono>
#include <memory>

namespace orb {

// Where the time keeper reads the wall clock and the monotonic clock. The keeper compares the two
// to notice clock changes made by other programs, so both readings must come from one source.
class ClockReader
{
public:
    virtual ~ClockReader() = default;

    virtual TimePoint systemTime() const = 0;
    virtual std::chrono::steady_clock::time_point steadyTime() const = 0;

    // The machine's own clocks.
    static std::shared_ptr<ClockReader> system();
};

} // namespace orb
