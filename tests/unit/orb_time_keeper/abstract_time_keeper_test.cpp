/*
 * Unit tests of AbstractTimeKeeper's algorithm, run in virtual time on a FakeKernel.
 * ScriptedKeeper stands in for the clock operations: it records every requested correction,
 * answers with a scripted result and applies a scripted part of it. Offsets passed to setOffset
 * either fill a 12 s averaging window, whose average and delta set the internal state, or, without
 * tuning, become the amount still to correct. Ticks then request corrections in phases of the
 * second, at most one applied per calendar second, under the offset limit and correction step. The
 * tests also check clearing, detection of outside clock changes and the metrics sums.
 */
#include <orb_time_keeper/abstract_time_keeper.h>

#include "fake_kernel/fake_kernel.h"
#include "message_capture.h"

#include <gtest/gtest.h>

#include <QMetaObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

using namespace std::chrono_literals;
using orb::AbstractTimeKeeper;
using orb::nanoseconds;
using orb::TimePoint;
using orb::test::FakeKernel;
using orb::test::MessageCapture;

namespace {

// The keeper's algorithm over scripted clock operations: every correction is recorded, answered
// with `result` and takes effect as `effect` says (in full unless told otherwise).
class ScriptedKeeper : public AbstractTimeKeeper
{
public:
    // Stops the keeper's own timer so that onTimer runs only when a test calls tick(), at virtual
    // times the test has set; findChild returns the first QTimer child of the keeper.
    explicit ScriptedKeeper(std::shared_ptr<FakeKernel> time)
        : AbstractTimeKeeper(time, nullptr), m_time(std::move(time))
    {
        // Ticks are driven by the tests in virtual time.
        findChild<QTimer*>()->stop();
    }

    // Reported by isAdjtimexTuningEnabled; tests set it to have offsets averaged over a window,
    // and leave it false for direct mode, where each offset becomes the amount to correct.
    bool tuning = false;
    // While false, isAdjustmentCompleted reports a slew still running, and offsets set meanwhile
    // are not collected into the window.
    bool completed = true;
    // Set around a single setOffset call to make that offset clear the window, as a change of
    // kernel rates does.
    bool parameters_changed = false;
    // Any nonzero value makes makeCorrection fail with nothing applied, and the keeper takes it as
    // its state().
    int result = 0;
    // Maps the requested amount to what the clock took. The default applies all of it; tests
    // replace it to apply a part, nothing, or to move the fake clock.
    std::function<nanoseconds(nanoseconds)> effect = [](nanoseconds amount) { return amount; };
    // Every amount passed to makeCorrection, in order, failed attempts included.
    std::vector<nanoseconds> requested;
    // Counts cancelAdjustment calls, which is how the tests see that the keeper cleared itself.
    int cancelled = 0;

    bool isAdjtimexTuningEnabled() const override { return tuning; }
    void setAdjtimexTuningEnabled(bool enabled) override { tuning = enabled; }
    int makeCorrection(const nanoseconds& amount, nanoseconds* applied) override
    {
        requested.push_back(amount);
        *applied = result == 0 ? effect(amount) : 0ns;
        return result;
    }
    bool isAdjustmentCompleted() const override { return completed; }
    bool isSystemParametersChanged() const override { return parameters_changed; }
    void cancelAdjustment() override { ++cancelled; }

    // Calls the onTimer slot by name; DirectConnection makes it run before tick() returns.
    void tick() { QMetaObject::invokeMethod(this, "onTimer", Qt::DirectConnection); }
    // Exposes the keeper's window state, compared against the STATE_ constants.
    int internalState() const { return m_internal_state; }
    using AbstractTimeKeeper::clear;
    using AbstractTimeKeeper::isTooBig;

private:
    std::shared_ptr<FakeKernel> m_time;
};

class AbstractTimeKeeperTest : public ::testing::Test
{
protected:
    // Declared before keeper because members are built in declaration order and keeper's
    // constructor takes this pointer.
    std::shared_ptr<FakeKernel> time = std::make_shared<FakeKernel>();
    ScriptedKeeper keeper{time};
    // Captures the Qt messages logged during a test so they can be searched with contains.
    MessageCapture log;

