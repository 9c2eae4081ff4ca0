/*
 * Checks how a clock rate correction, given as std::chrono::nanoseconds, is turned into the tick
 * and freq fields of a timex record and back, and how the kernel's user tick rate is read.
 * setCorrection puts whole TICK_STEP units into tick and the rest into freq, and sets a mode bit
 * only for a field whose value it changes. getCorrection adds the two parts back together. The
 * exact figures assume 100 ticks per second, so the fixture skips its tests at any other rate.
 */
#include <orb_core/kernel_clock.h>

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

using std::chrono::nanoseconds;

namespace {

constexpr long DEFAULT_TOLERANCE = 32768000; // 500 ppm, the kernel's usual answer

// Zero-initialised, so modes starts at 0 and any bit found there afterwards was set by
// setCorrection.
timex makeTimex(long tick, long freq, long tolerance = DEFAULT_TOLERANCE)
{
    timex tmx{};
    tmx.tick = tick;
    tmx.freq = freq;
    tmx.tolerance = tolerance;
    return tmx;
}

class KernelClock : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Every exact figure below is for the usual 100 ticks per second.
        if (orb::kernel::USER_HZ != 100)
            GTEST_SKIP() << "USER_HZ is " << orb::kernel::USER_HZ;
    }
};

TEST_F(KernelClock, ConstantsFollowTheTickRate)
{
    // At 100 ticks per second BASE_TICK is 1000000 / 100. One tick unit moves the rate by
    // TICK_STEP, and one freq unit moves it by FREQ_STEP, which is exactly 1000 / 65536.
    EXPECT_EQ(orb::kernel::BASE_TICK, 10000);
    EXPECT_EQ(orb::kernel::TICK_STEP.count(), 100000);
    EXPECT_EQ(orb::kernel::FREQ_STEP, 0.0152587890625);
}

TEST_F(KernelClock, SetCorrectionSplitsRateBetweenTickAndFrequency)
{
    // Worked figures: 250000 is 2 × 100000 plus 50000, and 50000 / FREQ_STEP is 3276800, which
    // gives tick 10002 and freq 3276800. For 99999 no whole step fits, and 99999 × 65.536 gives
    // 6553534. A correction of 1 gives 65.536, rounded to 66, so a tolerance of 66 takes it and 65
    // drops it. The tick bounds are 9000 and 11000, so -150000000, which would need tick 8500,
    // leaves the record untouched.
    const struct
    {
        const char* name;
        timex before;
        qint64 correction;
        long tick;
        long freq;
        unsigned modes;
    } cases[] = {
        {"tick and frequency", makeTimex(10000, 0), 250000, 10002, 3276800,
         ADJ_TICK | ADJ_FREQUENCY},
        {"tick alone, the remaining frequency is unchanged", makeTimex(10000, 0), 1200000, 10012, 0,
         ADJ_TICK},
        {"negative rate", makeTimex(10000, 0), -250000, 9998, -3276800, ADJ_TICK | ADJ_FREQUENCY},
        {"less than one tick step goes to the frequency", makeTimex(10000, 0), 99999, 10000,
         6553534, ADJ_FREQUENCY},
        {"frequency takes over from a tick set before", makeTimex(10005, 0), 1, 10000, 66,
         ADJ_TICK | ADJ_FREQUENCY},
        {"values already in the record set no mode", makeTimex(10002, 3276800), 250000, 10002,
         3276800, 0},
        {"ideal tick out of bounds and frequency beyond tolerance", makeTimex(10000, 0), -150000000,
         10000, 0, 0},
        {"upper tick bound is inclusive", makeTimex(10000, 0), 100000000, 11000, 0, ADJ_TICK},
        {"lower tick bound is inclusive", makeTimex(10000, 0), -100000000, 9000, 0, ADJ_TICK},
        {"frequency equal to the tolerance is taken", makeTimex(10000, 0, 66), 1, 10000, 66,
         ADJ_FREQUENCY},
        {"frequency one past the tolerance is dropped", makeTimex(10000, 0, 65), 1, 10000, 0, 0},
        {"negative frequency equal to the tolerance is taken", makeTimex(10000, 0, 66), -1, 10000,
         -66, ADJ_FREQUENCY},
        {"a rate beyond any double-to-integer range is dropped", makeTimex(10000, 0),
         std::numeric_limits<qint64>::max(), 10000, 0, 0},
    };
    // Each case works on its own copy of its starting record, so mode bits from one case never
    // reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        timex tmx = c.before;
        orb::kernel::setCorrection(nanoseconds(c.correction), tmx);
        EXPECT_EQ(tmx.tick, c.tick);
        EXPECT_EQ(tmx.freq, c.freq);
        EXPECT_EQ(static_cast<unsigned>(tmx.modes), c.modes);
    }
}

TEST_F(KernelClock, GetCorrectionRoundsFrequencyHalvesAwayFromZero)
{
    // Each expected value is (tick − 10000) × 100000 plus freq × FREQ_STEP. For 4096 that is 62.5,
    // which becomes 63, and -4096 becomes -63. 12288 gives 187.5 and so 188.
    const struct
    {
        long tick;
        long freq;
        qint64 expected;
    } cases[] = {
        {10002, 3276800, 250000}, {10000, 4096, 63},  {10000, -4096, -63},
        {10000, 12288, 188},      {9998, 0, -200000}, {10000, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QString("tick %1 freq %2").arg(c.tick).arg(c.freq).toStdString());
        EXPECT_EQ(orb::kernel::getCorrection(makeTimex(c.tick, c.freq)).count(), c.expected);
    }
}

TEST_F(KernelClock, CorrectionSurvivesTheRoundTripWithinOneFrequencyUnit)
{
    // Steps of 1234567 across ±90000000 keep tick between 9100 and 10900, inside its bounds. Only
    // the rounding to a whole freq unit and then to a whole nanosecond is lost, and together that
    // stays within one.
    for (qint64 c = -90000000; c <= 90000000; c += 1234567) {
        SCOPED_TRACE(c);
        timex tmx = makeTimex(10000, 0);
        orb::kernel::setCorrection(nanoseconds(c), tmx);
        EXPECT_LE(std::abs(orb::kernel::getCorrection(tmx).count() - c), 1);
    }
}

// Collects the messages caught by collectMessage while it is installed; each case clears it first.
QStringList g_messages;

void collectMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_messages.append(message);
}

TEST(KernelUserHz, NonPositiveAnswerFallsBackToTheUsualRateWithACriticalMessage)
{
    const struct
    {
        long answer;
        qint64 expected;
        bool logged;
    } cases[] = {{100, 100, false}, {1024, 1024, false}, {0, 100, true}, {-1, 100, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        g_messages.clear();
        // The handler is swapped in only around the call and put back before any check, so only
        // what userHzFromSysconf logs is counted.
        const QtMessageHandler previous = qInstallMessageHandler(collectMessage);
        const qint64 result = orb::kernel::userHzFromSysconf(c.answer);
        qInstallMessageHandler(previous);
        EXPECT_EQ(result, c.expected);
        EXPECT_EQ(g_messages.size(), c.logged ? 1 : 0);
    }
    // This test does not use the KernelClock fixture, so it runs at any tick rate; the live kernel
    // value must be positive and agree with USER_HZ.
    EXPECT_GT(orb::kernel::getUserHzKernelVariableValue(), 0);
    EXPECT_EQ(orb::kernel::getUserHzKernelVariableValue(), orb::kernel::USER_HZ);
}

} // namespace
