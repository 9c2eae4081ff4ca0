/*
 * Exercises TimeKeeperLinux against FakeKernel, which serves as both injected kernel interfaces,
 * records every settimeofday, adjtime and adjtimex change, and keeps a simulated clock moved by
 * advance(). TestKeeper stops the keeper's timer, so each test drives the correction tick and the
 * watch by hand, in a fixed order with the fake time. The fixture tells whether a correction took
 * the step, slew or kernel-loop path from which record grew, and feeds averaging windows one
 * second apart. The tests cover path thresholds, error results, rate tuning, detection of changes
 * made by others, hardware-clock copies, refusal logging and a ten-minute discipline run.
 */
#include <orb_time_keeper/time_keeper_linux.h>

#include "fake_kernel/fake_kernel.h"
#include "message_capture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QTimer>
#include <QTimerEvent>

#include <cerrno>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using orb::nanoseconds;
using orb::TimeKeeperLinux;
using orb::test::FakeKernel;
using orb::test::MessageCapture;

namespace {

// Exposes the protected tick, watch, internal state and clear, so tests can step the keeper with
// no event loop.
class TestKeeper : public TimeKeeperLinux
{
public:
    TestKeeper(std::shared_ptr<FakeKernel> kernel, std::function<void()> copy)
        : TimeKeeperLinux(kernel, kernel, std::move(copy))
    {
        // Stops the child timer that findChild returns, so work happens only when a test calls
        // tick() or watch().
        findChild<QTimer*>()->stop();
    }

    // The 250 ms correction tick.
    void tick() { QMetaObject::invokeMethod(this, "onTimer", Qt::DirectConnection); }
    // The 200 ms watch of the kernel variables.
    void watch()
    {
        // A timer event sent directly runs the keeper's timer handling at once, with no event
        // loop.
        QTimerEvent event(0);
        QCoreApplication::sendEvent(this, &event);
    }
    int internalState() const { return m_internal_state; }
    using TimeKeeperLinux::clear;
};

// The three ways a correction reaches the kernel: settimeofday, adjtime or an adjtimex change.
enum class Path { Step, Slew, Loop };

class TimeKeeperLinuxTest : public ::testing::Test
{
protected:
    // Loop tests replace it for each case, and make() must follow so that the keeper uses the new
    // kernel.
    std::shared_ptr<FakeKernel> kernel = std::make_shared<FakeKernel>();
    // Counts calls of the copy function given to the keeper, that is, hardware-clock copies.
    int copies = 0;
    MessageCapture log;
    std::unique_ptr<TestKeeper> keeper;

    TestKeeper& make()
    {
        // Replacing the pointer destroys any earlier keeper before the new one is used.
        keeper = std::make_unique<TestKeeper>(kernel, [this] { ++copies; });
        return *keeper;
    }

    // Which operation the kernel saw since the counts were taken.
    struct Calls
    {
        size_t steps, slews, sets;
    };
    Calls calls() const
    {
        return {kernel->settimeofday_calls.size(), kernel->adjtime_sets.size(),
                kernel->adjtimex_sets.size()};
    }
    // Checked in order step, then slew, so a correction that stepped and also set loop variables
    // counts as a step. With neither, an adjtimex set is required.
    Path pathSince(const Calls& before) const
    {
        const Calls now = calls();
        if (now.steps > before.steps)
            return Path::Step;
        if (now.slews > before.slews)
            return Path::Slew;
        EXPECT_GT(now.sets, before.sets);
        return Path::Loop;
    }

    // Offsets one second apart in averaging mode, with the watch and ticks running in between.
    void feedWindow(const std::vector<qint64>& offsets)
    {
        // Advances one second and runs the watch before every offset but the first, so n offsets
        // span n-1 seconds; the tests feed thirteen to get one averaged window.
        for (size_t i = 0; i < offsets.size(); ++i) {
            if (i > 0) {
                kernel->advance(1s);
                keeper->watch();
            }
            keeper->setOffset(nanoseconds(offsets[i]));
        }
    }
};

TEST_F(TimeKeeperLinuxTest, CorrectionPathFollowsTheSizeOfTheAmount)
{
    const struct
    {
        long tolerance;
        qint64 amount;
        Path path;
    } cases[] = {
        // 500 ppm: the step threshold is 21 ms.
        {32768000, 21000000, Path::Slew},
        {32768000, -21000000, Path::Slew},
        {32768000, 21000001, Path::Step},
        {32768000, -21000001, Path::Step},
        {32768000, 100001, Path::Slew},
        {32768000, -100001, Path::Slew},
        {32768000, 100000, Path::Loop},
        {32768000, -100000, Path::Loop},
        {32768000, 1, Path::Loop},
        // The tolerance is divided by 65535: five units of it add 10 us to 20 ms.
        {327675, 20010000, Path::Slew},
        {327675, 20010001, Path::Step},
        {327674, 20010000, Path::Step},
        {0, 20000000, Path::Slew},
        {0, 20000001, Path::Step},
    };
    // The threshold is 20 ms plus 2 us for each whole unit of tolerance/65535. 32768000/65535
    // truncates to 500, giving 21 ms; 327674 truncates to 4, giving 20.008 ms, so 20.01 ms steps
    // there. An amount equal to the threshold slews, and amounts of at most 100 us in magnitude go
    // to the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.amount << " with tolerance " << c.tolerance);
        // A new kernel and keeper per case, because the threshold is fixed at first use.
        kernel = std::make_shared<FakeKernel>();
        kernel->tolerance = c.tolerance;
        make();
        kernel->advance(13s); // past the spacing of kernel changes
        const Calls before = calls();
        nanoseconds applied{0};
        EXPECT_EQ(keeper->makeCorrection(nanoseconds(c.amount), &applied), 0);
        EXPECT_EQ(pathSince(before), c.path);
        // Every path here reports the full amount as applied.
        EXPECT_EQ(applied, nanoseconds(c.amount));
    }
}

