#pragma once

#include <QtGlobal>

#include <chrono>
#include <sys/timex.h>

namespace orb::kernel {

// Clock ticks per second (USER_HZ), asked of the system once, on first use.
qint64 getUserHzKernelVariableValue();

// USER_HZ for an answer of sysconf(_SC_CLK_TCK): the answer itself when positive, otherwise the
// usual 100 after a critical message.
qint64 userHzFromSysconf(long answer);

// Inline variables are initialised in the order given here, before anything that includes them.
inline const qint64 USER_HZ = getUserHzKernelVariableValue();
// Nominal length of one tick in microseconds.
inline const qint64 BASE_TICK = 1000000 / USER_HZ;
// Rate change in ns per second of one microsecond more or less of tick length.
inline const std::chrono::nanoseconds TICK_STEP{USER_HZ * 1000};
// Rate change in ns per second of one unit of the kernel frequency (ppm with 16 fraction bits).
constexpr double FREQ_STEP = 1000.0 / 65536.0;

// Rate correction in effect, in nanoseconds per second, from the tick and frequency of `tmx`.
std::chrono::nanoseconds getCorrection(const timex& tmx);

// Splits a rate correction between tick and frequency and marks in `modes` what changed; a tick
// outside 9000..11000 us or a frequency beyond the tolerance is left as it is.
void setCorrection(const std::chrono::nanoseconds& correction_per_second, timex& tmx);

} // namespace orb::kernel
