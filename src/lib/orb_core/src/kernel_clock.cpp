/*
 * Reads the clock tick rate once and converts between the tick and frequency fields of a kernel
 * timex and one rate correction in nanoseconds per second.
 */
#include <orb_core/kernel_clock.h>

#include <QCoreApplication>
#include <QDebug>

#include <cmath>
#include <unistd.h>

namespace orb::kernel {

namespace {

constexpr qint64 USUAL_USER_HZ = 100;
constexpr qint64 MIN_TICK_US = 9000;
constexpr qint64 MAX_TICK_US = 11000;

} // namespace

qint64 userHzFromSysconf(long answer)
{
    if (answer > 0)
        return answer;
    qCritical().noquote() << QCoreApplication::translate(
                                 "QObject",
                                 "Unable to get CLK_TCK's value. The 'sysconf(_SC_CLK_TCK)' "
                                 "returns error [%1].")
                                 .arg(answer);
    return USUAL_USER_HZ;
}

qint64 getUserHzKernelVariableValue()
{
    // A function-local static: sysconf is asked only on the first call, and concurrent first calls
    // still initialise it once.
    static const qint64 user_hz = userHzFromSysconf(sysconf(_SC_CLK_TCK));
    return user_hz;
}

std::chrono::nanoseconds getCorrection(const timex& tmx)
{
    // With USER_HZ 100 (BASE_TICK 10000 us, TICK_STEP 100000 ns), tick 10001 and freq 65536 give
    // 100000 + 1000 = 101000 ns.
    return std::chrono::nanoseconds((tmx.tick - BASE_TICK) * TICK_STEP.count() +
                                    std::lround(static_cast<double>(tmx.freq) * FREQ_STEP));
}

void setCorrection(const std::chrono::nanoseconds& correction_per_second, timex& tmx)
{
    const qint64 c = correction_per_second.count();
    // Whole tick steps, truncated toward zero: 250000 ns gives tick 10002 at USER_HZ 100 and
    // leaves 50000 ns, freq 3276800, to the frequency; a rejected tick leaves the rest measured
    // against the tick already set.
    const qint64 tick = BASE_TICK + c / TICK_STEP.count();
    if (tick >= MIN_TICK_US && tick <= MAX_TICK_US && tick != tmx.tick) {
        tmx.modes |= ADJ_TICK;
        tmx.tick = tick;
    }
    // The frequency takes what the tick does not. Kept as a double until it is known to lie within
    // the tolerance, so that no correction can overflow the conversion.
    const double rest = static_cast<double>(c) - static_cast<double>(TICK_STEP.count()) *
                                                     static_cast<double>(tmx.tick - BASE_TICK);
    const double freq = std::round(rest / FREQ_STEP);
    const double tolerance = static_cast<double>(tmx.tolerance);
    if (freq >= -tolerance && freq <= tolerance && static_cast<long>(freq) != tmx.freq) {
        tmx.modes |= ADJ_FREQUENCY;
        tmx.freq = static_cast<long>(freq);
    }
}

} // namespace orb::kernel