TEST_F(TimeKeeperLinuxTest, StepThresholdIsFixedAtFirstUse)
{
    make();
    kernel->advance(13s);
    kernel->adjtimex_read_error = EIO;
    nanoseconds applied{0};
    Calls before = calls();
    // The failed read leaves the fallback of 21 ms, so 21 ms plus 1 ns steps.
    keeper->makeCorrection(21000001ns, &applied);
    EXPECT_EQ(pathSince(before), Path::Step);
    EXPECT_TRUE(log.contains(QtWarningMsg, "Unable to get current adjtimex values. Cause:"));

    // A later tolerance changes nothing; the fallback of 21 ms stays.
    kernel->adjtimex_read_error = 0;
    kernel->tolerance = 0;
    keeper->watch();
    before = calls();
    keeper->makeCorrection(-21000000ns, &applied);
    // With tolerance 0 a fresh threshold would be 20 ms and -21 ms would step; the slew shows that
    // the first value is kept.
    EXPECT_EQ(pathSince(before), Path::Slew);
    EXPECT_EQ(log.count(QtWarningMsg, "Unable to get current adjtimex values"), 1);
}

TEST_F(TimeKeeperLinuxTest, StepMovesTheClockByTheAmountAtMicrosecondResolution)
{
    make();
    const qint64 before = kernel->system_ns;
    nanoseconds applied{0};
    // With no sub-microsecond part in the start time, subtracting 1234567890 leaves 110 ns, which
    // truncation removes. The clock then moves 110 ns further than applied reports.
    ASSERT_EQ(keeper->makeCorrection(-1234567890ns, &applied), 0);
    EXPECT_EQ(applied, -1234567890ns);
    // The new time is truncated to the microsecond.
    EXPECT_EQ(kernel->system_ns, before - 1234568000);
    EXPECT_TRUE(log.contains(QtDebugMsg, "The system time was shifted successfully by"));
    EXPECT_TRUE(log.contains(QtDebugMsg, "-00:00:01.234ms000us000ns"));
}

