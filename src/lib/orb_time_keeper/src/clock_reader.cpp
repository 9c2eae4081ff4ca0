/*
 * Supplies the default clock reader: wall time from TimePoint::currentTime() and monotonic time
 * from std::chrono::steady_clock.
 */
#include <orb_time_keeper/clock_reader.h>

namespace orb {

namespace {

class SystemClockReader final : public ClockReader
{
public:
    TimePoint systemTime() const override { return TimePoint::currentTime(); }
    std::chrono::steady_clock::time_point steadyTime() const override
    {
        return std::chrono::steady_clock::now();
    }
};

} // namespace

std::shared_ptr<ClockReader> ClockReader::system()
{
    // Created once on first use; every caller shares this one reader.
    static const std::shared_ptr<ClockReader> reader = std::make_shared<SystemClockReader>();
    return reader;
}

} // namespace orb
