#pragma once

#include <orb_time_keeper/clock_reader.h>
#include <orb_time_keeper/linux_clock_calls.h>

#include <orb_types/time_point.h>

#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace orb::test {

// A kernel and its clocks in virtual time. The steady clock is true time; the system clock runs
// at the rate set by tick, frequency and a crystal error, carries out outstanding slews and loop
// offsets at the kernel's 500 ppm, and jumps when somebody sets it. Each call can be made to fail
// with a chosen errno value, and every setting call is recorded.
class FakeKernel : public ClockReader, public LinuxClockCalls
{
public:
    // 2021-03-04 05:06:07 UTC, in the middle of a second so that no phase is assumed.
    static constexpr qint64 START_SYSTEM_NS = 1614834367LL * 1000000000 + 500000000;
    static constexpr qint64 START_STEADY_NS = 1000LL * 1000000000;
    static constexpr qint64 SLEW_RATE_PPM = 500;

    qint64 system_ns = START_SYSTEM_NS;
    qint64 steady_ns = START_STEADY_NS;
    // Error of the crystal in parts per billion: positive runs the system clock fast.
    qint64 crystal_error_ppb = 0;

    // The kernel's variables; offset is in the units that STA_NANO selects.
    long tick = 10000;
    long freq = 0;
    long tolerance = 32768000;
    long status = STA_UNSYNC;
    long offset = 0;
    // What the kernel's own loop adds to the frequency when it takes an offset.
    long pll_freq_nudge = 0;
    // Outstanding slew of adjtime, microseconds.
    qint64 slew_us = 0;

    bool has_capability = true;
    int adjtimex_read_error = 0;
    int adjtimex_set_error = 0;
    int adjtime_error = 0;
    int adjtime_read_error = 0;
    int gettimeofday_error = 0;
    int settimeofday_error = 0;

    int adjtimex_reads = 0;
    std::vector<timex> adjtimex_sets;  // as passed in
    std::vector<timeval> adjtime_sets; // deltas passed in
    std::vector<timeval> settimeofday_calls;

    // ClockReader
    TimePoint systemTime() const override
    {
        return TimePoint::fromChronoSystemClockTimePoint(
            std::chrono::system_clock::time_point(std::chrono::nanoseconds(system_ns)));
    }
    std::chrono::steady_clock::time_point steadyTime() const override
    {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_ns));
    }

    // Lets true time pass (more than nothing, at most a second) until the system clock's
    // nanosecond part is `nsec`.
    void advanceToNanosecondPart(qint64 nsec)
    {
        qint64 d = ((nsec - system_ns % 1000000000) % 1000000000 + 1000000000) % 1000000000;
        advance(std::chrono::nanoseconds(d == 0 ? 1000000000 : d));
        // The clock's own rate may leave it a little short of the mark or past it, possibly on the
        // other side of a whole second: move it the short way.
        qint64 miss = nsec - system_ns % 1000000000;
        if (miss > 500000000)
            miss -= 1000000000;
        else if (miss < -500000000)
            miss += 1000000000;
        system_ns += miss;
    }

    // Rate of the system clock against true time, in ns per second.
    qint64 rateNsPerSecond() const
    {
        return (tick - 10000) * 100000 + qint64(std::llround(freq * 1000.0 / 65536.0)) +
               crystal_error_ppb;
    }

    // Lets true time pass; the system clock follows at its rate plus what the slews and the
    // loop carry out meanwhile.
    void advance(std::chrono::nanoseconds d)
    {
        const qint64 ns = d.count();
        steady_ns += ns;
        system_ns += ns + ns * rateNsPerSecond() / 1000000000;
        const qint64 budget_ns = ns * SLEW_RATE_PPM / 1000000;
        const qint64 slew_step_us =
            std::clamp<qint64>(slew_us, -budget_ns / 1000, budget_ns / 1000);
        slew_us -= slew_step_us;
        system_ns += slew_step_us * 1000;
        const qint64 unit = (status & STA_NANO) ? 1 : 1000;
        const qint64 loop_step = std::clamp<qint64>(offset, -budget_ns / unit, budget_ns / unit);
        offset -= long(loop_step);
        system_ns += loop_step * unit;
    }

    // LinuxClockCalls
    int adjtimex(timex* tx) override
    {
        if (tx->modes == 0) {
            ++adjtimex_reads;
            if (adjtimex_read_error)
                return adjtimex_read_error;
        } else {
            adjtimex_sets.push_back(*tx);
            if (adjtimex_set_error)
                return adjtimex_set_error;
            if (tx->modes & ADJ_TICK)
                tick = tx->tick;
            if (tx->modes & ADJ_FREQUENCY)
                freq = tx->freq;
            if (tx->modes & ADJ_STATUS)
                status = (status & STA_NANO) | (tx->status & ~long(STA_NANO));
            if (tx->modes & ADJ_OFFSET) {
                offset = tx->offset;
                freq += pll_freq_nudge;
            }
        }
        const unsigned modes = tx->modes;
        *tx = timex{};
        tx->modes = modes;
        tx->tick = tick;
        tx->freq = freq;
        tx->tolerance = tolerance;
        tx->status = status;
        tx->offset = offset;
        return 0;
    }

    int adjtime(const timeval* delta, timeval* olddelta) override
    {
        if (delta)
            adjtime_sets.push_back(*delta);
        if (const int error = delta ? adjtime_error : adjtime_read_error)
            return error;
        if (olddelta) {
            olddelta->tv_sec = slew_us / 1000000;
            olddelta->tv_usec = slew_us % 1000000;
        }
        if (delta)
            slew_us = qint64(delta->tv_sec) * 1000000 + delta->tv_usec;
        return 0;
    }

    int gettimeofday(timeval* tv) override
    {
        if (gettimeofday_error)
            return gettimeofday_error;
        tv->tv_sec = system_ns / 1000000000;
        tv->tv_usec = system_ns % 1000000000 / 1000;
        return 0;
    }

    int settimeofday(const timeval* tv) override
    {
        settimeofday_calls.push_back(*tv);
        if (settimeofday_error)
            return settimeofday_error;
        // The nanoseconds below the microsecond are lost, as in the kernel.
        system_ns = qint64(tv->tv_sec) * 1000000000 + qint64(tv->tv_usec) * 1000;
        return 0;
    }

    bool hasSysTimeCapability() override { return has_capability; }
};

} // namespace orb::test