    // Ticks when the system clock next reaches the given part of a second.
    void tickAt(qint64 nsec_part)
    {
        // Moves the fake clock forward until the part of the second of its system time equals
        // nsec_part.
        time->advanceToNanosecondPart(nsec_part);
        keeper.tick();
    }

    // Feeds one offset a second, starting now.
    void feedEverySecond(const std::vector<qint64>& offsets)
    {
        // The first offset is set at the current time and each later one a second after the one
        // before, so 13 offsets span exactly 12 s.
        for (size_t i = 0; i < offsets.size(); ++i) {
            if (i > 0)
                time->advance(1s);
            keeper.setOffset(nanoseconds(offsets[i]));
        }
    }
};

TEST_F(AbstractTimeKeeperTest, WindowOfThirteenOffsetsGivesOneCorrectionInTheAheadPhase)
{
    keeper.tuning = true;
    keeper.setCorrectionStep(1s);
    std::vector<nanoseconds> averages, deltas;
    QObject::connect(&keeper, &AbstractTimeKeeper::averageOffsetChanged,
                     [&](nanoseconds v) { averages.push_back(v); });
    QObject::connect(&keeper, &AbstractTimeKeeper::averageOffsetDeltaChanged,
                     [&](nanoseconds v) { deltas.push_back(v); });

    // A drift of 201 ns a second with two wild offsets, which the trimmed means leave out.
    const std::vector<qint64> offsets = {10000, 10201,   10402, 900000, 10804, 11005, 11206,
                                         11407, -700000, 11809, 12010,  12211, 12412};
    // Twelve offsets at 0 s to 11 s; the thirteenth, at 12 s, closes the window.
    feedEverySecond({offsets.begin(), offsets.end() - 1});
    EXPECT_TRUE(averages.empty()) << "the window closes only 12 s after its first offset";
    time->advance(1s);
    keeper.setOffset(nanoseconds(offsets.back()));

    ASSERT_EQ(averages, std::vector<nanoseconds>{11234ns});
    ASSERT_EQ(deltas, std::vector<nanoseconds>{201ns});
    EXPECT_EQ(keeper.averageOffset(), 11234ns);
    EXPECT_EQ(keeper.averageOffsetDelta(), 201ns);
    EXPECT_EQ(keeper.metrics().sum_average_offset(), 11234ns);
    // 11234 ns lies within ±100000 ns, the synchronized band of
    // InternalStateFollowsTheWindowAverage.
    EXPECT_EQ(keeper.internalState(), AbstractTimeKeeper::STATE_SYNCRONIZED);

    // The clock is ahead: nothing before 600 ms into a second, then average + delta / 2 at once.
    for (qint64 nsec : {0LL, 100000000LL, 599999999LL}) {
        time->advanceToNanosecondPart(nsec);
        keeper.tick();
    }
    EXPECT_TRUE(keeper.requested.empty());
    // The clock is ahead, so the correction is negative and starts 600 ms into a second; with a 1
    // s step the whole amount goes at once: 11234 + 201 / 2 = 11334 ns, the half truncated to 100.
    time->advanceToNanosecondPart(600000000);
    keeper.tick();
    // A second tick later in the same second requests nothing more.
    time->advanceToNanosecondPart(850000000);
    keeper.tick();
    EXPECT_EQ(keeper.requested, std::vector<nanoseconds>{-11334ns});
    // correctionSum adds magnitudes; lastCorrectionAmount keeps the sign of the request.
    EXPECT_EQ(keeper.correctionSum(), 11334ns);
    EXPECT_EQ(keeper.lastCorrectionAmount(), -11334ns);
}

TEST_F(AbstractTimeKeeperTest, WindowRestartsWithTheOffsetThatClosedThePreviousOne)
{
    keeper.tuning = true;
    int windows = 0;
    QObject::connect(&keeper, &AbstractTimeKeeper::averageOffsetChanged, [&] { ++windows; });

    // Offsets two seconds apart: the seventh arrives exactly 12 s after the first and closes the
    // window; the eighth opens the next one.
    for (int i = 0; i < 7; ++i) {
        keeper.setOffset(nanoseconds(1000 * (i + 1)));
        time->advance(2s);
    }
    EXPECT_EQ(windows, 1);
    // The seven offsets rise evenly from 1000 to 7000 ns, so their mean is the middle one.
    EXPECT_EQ(keeper.averageOffset(), 4000ns);
    EXPECT_EQ(keeper.averageOffsetDelta(), 1000ns);
    // Six offsets at 14 s to 24 s: the window opened at 14 s is still short of 12 s.
    for (int i = 0; i < 6; ++i) {
        keeper.setOffset(-5000ns);
        time->advance(2s);
    }
    EXPECT_EQ(windows, 1);
    // At 26 s, 12 s after the eighth offset, the second window closes; its average of -5000 ns
    // shows the 7000 ns offset is not in it.
    keeper.setOffset(-5000ns);
    EXPECT_EQ(windows, 2);
    EXPECT_EQ(keeper.averageOffset(), -5000ns);
    // The metrics add each window's average: 4000 + (-5000) = -1000 ns signed, 4000 + 5000 = 9000
    // ns in magnitude.
    EXPECT_EQ(keeper.metrics().sum_average_offset(), -1000ns);
    EXPECT_EQ(keeper.metrics().sum_average_abs_offset(), 9000ns);
}

TEST_F(AbstractTimeKeeperTest, InternalStateFollowsTheWindowAverage)
{
    // The bands, alike for either sign: above 1000000 ns in magnitude is shift, above 100000 up to
    // 1000000 is adjust, 100000 or less is synchronized.
    const struct
    {
        qint64 average;
        int state;
    } cases[] = {
        {1000001, AbstractTimeKeeper::STATE_SHIFT_SYNC},
        {-1000001, AbstractTimeKeeper::STATE_SHIFT_SYNC},
        {1000000, AbstractTimeKeeper::STATE_ADJUST_SYNC},
        {-100001, AbstractTimeKeeper::STATE_ADJUST_SYNC},
        {100000, AbstractTimeKeeper::STATE_SYNCRONIZED},
        {-100000, AbstractTimeKeeper::STATE_SYNCRONIZED},
        {0, AbstractTimeKeeper::STATE_SYNCRONIZED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.average);
        // A fresh clock and keeper per case, so no window or state carries over; thirteen equal
        // offsets make the average the offset itself.
        auto clock = std::make_shared<FakeKernel>();
        ScriptedKeeper k(clock);
        k.tuning = true;
        for (int i = 0; i < 13; ++i) {
            k.setOffset(nanoseconds(c.average));
            clock->advance(1s);
        }
        EXPECT_EQ(k.averageOffset(), nanoseconds(c.average));
        EXPECT_EQ(k.internalState(), c.state);
    }
}

TEST_F(AbstractTimeKeeperTest, AveragingDropsOffsetsAboveTheLimitAndWhileAdjusting)
{
    keeper.tuning = true;
    keeper.setOffsetLimit(2000ns);
    // Offsets that are not collected leave the window to the others: -2000 and +2000 pass the
    // limit (equal is not too big), 2001 does not, and nothing is taken while a slew runs.
    for (int i = 0; i < 13; ++i) {
        keeper.completed = i != 5;
        // i = 3 gives 2001, above the limit; i = 5 gives 1999 while a slew runs; otherwise odd i
        // give 2000 and even i give -2000.
        const qint64 offset = i == 3 ? 2001 : i == 5 ? 1999 : (i % 2 ? 2000 : -2000);
        keeper.setOffset(nanoseconds(offset));
        time->advance(1s);
    }
    // Eleven offsets were collected, the last at 12 s: four of 2000 and seven of -2000.
    EXPECT_EQ(keeper.averageOffset(), -857ns);
    EXPECT_TRUE(log.contains(QtDebugMsg, "Attempt to set too big offset"));
    // referenceOffset follows the last offset set, -2000 at i = 12, and maximalOffset still counts
    // the 2001 ns offset kept out of the window.
    EXPECT_EQ(keeper.referenceOffset(), -2000ns);
    EXPECT_EQ(keeper.maximalOffset(), 2001ns);
}

TEST_F(AbstractTimeKeeperTest, OffsetsBeyondHalfASecondOrChangedKernelRatesClearTheWindow)
{
    // ±500000000 ns keeps the window, one nanosecond more clears it, and so does a changed kernel
    // rate even with a small offset.
    const struct
    {
        qint64 offset;
        bool parameters_changed;
        bool clears;
    } cases[] = {
        {500000000, false, false}, {-500000000, false, false}, {500000001, false, true},
        {-500000001, false, true}, {1000, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        auto clock = std::make_shared<FakeKernel>();
        ScriptedKeeper k(clock);
        k.tuning = true;
        int windows = 0;
        QObject::connect(&k, &AbstractTimeKeeper::averageOffsetChanged, [&] { ++windows; });
        // Six offsets at 0 s to 5 s, then the case's offset at 6 s.
        for (int i = 0; i < 6; ++i) {
            k.setOffset(1000ns);
            clock->advance(1s);
        }
        k.parameters_changed = c.parameters_changed;
        k.setOffset(nanoseconds(c.offset));
        k.parameters_changed = false;
        EXPECT_EQ(k.cancelled, c.clears ? 1 : 0);
        // A cleared window starts again with the next offset and closes 12 s after it.
        for (int i = 0; i < 7; ++i) {
            // Seven more at 7 s to 13 s: an uncleared window from 0 s closes at 12 s, while one
            // restarted at 7 s would need until 19 s.
            clock->advance(1s);
            k.setOffset(1000ns);
        }
        EXPECT_EQ(windows, c.clears ? 0 : 1);
        if (c.clears) {
            // The offset that cleared the window is the correction still to make.
            k.setCorrectionStep(0ns);
            k.tick();
            ASSERT_EQ(k.requested.size(), 1u);
            // The correction is the negated clearing offset: 500000001 ns gives -500000001, the
            // rate case -1000.
            EXPECT_EQ(k.requested[0], -nanoseconds(c.offset));
        }
    }
}

TEST_F(AbstractTimeKeeperTest, CorrectionPhaseAndSizeFollowTheStep)
{
    // A positive remainder means the clock is ahead, a negative one behind; each request is the
    // smaller of the remainder and the step, negated, so 1000000 remaining with a 2000000 step at
    // 750 ms gives -1000000.
    const struct
    {
        qint64 remained;
        qint64 step;
        qint64 nsec_part;
        qint64 expected; // 0: no correction
    } cases[] = {
        // Clock ahead: only between 600 and 900 ms into a second.
        {5000000, 2000000, 599999999, 0},
        {5000000, 2000000, 600000000, -2000000},
        {5000000, 2000000, 900000000, -2000000},
        {5000000, 2000000, 900000001, 0},
        {5000000, 2000000, 200000000, 0},
        {1000000, 2000000, 750000000, -1000000},
        // Clock behind: only between 100 and 400 ms.
        {-5000000, 2000000, 99999999, 0},
        {-5000000, 2000000, 100000000, 2000000},
        {-5000000, 2000000, 400000000, 2000000},
        {-5000000, 2000000, 400000001, 0},
        {-5000000, 2000000, 700000000, 0},
        {-1000000, 2000000, 300000000, 1000000},
        // No step: everything at once, whatever part of the second.
        {5000000, 0, 0, -5000000},
        {-5000000, 0, 999999999, 5000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.remained << " step " << c.step << " at " << c.nsec_part);
        // Without tuning, setOffset sets the amount still to correct.
        auto clock = std::make_shared<FakeKernel>();
        ScriptedKeeper k(clock);
        k.setCorrectionStep(nanoseconds(c.step));
        k.setOffset(nanoseconds(c.remained));
        clock->advanceToNanosecondPart(c.nsec_part);
        k.tick();
        if (c.expected == 0) {
            EXPECT_TRUE(k.requested.empty());
        } else {
            ASSERT_EQ(k.requested.size(), 1u);
            EXPECT_EQ(k.requested[0], nanoseconds(c.expected));
        }
    }
}

TEST_F(AbstractTimeKeeperTest, AtMostOneCorrectionPerCalendarSecond)
{
    // Only a quarter of each request takes effect: 8 ms asked, 2 ms applied, 6 ms left.
    keeper.effect = [](nanoseconds amount) { return amount / 4; };
    keeper.setOffset(8000000ns);
    time->advanceToNanosecondPart(0);
    // Ticks at 0, 250, 500 and 750 ms of one second: only the first requests.
    for (int i = 0; i < 4; ++i) {
        keeper.tick();
        time->advance(250ms);
    }
    ASSERT_EQ(keeper.requested, std::vector<nanoseconds>{-8000000ns});
    // In the next second the remaining 6 ms is asked for and 1.5 ms applied, so correctionSum is 2
    // + 1.5 = 3.5 ms of applied magnitude.
    keeper.tick(); // the next second
    EXPECT_EQ(keeper.requested, (std::vector<nanoseconds>{-8000000ns, -6000000ns}));
    EXPECT_EQ(keeper.correctionSum(), 3500000ns);
    EXPECT_EQ(keeper.lastCorrectionTimestamp(), time->systemTime());
}

TEST_F(AbstractTimeKeeperTest, FailedCorrectionSetsTheStateAndIsRetriedInTheSameSecond)
{
    std::vector<int> states;
    QObject::connect(&keeper, &AbstractTimeKeeper::stateChanged,
                     [&](int s) { states.push_back(s); });
    keeper.setOffset(3000000ns);
    time->advanceToNanosecondPart(100000000);

    keeper.result = 1;
    // A result of 1 becomes state() and records neither timestamp nor sum.
    keeper.tick();
    EXPECT_EQ(keeper.state(), 1);
    EXPECT_FALSE(keeper.lastCorrectionTimestamp().isValid());
    EXPECT_EQ(keeper.correctionSum(), 0ns);
    time->advance(250ms);
    keeper.result = 2;
    // Retried 250 ms later in the same second: a failure does not use up the second's one
    // correction.
    keeper.tick();
    time->advance(250ms);
    keeper.result = 0;
    keeper.tick();

    EXPECT_EQ(keeper.requested, std::vector<nanoseconds>(3, -3000000ns));
    // stateChanged fires for each new code, success bringing it back to 0.
    EXPECT_EQ(states, (std::vector<int>{1, 2, 0}));
    EXPECT_EQ(keeper.correctionSum(), 3000000ns);
    // Nothing is left to correct.
    time->advance(1s);
    keeper.tick();
    EXPECT_EQ(keeper.requested.size(), 3u);
}

TEST_F(AbstractTimeKeeperTest, DeferredCorrectionIsNotRecordedAndHoldsNothingOff)
{
    keeper.tuning = true;
    keeper.setOffset(50000ns);
    keeper.clear(); // the offset becomes the correction still to make
    // Nothing applied: as with a failure, nothing is recorded.
    keeper.effect = [](nanoseconds) { return 0ns; };
    int recorded = 0;
    QObject::connect(&keeper, &AbstractTimeKeeper::lastCorrectionChanged, [&] { ++recorded; });

    time->advanceToNanosecondPart(0);
    keeper.tick();
    time->advance(250ms);
    // Both ticks of one second request, since nothing applied holds the second one off.
    keeper.tick();

    EXPECT_EQ(keeper.requested.size(), 2u) << "tried again within the same second";
    EXPECT_EQ(recorded, 0);
    EXPECT_FALSE(keeper.lastCorrectionTimestamp().isValid());
    EXPECT_EQ(keeper.correctionSum(), 0ns);
    // The next offset is still collected.
    int windows = 0;
    QObject::connect(&keeper, &AbstractTimeKeeper::averageOffsetChanged, [&] { ++windows; });
    // Thirteen offsets close a window, so the deferred correction starts no one-second drop of
    // offsets, as an applied one does.
    feedEverySecond(std::vector<qint64>(13, 40000));
    EXPECT_EQ(windows, 1);
}

TEST_F(AbstractTimeKeeperTest, OffsetsWithinASecondOfACorrectionAreDroppedWhenAveraging)
{
    keeper.tuning = true;
    keeper.setOffset(600000000ns); // above 500 ms: becomes the correction at once
    keeper.tick();
    ASSERT_EQ(keeper.requested.size(), 1u);

    int windows = 0;
    QObject::connect(&keeper, &AbstractTimeKeeper::averageOffsetChanged, [&] { ++windows; });
    // One nanosecond short of a second after the correction, the offset is dropped and logged; at
    // exactly one second it is collected.
    time->advance(999999999ns);
    keeper.setOffset(-7000ns); // dropped
    EXPECT_TRUE(log.contains(QtDebugMsg, "due to recent time correction"));
    time->advance(1ns);
    // From exactly one second on, offsets are collected: 13 of them close a window of -3000.
    feedEverySecond(std::vector<qint64>(13, -3000));
    EXPECT_EQ(windows, 1);
    EXPECT_EQ(keeper.averageOffset(), -3000ns);
}

TEST_F(AbstractTimeKeeperTest, DirectModeTakesEveryOffsetAndWaitsOutOffsetsAboveTheLimit)
{
    // Without tuning every offset becomes the amount to correct, with no drop right after a
    // correction.
    keeper.setOffsetLimit(10000000ns);
    keeper.setOffset(1000000ns);
    keeper.tick();
    ASSERT_EQ(keeper.requested, std::vector<nanoseconds>{-1000000ns});

    // Right after the correction: taken, but too big to correct.
    keeper.setOffset(-10000001ns);
    // No request is made while the amount is above the limit.
    tickAt(0);
    tickAt(0);
    EXPECT_EQ(keeper.requested.size(), 1u);
    // Equal to the limit is corrected.
    keeper.setOffset(-10000000ns);
    tickAt(0);
    // The request is the negated offset, 10000000 ns.
    EXPECT_EQ(keeper.requested, (std::vector<nanoseconds>{-1000000ns, 10000000ns}));
}

TEST_F(AbstractTimeKeeperTest, LimitAndStepRefuseNegativeValues)
{
    keeper.setOffsetLimit(5ms);
    keeper.setCorrectionStep(2ms);
    // Negative values are ignored with a warning, and the earlier values stay.
    keeper.setOffsetLimit(-1ns);
    keeper.setCorrectionStep(-3ns);
    EXPECT_EQ(keeper.offsetLimit(), 5ms);
    EXPECT_EQ(keeper.correctionStep(), 2ms);
    EXPECT_TRUE(log.contains(QtWarningMsg,
                             "Attempt to set negative offset limit (-1 ns) will be ignored."));
    EXPECT_TRUE(log.contains(QtWarningMsg,
                             "Attempt to set negative correction step (-3 ns) will be ignored."));

    // A limit of 0 makes no value too big; otherwise a magnitude above the limit is too big and
    // one equal to it is not, for either sign.
    const struct
    {
        qint64 limit;
        qint64 value;
        bool too_big;
    } cases[] = {
        {0, 9000000000000, false}, {5, 5, false}, {5, -5, false}, {5, 6, true}, {5, -6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " against " << c.limit);
        keeper.setOffsetLimit(nanoseconds(c.limit));
        EXPECT_EQ(keeper.isTooBig(nanoseconds(c.value)), c.too_big);
    }
}

TEST_F(AbstractTimeKeeperTest, ReferenceTimeIsSystemTimeMinusTheOffset)
{
    std::vector<TimePoint> published;
    QObject::connect(&keeper, &AbstractTimeKeeper::referenceTimestampChanged,
                     [&](const TimePoint& t) { published.push_back(t); });
    const TimePoint now = time->systemTime();

    keeper.setOffset(2500000000ns); // the system clock is 2.5 s ahead
    keeper.setOffset(-7ns);
    keeper.setOffset(3ns);

    // Each setOffset publishes a new reference timestamp.
    ASSERT_EQ(published.size(), 3u);
    // Reference time is system time minus the offset: 2.5 s ahead gives 2 s and 500000000 ns less.
    EXPECT_EQ(published[0], TimePoint(now.sec_since_1900 - 2, now.nsec - 500000000));
    EXPECT_EQ(published[1], TimePoint(now.sec_since_1900, now.nsec + 7));
    EXPECT_EQ(keeper.referenceTimePoint(), TimePoint(now.sec_since_1900, now.nsec - 3));
    EXPECT_EQ(keeper.maximalOffset(), 2500000000ns);

    time->advance(1s);
    // Recomputes from the current system time with the last offset, 3 ns, so the reference moves
    // one second with the clock.
    keeper.updateReferenceTimestamp();
    EXPECT_EQ(keeper.referenceTimePoint(), TimePoint(now.sec_since_1900 + 1, now.nsec - 3));
}

TEST_F(AbstractTimeKeeperTest, MaximalOffsetKeepsTheSignOfTheLargestMagnitude)
{
    // Magnitudes 5, 7, 6, 7, 3: -7 first reaches 7 and the later 7, no larger, does not replace
    // it.
    for (qint64 v : {5, -7, 6, 7, -3})
        keeper.setOffset(nanoseconds(v));
    EXPECT_EQ(keeper.maximalOffset(), -7ns);
}

TEST_F(AbstractTimeKeeperTest, TimeChangedByAnotherProgramClearsTheKeeper)
{
    // The cases put the detection boundary between jumps of 100999999 and 101000000 ns, for either
    // sign.
    const struct
    {
        qint64 jump;
        bool detected;
    } cases[] = {
        {100999999, false}, {-100999999, false},    {101000000, true},
        {-101000000, true}, {-3600000000000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.jump);
        auto clock = std::make_shared<FakeKernel>();
        ScriptedKeeper k(clock);
        MessageCapture messages;
        k.setOffset(4000ns);
        clock->advanceToNanosecondPart(500000000);
        k.tick(); // corrects the 4 us and resets the base
        clock->advance(250ms);
        // Moves only the system clock, so its advance no longer matches the steady clock's.
        clock->system_ns += c.jump;
        k.setOffset(9000ns);
        k.tick();
        EXPECT_EQ(k.cancelled, c.detected ? 1 : 0);
        EXPECT_EQ(messages.contains(QtWarningMsg, "Third-party time change is detected"),
                  c.detected);
        if (c.detected) {
            // The message gives expected minus actual in whole milliseconds: a jump of +101000000
            // ns reads -101.
            EXPECT_TRUE(messages.contains(
                QtWarningMsg,
                QString("Difference between expected and actual system time is %1 ms. "
                        "Limit is 100 ms")
                    .arg(-c.jump / 1000000)));
            EXPECT_EQ(k.requested.size(), 1u) << "a detecting tick makes no correction";
        }
        // The base is reset: the next tick sees no change and corrects the last offset.
        clock->advance(1s);
        k.tick();
        EXPECT_EQ(k.cancelled, c.detected ? 1 : 0);
        EXPECT_EQ(k.requested.back(), -9000ns);
    }
}

// Waiting for a part of the second on a clock that runs off-rate must not look like a jump.
TEST_F(AbstractTimeKeeperTest, TickingAtAPartOfTheSecondOfADriftingClockSeesNoOutsideChange)
{
    const struct
    {
        qint64 crystal_error_ppb;
        qint64 nsec_part;
    } cases[] = {
        {-250000, 0}, {-250000, 999999999}, {250000, 0}, {250000, 999999999}, {250000, 600000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.crystal_error_ppb << " ppb to " << c.nsec_part);
        auto clock = std::make_shared<FakeKernel>();
        clock->crystal_error_ppb = c.crystal_error_ppb;
        ScriptedKeeper k(clock);
        MessageCapture messages;
        const qint64 steady_before = clock->steady_ns;
        clock->advanceToNanosecondPart(c.nsec_part);
        // Checks the fake clock itself: it reached the part moving forward by at most one second
        // of steady time.
        EXPECT_EQ(clock->system_ns % 1000000000, c.nsec_part);
        EXPECT_GT(clock->steady_ns, steady_before);
        EXPECT_LE(clock->steady_ns - steady_before, 1000000000);
        // Over at most one second, 250000 ppb puts at most 250 µs between the clocks, far under
        // the 100 ms limit, so the tick finds no outside change.
        k.tick();
        EXPECT_EQ(k.cancelled, 0);
        EXPECT_FALSE(messages.contains(QtWarningMsg, "Third-party"));
    }
}

TEST_F(AbstractTimeKeeperTest, OwnStepIsNotMistakenForAnotherProgram)
{
    // The scripted correction moves the fake system clock as a step would.
    keeper.effect = [this](nanoseconds amount) {
        time->system_ns += amount.count();
        return amount;
    };
    // The clock is 30 s behind, so the request is +30 s, made 200 ms into the second.
    keeper.setOffset(-30s);
    time->advanceToNanosecondPart(200000000);
    keeper.tick();
    time->advance(250ms);
    // This tick sees the 30 s step the keeper made itself and does not take it for another
    // program's.
    keeper.tick();
    EXPECT_EQ(keeper.cancelled, 0);
    EXPECT_FALSE(log.contains(QtWarningMsg, "Third-party"));
    EXPECT_EQ(keeper.requested, std::vector<nanoseconds>{30s});
}

TEST_F(AbstractTimeKeeperTest, ClearResetsTheWindowTheAverageAndTheMetrics)
{
    keeper.tuning = true;
    std::vector<nanoseconds> averages;
    int deltas = 0;
    QObject::connect(&keeper, &AbstractTimeKeeper::averageOffsetChanged,
                     [&](nanoseconds v) { averages.push_back(v); });
    QObject::connect(&keeper, &AbstractTimeKeeper::averageOffsetDeltaChanged, [&] { ++deltas; });

    keeper.clear(); // average already 0: nothing to announce
    EXPECT_TRUE(averages.empty());
    // clear calls cancelAdjustment even when it has nothing to announce.
    EXPECT_EQ(keeper.cancelled, 1);

    for (int i = 0; i < 13; ++i) {
        // Averages just above 2000000 ns fall in the shift band, above 1000000 ns.
        keeper.setOffset(nanoseconds(2000000 + 1000 * i));
        time->advance(1s);
    }
    ASSERT_EQ(averages.size(), 1u);
    EXPECT_EQ(keeper.internalState(), AbstractTimeKeeper::STATE_SHIFT_SYNC);
    // Puts a correction time into the metrics directly, so that clear can be seen to reset it.
    keeper.m_metrics.add_correction_time(5ns);

    // clear announces the zeroed average and delta, returns to STATE_UNSYNC, zeroes the metrics
    // and cancels again.
    keeper.clear();
    EXPECT_EQ(averages.back(), 0ns);
    EXPECT_EQ(deltas, 1);
    EXPECT_EQ(keeper.averageOffset(), 0ns);
    EXPECT_EQ(keeper.averageOffsetDelta(), 0ns);
    EXPECT_EQ(keeper.internalState(), AbstractTimeKeeper::STATE_UNSYNC);
    EXPECT_EQ(keeper.metrics().sum_average_offset(), 0ns);
    EXPECT_EQ(keeper.metrics().sum_time_abs_correction(), 0ns);
    EXPECT_EQ(keeper.cancelled, 2);
}

TEST(AbstractTimeKeeperMetricsTest, SumsAddSignedValuesAndMagnitudes)
{
    AbstractTimeKeeper::Metrics metrics;
    // For -5, 3 and 0: signed sum -2 and magnitudes 8; doubled, -4 and 16; tripled, -6 and 24.
    for (qint64 v : {-5, 3, 0}) {
        metrics.add_average_offset(nanoseconds(v));
        metrics.add_correction_time(nanoseconds(2 * v));
        metrics.add_correction_time_speed(nanoseconds(3 * v));
    }
    EXPECT_EQ(metrics.sum_average_offset(), -2ns);
    EXPECT_EQ(metrics.sum_average_abs_offset(), 8ns);
    EXPECT_EQ(metrics.sum_time_correction(), -4ns);
    EXPECT_EQ(metrics.sum_time_abs_correction(), 16ns);
    EXPECT_EQ(metrics.sum_time_speed_correction(), -6ns);
    EXPECT_EQ(metrics.sum_time_speed_abs_correction(), 24ns);
    // reset zeroes every sum, signed and magnitude alike.
    metrics.reset();
    EXPECT_EQ(metrics.sum_time_speed_abs_correction(), 0ns);
    EXPECT_EQ(metrics.sum_average_abs_offset(), 0ns);
}

} // namespace