TEST_F(TimeKeeperLinuxTest, FailuresGiveNoPermissionOnlyForRefusedChanges)
{
    const struct
    {
        const char* what;
        // Pointer to the FakeKernel error field that the case sets; .* applies it to the fresh
        // kernel.
        int FakeKernel::*error;
        int errno_value;
        qint64 amount;
        int result;
        const char* message;
    } cases[] = {
        {"read time", &FakeKernel::gettimeofday_error, EPERM, 30000000, 2,
         "Could not get system time. Cause:"},
        {"read time", &FakeKernel::gettimeofday_error, EFAULT, 30000000, 2,
         "Could not get system time. Cause:"},
        {"step", &FakeKernel::settimeofday_error, EPERM, 30000000, 1,
         "Could not set system time. Cause:"},
        {"step", &FakeKernel::settimeofday_error, EINVAL, -30000000, 2,
         "Could not set system time. Cause:"},
        {"slew", &FakeKernel::adjtime_error, EPERM, 3000000, 1,
         "Could not adjust system time via adjtime(). Cause:"},
        {"slew", &FakeKernel::adjtime_error, EINVAL, -3000000, 2,
         "Could not adjust system time via adjtime(). Cause:"},
        {"loop", &FakeKernel::adjtimex_set_error, EPERM, 50000, 1,
         "Unable to set the kernel time variables. Cause:"},
        {"loop", &FakeKernel::adjtimex_set_error, EINVAL, -50000, 2,
         "Unable to set the kernel time variables. Cause:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.what << " errno " << c.errno_value);
        kernel = std::make_shared<FakeKernel>();
        make();
        kernel->advance(13s);
        log.clear();
        (*kernel).*c.error = c.errno_value;
        const qint64 system_before = kernel->system_ns;
        nanoseconds applied{7};
        // Result 1 only for EPERM on a change; any other errno, and any failed read of the time
        // even with EPERM, gives 2.
        EXPECT_EQ(keeper->makeCorrection(nanoseconds(c.amount), &applied), c.result);
        // applied starts at 7, so 0 shows it is reset on failure.
        EXPECT_EQ(applied, 0ns);
        EXPECT_EQ(kernel->system_ns, system_before);
        EXPECT_TRUE(log.contains(QtCriticalMsg, c.message));
    }
}

TEST_F(TimeKeeperLinuxTest, SlewReplacesTheUnappliedRemainderOfAnEarlierOne)
{
    make();
    kernel->slew_us = 3000; // still to do of an earlier slew
    nanoseconds applied{0};
    // The -5000700 ns request becomes a -5000 us adjtime. applied is that request minus the 3000
    // us remainder it replaced: -5000700 - 3000000 = -8000700.
    ASSERT_EQ(keeper->makeCorrection(-5000700ns, &applied), 0);
    ASSERT_EQ(kernel->adjtime_sets.size(), 1u);
    EXPECT_EQ(kernel->adjtime_sets[0].tv_sec, 0);
    EXPECT_EQ(kernel->adjtime_sets[0].tv_usec, -5000);
    EXPECT_EQ(kernel->slew_us, -5000);
    EXPECT_EQ(applied, -8000700ns);
    EXPECT_TRUE(log.contains(QtDebugMsg,
                             "System time has been adjusted by -00:00:00.005ms000us000ns us. "
                             "(unapplied old delta +00:00:00.003ms000us000ns us.)"));

    log.clear();
    kernel->slew_us = 0;
    ASSERT_EQ(keeper->makeCorrection(150500ns, &applied), 0);
    // 150500 ns goes to adjtime as 150 us, yet applied reports the full 150500 ns.
    EXPECT_EQ(kernel->adjtime_sets.back().tv_usec, 150);
    EXPECT_EQ(applied, 150500ns);
    EXPECT_TRUE(
        log.contains(QtDebugMsg, "System time has been adjusted by +00:00:00.000ms150us000ns."));
}

TEST_F(TimeKeeperLinuxTest, SmallCorrectionsGoToTheKernelLoopTwelveSecondsAfterItsLastChange)
{
    const struct
    {
        long status;
        qint64 amount;
        long kernel_offset;
        const char* message;
    } cases[] = {
        {STA_UNSYNC, -75500, -75, ".offset: -75 us."},
        {STA_UNSYNC | STA_NANO, -75500, -75500, ".offset: -75500 ns."},
        {STA_NANO, 100000, 100000, ".offset: 100000 ns."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        kernel = std::make_shared<FakeKernel>();
        kernel->status = c.status;
        make();
        nanoseconds applied{0};

        // Construction counts as the last change.
        kernel->advance(12s);
        // At exactly 12 s the call succeeds but changes nothing and applies 0, so the wait must
        // exceed 12 s.
        EXPECT_EQ(keeper->makeCorrection(nanoseconds(c.amount), &applied), 0);
        EXPECT_EQ(applied, 0ns);
        EXPECT_TRUE(kernel->adjtimex_sets.empty());

        kernel->advance(1ns);
        log.clear();
        EXPECT_EQ(keeper->makeCorrection(nanoseconds(c.amount), &applied), 0);
        EXPECT_EQ(applied, nanoseconds(c.amount));
        ASSERT_EQ(kernel->adjtimex_sets.size(), 1u);
        const timex& set = kernel->adjtimex_sets[0];
        EXPECT_EQ(set.modes, unsigned(ADJ_OFFSET | ADJ_STATUS));
        EXPECT_TRUE(set.status & STA_PLL);
        // Without STA_NANO the kernel offset is in microseconds, so -75500 ns becomes -75; with it
        // the nanoseconds pass as they are.
        EXPECT_EQ(set.offset, c.kernel_offset);
        EXPECT_TRUE(log.contains(QtDebugMsg, c.message));
        EXPECT_EQ(keeper->metrics().sum_time_correction(), nanoseconds(c.amount));

        // The change just made holds off the next one.
        kernel->advance(5s);
        EXPECT_EQ(keeper->makeCorrection(nanoseconds(c.amount), &applied), 0);
        EXPECT_EQ(applied, 0ns);
        EXPECT_EQ(kernel->adjtimex_sets.size(), 1u);
    }
}

TEST_F(TimeKeeperLinuxTest, WithoutTheKernelVariablesOnlyStepsWork)
{
    kernel->adjtimex_read_error = EIO;
    make();
    kernel->advance(13s);
    EXPECT_TRUE(log.contains(QtWarningMsg,
                             "Unable to get the kernel time variables via adjtimex(). Cause:"));
    nanoseconds applied{0};
    // The failed read at construction disables the loop and slew paths, which return 2; a 50 ms
    // step still works.
    EXPECT_EQ(keeper->makeCorrection(50000ns, &applied), 2);
    EXPECT_EQ(keeper->makeCorrection(5000000ns, &applied), 2);
    EXPECT_EQ(applied, 0ns);
    EXPECT_EQ(keeper->makeCorrection(50000000ns, &applied), 0);
    EXPECT_EQ(applied, 50000000ns);

    // A later refresh brings the slews back.
    kernel->adjtimex_read_error = 0;
    keeper->watch();
    EXPECT_EQ(keeper->makeCorrection(5000000ns, &applied), 0);
    EXPECT_EQ(applied, 5000000ns);
}

TEST_F(TimeKeeperLinuxTest, SlewTunesTheRateByTheAverageDelta)
{
    make();
    keeper->setAdjtimexTuningEnabled(true);
    // The system clock gains 250 us a second on the reference.
    std::vector<qint64> offsets;
    for (int i = 0; i < 13; ++i)
        offsets.push_back(1000000 + 250000 * i);
    feedWindow(offsets);
    // Offsets of 1 ms plus 250 us per second average 1 + 6 * 0.25 = 2.5 ms, with a delta of 250
    // us.
    ASSERT_EQ(keeper->averageOffset(), 2500000ns);
    ASSERT_EQ(keeper->averageOffsetDelta(), 250000ns);
    kernel->advance(1s); // more than 12 s since the kernel variables last changed

    keeper->tick(); // removes average + delta / 2 by a slew, then slows the clock down
    ASSERT_EQ(kernel->adjtime_sets.size(), 1u);
    // 2.5 ms + 250/2 us = 2.625 ms, removed as -2625 us.
    EXPECT_EQ(kernel->adjtime_sets[0].tv_usec, -2625);
    ASSERT_EQ(kernel->adjtimex_sets.size(), 1u);
    EXPECT_EQ(kernel->adjtimex_sets[0].modes, unsigned(ADJ_TICK | ADJ_FREQUENCY));
    EXPECT_EQ(kernel->tick, 9998);
    // The 250 ppm slowdown is split: tick 9998 takes 2 us from each 10000 us tick, which is 200
    // ppm. The remaining 50 ppm goes into freq, in ppm scaled by 65536: -50 * 65536 = -3276800.
    EXPECT_EQ(kernel->freq, -3276800);
    EXPECT_EQ(kernel->rateNsPerSecond(), -250000);
    EXPECT_TRUE(log.contains(QtDebugMsg, "Kernel time variable have been changed: .tick: 9998; "
                                         ".freq: -3276800"));
    EXPECT_EQ(keeper->kernelTimeVariables().tick, 9998);
    EXPECT_EQ(keeper->metrics().sum_time_speed_correction(), 250000ns);
    EXPECT_EQ(keeper->metrics().sum_time_speed_abs_correction(), 250000ns);
    EXPECT_EQ(keeper->metrics().sum_time_correction(), 0ns);

    // Its own change is not taken for another program's, and it holds off the kernel loop.
    EXPECT_FALSE(keeper->isSystemParametersChanged());
    nanoseconds applied{0};
    kernel->advance(2s);
    // Two seconds after the rate change, a loop-sized correction is held off and applies nothing.
    EXPECT_EQ(keeper->makeCorrection(50000ns, &applied), 0);
    EXPECT_EQ(applied, 0ns);
}

TEST_F(TimeKeeperLinuxTest, ZeroRateUpdateRecordsTheChangeEvenWhenNothingChanges)
{
    make();
    keeper->setAdjtimexTuningEnabled(true);
    kernel->advance(13s);
    nanoseconds applied{0};
    // No delta yet: the rate stays, the kernel is only read, and yet the loop waits 12 s.
    ASSERT_EQ(keeper->makeCorrection(-3000000ns, &applied), 0);
    EXPECT_TRUE(kernel->adjtimex_sets.empty());
    EXPECT_EQ(keeper->makeCorrection(-3000ns, &applied), 0);
    EXPECT_EQ(applied, 0ns);
    kernel->advance(12001ms);
    EXPECT_EQ(keeper->makeCorrection(-3000ns, &applied), 0);
    EXPECT_EQ(applied, -3000ns);
    ASSERT_EQ(kernel->adjtimex_sets.size(), 1u);
    EXPECT_EQ(kernel->adjtimex_sets[0].modes, unsigned(ADJ_OFFSET | ADJ_STATUS));
}

TEST_F(TimeKeeperLinuxTest, FailedRateUpdateDoesNotFailTheSlew)
{
    make();
    keeper->setAdjtimexTuningEnabled(true);
    std::vector<qint64> offsets;
    for (int i = 0; i < 13; ++i)
        offsets.push_back(1000000 + 1000 * i);
    feedWindow(offsets);
    kernel->advance(1s);
    kernel->adjtimex_set_error = EPERM;
    std::vector<int> states;
    QObject::connect(keeper.get(), &TimeKeeperLinux::stateChanged,
                     [&](int s) { states.push_back(s); });

    keeper->tick();
    EXPECT_EQ(kernel->adjtime_sets.size(), 1u);
    EXPECT_TRUE(log.contains(QtCriticalMsg, "Unable to set the kernel time variables"));
    // A refused rate update neither emits stateChanged nor moves the state off 0.
    EXPECT_TRUE(states.empty());
    EXPECT_EQ(keeper->state(), 0);
    // The window gives average 1.006 ms and delta 1 us, so the slew removes 1006000 + 500 ns even
    // though the rate set was refused.
    EXPECT_EQ(keeper->correctionSum(), 1006500ns);
}

TEST_F(TimeKeeperLinuxTest, StepWhileUnsynchronisedResetsTheTuningOnlyForNoOrHugeDeltas)
{
    const struct
    {
        qint64 slope;
        bool resets;
    } cases[] = {
        {0, true},
        {1000, false},
        {21000000, false},
        {21000001, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slope);
        kernel = std::make_shared<FakeKernel>();
        kernel->tick = 10003;
        kernel->freq = 4000;
        make();
        keeper->setAdjtimexTuningEnabled(true);
        // A window whose average is 0 keeps its delta when an offset above 500 ms clears it.
        std::vector<qint64> offsets;
        // Offsets slope * i for i from -6 to 6 average 0 and have the slope as delta.
        for (int i = -6; i <= 6; ++i)
            offsets.push_back(c.slope * i);
        feedWindow(offsets);
        ASSERT_EQ(keeper->averageOffsetDelta(), nanoseconds(c.slope));
        kernel->advance(1s);
        keeper->setOffset(-600000000ns);
        ASSERT_EQ(keeper->internalState(), TestKeeper::STATE_UNSYNC);

        keeper->tick(); // steps the clock 600 ms forward
        ASSERT_EQ(kernel->settimeofday_calls.size(), 1u);
        bool reset = false;
        for (const timex& set : kernel->adjtimex_sets) {
            if (set.modes == unsigned(ADJ_OFFSET | ADJ_FREQUENCY | ADJ_STATUS | ADJ_TICK)) {
                reset = true;
                EXPECT_EQ(set.tick, 10000);
                EXPECT_EQ(set.freq, 0);
                EXPECT_EQ(set.offset, 0);
                EXPECT_EQ(set.status & (STA_PLL | STA_UNSYNC), STA_PLL | STA_UNSYNC);
            }
        }
        // Only a delta of 0 or one above 21 ms resets tick, freq and offset with STA_PLL and
        // STA_UNSYNC; 21 ms exactly keeps the tuning.
        EXPECT_EQ(reset, c.resets);
        EXPECT_EQ(kernel->tick, c.resets ? 10000 : 10003);
        EXPECT_EQ(kernel->freq, c.resets ? 0 : 4000);
    }
}

TEST_F(TimeKeeperLinuxTest, StepWhileSynchronisedUpdatesTheRate)
{
    make();
    keeper->setAdjtimexTuningEnabled(true);
    std::vector<qint64> offsets;
    for (int i = 0; i < 13; ++i)
        offsets.push_back(-2000000 - 100000 * i); // losing 100 us a second
    feedWindow(offsets);
    ASSERT_NE(keeper->internalState(), TestKeeper::STATE_UNSYNC);
    nanoseconds applied{0};
    // 40 ms is above the step threshold, so this steps, and the rate still follows the window.
    ASSERT_EQ(keeper->makeCorrection(40ms, &applied), 0);
    EXPECT_EQ(kernel->settimeofday_calls.size(), 1u);
    EXPECT_EQ(kernel->tick, 10001);
    // Speeding up by 100 us a second needs exactly tick 10001, 1 us more for each of 100 ticks, so
    // freq adds nothing.
    EXPECT_EQ(kernel->rateNsPerSecond(), 100000);
}

TEST_F(TimeKeeperLinuxTest, SwitchingTuningOffResetsTheKernelRateOnce)
{
    kernel->tick = 10004;
    kernel->freq = -1200;
    make();
    keeper->setAdjtimexTuningEnabled(false);
    keeper->setAdjtimexTuningEnabled(true);
    EXPECT_TRUE(keeper->isAdjtimexTuningEnabled());
    // Switching off and on again from the start sets nothing in the kernel.
    EXPECT_TRUE(kernel->adjtimex_sets.empty());

    keeper->setAdjtimexTuningEnabled(false);
    keeper->setAdjtimexTuningEnabled(false);
    // Two offs in a row make a single reset.
    ASSERT_EQ(kernel->adjtimex_sets.size(), 1u);
    EXPECT_EQ(kernel->adjtimex_sets[0].modes, 0x4013u);
    EXPECT_EQ(kernel->tick, 10000);
    EXPECT_EQ(kernel->freq, 0);
    EXPECT_EQ(keeper->kernelTimeVariables().tick, 10000);
    EXPECT_TRUE(log.contains(QtDebugMsg, "Kernel (adjtimex) parameters have been reset to default "
                                         "values: .tick 10000 ; .freq 0"));
    EXPECT_FALSE(keeper->isSystemParametersChanged());

    // A refused reset changes nothing.
    kernel->adjtimex_set_error = EPERM;
    keeper->setAdjtimexTuningEnabled(true);
    kernel->tick = 10002;
    keeper->watch();
    // Set to 10002 by another program and seen by the watch before the refused reset.
    EXPECT_TRUE(keeper->isSystemParametersChanged());
    keeper->setAdjtimexTuningEnabled(false);
    EXPECT_TRUE(
        log.contains(QtWarningMsg, "Could not reset adjtimex parameters to default value. Cause:"));
    EXPECT_EQ(kernel->tick, 10002);
    // After the refusal both the kernel and the keeper's copy keep 10002.
    EXPECT_EQ(keeper->kernelTimeVariables().tick, 10002);
}

TEST_F(TimeKeeperLinuxTest, RateChangedByAnotherProgramIsSeenWheneverItHappened)
{
    make();
    kernel->tick = 10010;
    kernel->freq = 500;
    // The watch refreshes its copy several times before the next offset asks.
    for (int i = 0; i < 5; ++i)
        keeper->watch();
    // Reported at the next check even though several watches refreshed the copy first; the log
    // shows the values from before the change.
    EXPECT_TRUE(keeper->isSystemParametersChanged());
    EXPECT_TRUE(log.contains(QtWarningMsg, "Third party changes for adjtimex's variables have "
                                           "detected: .tick: 10000 -> 10010; .freq: 0 -> 500"));
    // Reported once; from then on these are the values in force.
    EXPECT_FALSE(keeper->isSystemParametersChanged());

    kernel->freq = 400;
    EXPECT_TRUE(keeper->isSystemParametersChanged());
    EXPECT_TRUE(log.contains(QtWarningMsg, "detected: .freq: 500 -> 400"));

    // A failed read tells nothing.
    kernel->freq = 0;
    kernel->adjtimex_read_error = EIO;
    // The frequency did change, but with the read failing the check reports false.
    EXPECT_FALSE(keeper->isSystemParametersChanged());
}

TEST_F(TimeKeeperLinuxTest, FrequencyMovedByTheKernelLoopItselfIsNotAnotherProgram)
{
    kernel->pll_freq_nudge = 321;
    make();
    kernel->advance(13s);
    nanoseconds applied{0};
    // With pll_freq_nudge the fake moves freq itself when the loop is set, which the watch must
    // not count as another program's change.
    ASSERT_EQ(keeper->makeCorrection(20000ns, &applied), 0);
    ASSERT_EQ(kernel->freq, 321);
    keeper->watch();
    EXPECT_FALSE(keeper->isSystemParametersChanged());
}

TEST_F(TimeKeeperLinuxTest, ChangedRateClearsTheWindowThroughTheOffsetIntake)
{
    make();
    keeper->setAdjtimexTuningEnabled(true);
    feedWindow(std::vector<qint64>(6, 3000));
    kernel->tick = 10001;
    kernel->advance(1s);
    // The tick changed by another program makes this offset clear the window; the clearing cancels
    // the slew, which appears as one adjtime set.
    keeper->setOffset(4000ns); // clears: the slew-cancel call shows it
    EXPECT_EQ(kernel->adjtime_sets.size(), 1u);
    int windows = 0;
    QObject::connect(keeper.get(), &TimeKeeperLinux::averageOffsetChanged, [&] { ++windows; });
    kernel->advance(1s);
    feedWindow(std::vector<qint64>(13, 3000));
    // Thirteen offsets after the clear complete exactly one window, so the earlier offsets did not
    // count toward it.
    EXPECT_EQ(windows, 1);
    EXPECT_EQ(keeper->averageOffset(), 3000ns);
}

TEST_F(TimeKeeperLinuxTest, AdjustmentIsCompletedOnlyWhenNothingIsOutstanding)
{
    const struct
    {
        const char* what;
        long loop_offset;
        qint64 slew_us;
        int read_error;
        bool completed;
        const char* message;
    } cases[] = {
        {"idle", 0, 0, 0, true, nullptr},
        {"loop offset", -40, 0, 0, false, "m_timex.offset:"},
        {"slew", 0, 1, 0, false, "unapplyed_correction:"},
        {"slew of whole seconds", 0, 2000000, 0, false, nullptr},
        {"unreadable slew", 0, 0, EINVAL, false,
         "Could not get unapplyed correction via adjtime()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kernel = std::make_shared<FakeKernel>();
        make();
        kernel->offset = c.loop_offset;
        kernel->slew_us = c.slew_us;
        kernel->adjtime_read_error = c.read_error;
        // The watch refreshes the loop offset that isAdjustmentCompleted checks.
        keeper->watch();
        log.clear();
        // A 2 s slew is outstanding even when its microsecond part is zero, and an unreadable slew
        // never counts as completed.
        EXPECT_EQ(keeper->isAdjustmentCompleted(), c.completed);
        if (c.message) {
            EXPECT_TRUE(log.contains(c.read_error ? QtCriticalMsg : QtDebugMsg, c.message));
        }
    }
}

TEST_F(TimeKeeperLinuxTest, CancelStopsTheLoopOffsetOrTheSlew)
{
    make();
    kernel->offset = 70;
    kernel->slew_us = 900;
    keeper->watch();
    keeper->cancelAdjustment();
    ASSERT_EQ(kernel->adjtimex_sets.size(), 1u);
    EXPECT_EQ(kernel->adjtimex_sets[0].modes, 0x11u);
    EXPECT_TRUE(kernel->adjtimex_sets[0].status & STA_PLL);
    EXPECT_EQ(kernel->offset, 0);
    // A single cancel clears only the loop offset; the slew needs a second cancel.
    EXPECT_EQ(kernel->slew_us, 900) << "the loop offset is cancelled first";
    EXPECT_TRUE(log.contains(QtDebugMsg, ".offset kernel's parameter has been reset"));

    keeper->watch();
    keeper->cancelAdjustment();
    ASSERT_EQ(kernel->adjtime_sets.size(), 1u);
    EXPECT_EQ(kernel->adjtime_sets[0].tv_sec, 0);
    EXPECT_EQ(kernel->adjtime_sets[0].tv_usec, 0);
    EXPECT_EQ(kernel->slew_us, 0);
    EXPECT_TRUE(log.contains(QtDebugMsg, "adjtime() adjustment has been reset"));

    kernel->adjtime_error = EPERM;
    keeper->cancelAdjustment();
    EXPECT_TRUE(log.contains(QtWarningMsg, "Could not cancel adjtime() adjustment. Cause:"));
    // A change that the kernel takes ends the run of refusals, so the next one is logged again.
    kernel->adjtime_error = 0;
    // This accepted cancel ends the run of refusals, so the refused .offset reset below is logged
    // again.
    keeper->cancelAdjustment();
    kernel->offset = 5;
    kernel->adjtimex_set_error = EPERM;
    keeper->watch();
    keeper->cancelAdjustment();
    EXPECT_TRUE(log.contains(QtWarningMsg, "Could not reset .offset kernel's parameter. Cause:"));
}

TEST_F(TimeKeeperLinuxTest, WatchAnnouncesChangedKernelVariables)
{
    make();
    std::vector<timex> announced;
    QObject::connect(keeper.get(), &TimeKeeperLinux::kernelTimeVariablesChanged,
                     [&](const timex& t) { announced.push_back(t); });
    keeper->watch();
    EXPECT_TRUE(announced.empty());
    const struct
    {
        long FakeKernel::*field;
        long value;
    } changes[] = {
        {&FakeKernel::offset, 12},      {&FakeKernel::tick, 10001},    {&FakeKernel::freq, -7},
        {&FakeKernel::status, STA_PLL}, {&FakeKernel::tolerance, 100}, // tolerance is not watched
    };
    for (const auto& change : changes) {
        (*kernel).*change.field = change.value;
        keeper->watch();
    }
    // Offset, tick, freq and status each trigger one announcement; the tolerance change triggers
    // none.
    ASSERT_EQ(announced.size(), 4u);
    EXPECT_EQ(announced.back().status, STA_PLL);
    EXPECT_EQ(keeper->kernelTimeVariables().offset, 12);
}

TEST_F(TimeKeeperLinuxTest, HardwareClockIsCopiedOnlyFromACorrectedClockAMinuteApart)
{
    make();
    // Sixty seconds and one nanosecond, with a watch at each point.
    auto minute = [&] {
        kernel->advance(60s);
        keeper->watch();
        kernel->advance(1ns);
        keeper->watch();
    };

    minute();
    EXPECT_EQ(copies, 0) << "no correction made yet";

    keeper->setOffset(2ms);
    keeper->tick();
    ASSERT_TRUE(keeper->lastCorrectionTimestamp().isValid());
    keeper->watch();
    EXPECT_EQ(copies, 1) << "more than a minute since start";
    kernel->advance(60s);
    keeper->watch();
    // Copies need strictly more than 60 s since the last one.
    EXPECT_EQ(copies, 1) << "exactly a minute is not more than a minute";
    kernel->advance(1ns);
    keeper->watch();
    keeper->watch();
    // The second watch at the same moment makes no further copy.
    EXPECT_EQ(copies, 2);

    // The last offset must be below 500 ms.
    keeper->setOffset(500ms);
    minute();
    // An offset of 500 ms blocks the copy; -499999999 ns allows it.
    EXPECT_EQ(copies, 2);
    keeper->setOffset(-499999999ns);
    keeper->watch();
    EXPECT_EQ(copies, 3);

    // Not while the keeper cannot set the clock.
    kernel->settimeofday_error = EPERM;
    keeper->setOffset(-30s);
    kernel->advance(1s);
    keeper->tick();
    // The refused step of -30 s puts the keeper in state 1, which blocks copies even with a small
    // offset.
    ASSERT_EQ(keeper->state(), 1);
    keeper->setOffset(1ms);
    minute();
    EXPECT_EQ(copies, 3);
}

TEST_F(TimeKeeperLinuxTest, MissingCapabilityIsReportedOnceAndChangesAreStillTried)
{
    kernel->has_capability = false;
    make();
    // Reported at construction with state 1, but changes are still tried.
    EXPECT_EQ(keeper->state(), 1);
    EXPECT_EQ(log.count(QtCriticalMsg, "The CAP_SYS_TIME capabilities is not set."), 1);

    // A change that works clears the state.
    keeper->setOffset(-3ms);
    keeper->tick();
    EXPECT_EQ(keeper->state(), 0);
    EXPECT_EQ(kernel->adjtime_sets.size(), 1u);

    kernel = std::make_shared<FakeKernel>();
    log.clear();
    make();
    EXPECT_EQ(keeper->state(), 0);
    EXPECT_FALSE(log.contains(QtCriticalMsg, "CAP_SYS_TIME"));
}

TEST_F(TimeKeeperLinuxTest, RefusalIsLoggedWhenItStartsAndWhenItEnds)
{
    const struct
    {
        const char* path;
        qint64 offset;
        int FakeKernel::*error;
        const char* refusal;
    } cases[] = {
        {"step", 30000000, &FakeKernel::settimeofday_error, "Could not set system time. Cause:"},
        {"slew", -3000000, &FakeKernel::adjtime_error,
         "Could not adjust system time via adjtime(). Cause:"},
        {"loop", 50000, &FakeKernel::adjtimex_set_error,
         "Unable to set the kernel time variables. Cause:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        kernel = std::make_shared<FakeKernel>();
        kernel->has_capability = false;
        kernel->settimeofday_error = EPERM;
        kernel->adjtime_error = EPERM;
        kernel->adjtimex_set_error = EPERM;
        log.clear();
        make();
        kernel->advance(13s); // past the spacing of kernel changes
        keeper->setOffset(nanoseconds(c.offset));

        // A minute of refused attempts, with the window cleared now and then.
        int attempts = 0;
        // 240 ticks of 250 ms make a minute of refusals.
        for (int i = 0; i < 240; ++i) {
            kernel->advance(250ms);
            keeper->tick();
            ++attempts;
            EXPECT_EQ(keeper->state(), 1) << "the state shows every refusal";
            // Runs for i = 0, 40, ..., 200, six clears in all.
            if (i % 40 == 0)
                keeper->clear();
        }
        EXPECT_EQ(log.count(QtCriticalMsg, c.refusal), 1);
        // Only one log with a cause over the whole run, counting critical and warning messages
        // together.
        EXPECT_EQ(log.count(QtCriticalMsg, "Cause:") + log.count(QtWarningMsg, "Cause:"), 1);
        EXPECT_EQ(log.count(QtInfoMsg, "accepts changes again"), 0);

        // The first change the kernel takes ends the run, with the count of refused attempts.
        (*kernel).*c.error = 0;
        kernel->advance(250ms);
        keeper->tick();
        EXPECT_EQ(keeper->state(), 0);
        // The clears tried to cancel the adjustment six times, in vain.
        EXPECT_TRUE(log.contains(QtInfoMsg, QString("The clock accepts changes again after %1 "
                                                    "refused attempts.")
                                                .arg(attempts + 6)));
        EXPECT_EQ(log.count(QtInfoMsg, "accepts changes again"), 1);

        // A new run of refusals is logged again.
        (*kernel).*c.error = EPERM;
        kernel->advance(13s);
        keeper->setOffset(nanoseconds(c.offset));
        for (int i = 0; i < 8; ++i) {
            kernel->advance(250ms);
            keeper->tick();
        }
        EXPECT_EQ(log.count(QtCriticalMsg, c.refusal), 2);
    }
}

// The whole discipline on a simulated host: a clock 30 ms ahead that gains 40 us a second is
// brought to the reference and its rate tuned, with offsets measured once a second.
TEST_F(TimeKeeperLinuxTest, DisciplinesADriftingClockTowardsTheReference)
{
    kernel->system_ns += 30000000;
    kernel->crystal_error_ppb = 40000;
    make();
    keeper->setAdjtimexTuningEnabled(true);
    keeper->setCorrectionStep(10ms);

    // Reference time is the start system time minus the start steady time, plus elapsed steady
    // time, so offset() is how far the simulated clock is ahead.
    const qint64 true_start = FakeKernel::START_SYSTEM_NS - FakeKernel::START_STEADY_NS;
    auto offset = [&] { return kernel->system_ns - (true_start + kernel->steady_ns); };
    qint64 largest_late_offset = 0;
    // 12000 steps of 50 ms: a watch every 200 ms, a tick every 250 ms and an offset every second.
    for (int step = 1; step <= 20 * 600; ++step) { // ten minutes in 50 ms steps
        kernel->advance(50ms);
        if (step % 4 == 0)
            keeper->watch();
        if (step % 5 == 0)
            keeper->tick();
        if (step % 20 == 0) {
            // Measurement noise of up to 20 us either way, with an outlier now and then.
            const quint32 hash = quint32(step / 20) * 2654435761u;
            const qint64 noise =
                qint64(hash >> 16) % 41 * 1000 - 20000 + (step % 740 == 0 ? 3000000 : 0);
            keeper->setOffset(nanoseconds(offset() + noise));
        }
        // Steps above 9600 cover the last two minutes.
        if (step > 20 * 480)
            largest_late_offset = std::max(largest_late_offset, std::abs(offset()));
    }
    EXPECT_LT(largest_late_offset, 200000) << "within 200 us over the last two minutes";
    EXPECT_LT(std::abs(kernel->rateNsPerSecond()), 10000) << "rate tuned to within 10 ppm";
    EXPECT_EQ(keeper->state(), 0);
    // The keeper's own rate changes must never be reported as another program's.
    EXPECT_FALSE(log.contains(QtWarningMsg, "Third"));
}

} // namespace
