/*
 * Corrects the Linux system clock by the amounts AbstractTimeKeeper asks for, using one of three
 * means. Amounts beyond a step threshold are stepped with settimeofday. Amounts of at most 100 µs
 * go to the kernel loop through adjtimex. Amounts in between are slewed with adjtime. A 200 ms
 * timer re-reads the kernel variables into the cached m_timex, signals changes and sometimes
 * starts a hardware-clock copy. The expected tick and frequency are updated after each of the
 * keeper's own writes, so that later changes by other processes can be detected. A counter of
 * refused (EPERM) changes keeps repeated permission failures to one log line.
 */
#include <orb_time_keeper/time_keeper_linux.h>

#include <orb_time_keeper/clock_reader.h>
#include <orb_time_keeper/hw_clock_copier.h>
#include <orb_time_keeper/linux_clock_calls.h>

#include <orb_core/kernel_clock.h>
#include <orb_core/text_utils.h>
#include <orb_types/state_data.h>

#include <QDebug>
#include <QStringList>

#include <cerrno>

namespace orb {

using namespace std::chrono_literals;

namespace {

constexpr int KERNEL_VARIABLES_PERIOD_MS = 200;
// Written as .tick and .freq by resetAdjtimexTuning.
constexpr long DEFAULT_TICK = 10000;
constexpr long DEFAULT_FREQUENCY = 0;
// Offsets up to this size are left to the kernel's phase-locked loop.
constexpr nanoseconds SMALL_OFFSET_THRESHOLD = 100us;
// The kernel's discipline needs this long to settle after its variables changed.
constexpr nanoseconds RATE_CHANGE_SPACING = 12s;
// Used only when stepThreshold cannot read the kernel variables.
constexpr nanoseconds STEP_THRESHOLD_FALLBACK = 21ms;
// The hardware clock is only refreshed from a clock that is close to the reference.
constexpr nanoseconds HWCLOCK_COPY_OFFSET_LIMIT = 500ms;
// The minimum time between two hardware-clock copies started by timerEvent.
constexpr nanoseconds HWCLOCK_COPY_INTERVAL = 60s;

int resultOfFailure(int error)
{
    // EPERM maps to the no-permission state, and every other error maps to the internal-error
    // state.
    return error == EPERM ? StateData::TimeKeeperErrorNoPermission
                          : StateData::TimeKeeperErrorInternal;
}

QString errorText(int error)
{
    return qt_error_string(error);
}

} // namespace

TimeKeeperLinux::TimeKeeperLinux(QObject* parent)
    : TimeKeeperLinux(LinuxClockCalls::system(), ClockReader::system(), &startHwClockCopy, parent)
{
}

TimeKeeperLinux::TimeKeeperLinux(std::shared_ptr<LinuxClockCalls> kernel,
                                 std::shared_ptr<ClockReader> clock,
                                 HwClockCopyStarter start_hwclock_copy, QObject* parent)
    : AbstractTimeKeeper(std::move(clock), parent), m_kernel(std::move(kernel)),
      m_start_hwclock_copy(std::move(start_hwclock_copy))
{
    // Both timestamps start at construction, so the first rate change and the first hardware-clock
    // copy each wait their full interval.
    m_last_stability_change = this->clock().steadyTime();
    m_last_hwclock_call = m_last_stability_change;

    // Without the right to set the clock every later change fails on its own; the keeper still
    // runs so that the state and the offsets stay visible.
    if (!m_kernel->hasSysTimeCapability()) {
        qCritical() << "The CAP_SYS_TIME capabilities is not set.";
        setExternalState(StateData::TimeKeeperErrorNoPermission);
    }

    // A successful first read sets the baseline for detecting outside changes. If it fails,
    // timerEvent or isSystemParametersChanged sets the baseline later.
    m_timex = getTimex(&m_have_timex);
    if (m_have_timex)
        acceptRateVariables(m_timex);

    startTimer(KERNEL_VARIABLES_PERIOD_MS, Qt::CoarseTimer);
}

TimeKeeperLinux::~TimeKeeperLinux() = default;

// tx is zero-initialised, so modes is 0 and adjtimex only reads the kernel variables.
timex TimeKeeperLinux::getTimex(bool* ok) const
{
    timex tx{};
    const int error = m_kernel->adjtimex(&tx);
    *ok = error == 0;
    if (error != 0) {
        qWarning() << "Unable to get the kernel time variables via adjtimex(). Cause:"
                   << errorText(error);
        // On failure the caller gets an all-zero record, never whatever the call left in tx.
        tx = timex{};
    }
    return tx;
}

// Called from const methods, so the expected tick and frequency must be mutable members.
void TimeKeeperLinux::acceptRateVariables(const timex& tx) const
{
    m_expected_tick = tx.tick;
    m_expected_freq = tx.freq;
}

void TimeKeeperLinux::timerEvent(QTimerEvent*)
{
    const timex previous = m_timex;
    m_timex = getTimex(&m_have_timex);
    if (m_have_timex && !m_expected_tick)
        acceptRateVariables(m_timex);

    // Only these four fields are compared. Changes elsewhere in the record raise no signal.
    if (previous.offset != m_timex.offset || previous.freq != m_timex.freq ||
        previous.status != m_timex.status || previous.tick != m_timex.tick)
        emit kernelTimeVariablesChanged(m_timex);

    // Only a clock that this keeper has corrected and can still correct is worth keeping
    // across a power loss.
    const SteadyTimePoint now = clock().steadyTime();
    // All four conditions must hold: the reference offset is under 500 ms, more than 60 s have
    // passed since the last copy, a correction has been made, and the state is Ok.
    if (absChrono(referenceOffset()) < HWCLOCK_COPY_OFFSET_LIMIT &&
        now - m_last_hwclock_call > HWCLOCK_COPY_INTERVAL && lastCorrectionTimestamp().isValid() &&
        state() == StateData::TimeKeeperOk) {
        m_start_hwclock_copy();
        m_last_hwclock_call = now;
    }
}

// The result is computed on the first call and cached for the object's lifetime.
nanoseconds TimeKeeperLinux::stepThreshold()
{
    if (m_step_threshold)
        return *m_step_threshold;

    timex tx{};
    const int error = m_kernel->adjtimex(&tx);
    if (error != 0) {
        qWarning() << "Unable to get current adjtimex values. Cause:" << errorText(error);
        m_step_threshold = STEP_THRESHOLD_FALLBACK;
    } else {
        // The largest offset that the kernel can remove within about a second at its full rate.
        m_step_threshold = std::chrono::microseconds(20000 + 2 * (tx.tolerance / 65535));
    }
    return *m_step_threshold;
}

// *applied starts at zero, so a failure or a deferred change reports nothing applied.
int TimeKeeperLinux::makeCorrection(const nanoseconds& amount, nanoseconds* applied)
{
    *applied = 0ns;
    const nanoseconds threshold = stepThreshold();
    const nanoseconds magnitude = absChrono(amount);

    if (magnitude > threshold) {
        const int result = correctSystemTimeViaSetTimeOfDay(amount);
        if (result != 0)
            return result;
        *applied = amount;
        if (isAdjtimexTuningEnabled()) {
            // Outside STATE_UNSYNC the rate is re-tuned with no offset. Otherwise the tuning is
            // reset when the average offset delta is zero or larger than the step threshold.
            if (m_internal_state != STATE_UNSYNC) {
                correctKernelTimeStability(0ns);
            } else if (averageOffsetDelta() == 0ns || absChrono(averageOffsetDelta()) > threshold) {
                resetAdjtimexTuning();
            }
        }
        return 0;
    }

    // Both remaining paths build on the cached kernel variables.
    if (!m_have_timex)
        return StateData::TimeKeeperErrorInternal;

    const SteadyTimePoint now = clock().steadyTime();
    // Returning 0 with *applied still zero means the correction was deferred, not that it failed.
    if (magnitude <= SMALL_OFFSET_THRESHOLD) {
        // The loop still works on the last change; this one waits for a later second.
        if (now - m_last_stability_change <= RATE_CHANGE_SPACING)
            return 0;
        const int result = correctKernelTimeStability(amount);
        if (result == 0)
            *applied = amount;
        return result;
    }

    // Worked example: asking for 5 ms while 2 ms of an earlier slew is still pending replaces that
    // slew, so *applied is 5 - 2 = 3 ms.
    nanoseconds old_delta{0};
    const int result = adjustSystemTimeRoughly(amount, &old_delta);
    if (result != 0)
        return result;
    *applied = amount - old_delta;
    // The slew has been made; a failing rate update after it is logged on its own and does not
    // turn the slew into a failure.
    if (isAdjtimexTuningEnabled() && now - m_last_stability_change > RATE_CHANGE_SPACING)
        correctKernelTimeStability(0ns);
    return 0;
}

// The target is computed from a fresh reading of the current time, not from any cached value.
int TimeKeeperLinux::correctSystemTimeViaSetTimeOfDay(const nanoseconds& amount)
{
    timeval current{};
    int error = m_kernel->gettimeofday(&current);
    if (error != 0) {
        qCritical() << "Could not get system time. Cause:" << errorText(error);
        return StateData::TimeKeeperErrorInternal;
    }
    const timeval target = calculateTime(current, amount);
    error = m_kernel->settimeofday(&target);
    if (error != 0) {
        if (isWorthLogging(error))
            qCritical() << "Could not set system time. Cause:" << errorText(error);
        return resultOfFailure(error);
    }
    // A success ends any run of refused changes (see noteClockChanged).
    noteClockChanged();
    qDebug().noquote() << "The system time was shifted successfully by"
                       << durationToString(
                              std::chrono::duration_cast<std::chrono::milliseconds>(amount));
    return 0;
}

// From makeCorrection the amount is above 100 µs and at most the step threshold, so it fits in
// tv_usec with tv_sec 0. duration_cast truncates toward zero, which drops the sub-microsecond
// part.
int TimeKeeperLinux::adjustSystemTimeRoughly(const nanoseconds& amount, nanoseconds* old_delta)
{
    const auto amount_us = std::chrono::duration_cast<std::chrono::microseconds>(amount);
    timeval delta{};
    delta.tv_sec = 0;
    delta.tv_usec = static_cast<suseconds_t>(amount_us.count());
    timeval old{};
    const int error = m_kernel->adjtime(&delta, &old);
    if (error != 0) {
        if (isWorthLogging(error))
            qCritical() << "Could not adjust system time via adjtime(). Cause:" << errorText(error);
        return resultOfFailure(error);
    }
    noteClockChanged();
    *old_delta = std::chrono::microseconds(qint64(old.tv_sec) * 1000000 + old.tv_usec);
    if (*old_delta > 0ns) {
        qDebug().noquote()
            << tr("System time has been adjusted by %1 us. (unapplied old delta %2 us.)")
                   .arg(durationToString(amount_us), durationToString(*old_delta));
    } else {
        qDebug().noquote()
            << tr("System time has been adjusted by %1.").arg(durationToString(amount_us));
    }
    return 0;
}

// The metric is recorded before the m_have_timex check, so it is counted even when no change is
// made.
int TimeKeeperLinux::correctKernelTimeStability(const nanoseconds& offset)
{
    m_metrics.add_correction_time(offset);
    if (!m_have_timex)
        return StateData::TimeKeeperErrorInternal;

    timex tx = m_timex;
    const bool tuning = isAdjtimexTuningEnabled();
    if (tuning) {
        // Worked example: if the current correction is 40 and averageOffsetDelta() is 15, the new
        // correction is 25, in the same nanosecond units.
        const nanoseconds rate = kernel::getCorrection(m_timex) - averageOffsetDelta();
        kernel::setCorrection(rate, tx);
        m_metrics.add_correction_time_speed(averageOffsetDelta());
    }
    if (offset != 0ns) {
        // With tuning on, the modes set by setCorrection are kept and the offset bits are added.
        // With tuning off, the modes are replaced outright.
        if (tuning)
            tx.modes |= ADJ_OFFSET | ADJ_STATUS;
        else
            tx.modes = ADJ_OFFSET | ADJ_STATUS;
        tx.status |= STA_PLL;
        // The unit follows STA_NANO. For example, a 50 µs offset is written as 50000 in nanosecond
        // mode or 50 in microsecond mode.
        tx.offset = (tx.status & STA_NANO) ? long(offset.count()) : long(offset.count() / 1000);
    }

    const int error = m_kernel->adjtimex(&tx);
    if (error != 0) {
        if (isWorthLogging(error))
            qCritical() << "Unable to set the kernel time variables. Cause:" << errorText(error);
        return resultOfFailure(error);
    }
    noteClockChanged();

    QStringList items;
    if (tuning) {
        items << QStringLiteral(".tick: %1").arg(tx.tick);
        items << QStringLiteral(".freq: %1").arg(tx.freq);
    }
    if (offset != 0ns) {
        items << ((tx.status & STA_NANO) ? QStringLiteral(".offset: %1 ns.")
                                         : QStringLiteral(".offset: %1 us."))
                     .arg(tx.offset);
    }
    qDebug().noquote() << "Kernel time variable have been changed:"
                       << items.join(QStringLiteral("; "));

    // Restarts the RATE_CHANGE_SPACING wait. The cache and expected values take the new rate, so
    // isSystemParametersChanged does not report this keeper's own change.
    m_last_stability_change = clock().steadyTime();
    m_timex.tick = tx.tick;
    m_timex.freq = tx.freq;
    acceptRateVariables(tx);
    return 0;
}

void TimeKeeperLinux::resetAdjtimexTuning()
{
    timex tx = m_timex;
    tx.modes = ADJ_OFFSET | ADJ_FREQUENCY | ADJ_STATUS | ADJ_TICK;
    tx.tick = DEFAULT_TICK;
    tx.freq = DEFAULT_FREQUENCY;
    tx.offset = 0;
    // STA_UNSYNC marks the clock unsynchronised alongside the defaults. On failure, neither the
    // cache nor the expected values change.
    tx.status |= STA_PLL | STA_UNSYNC;
    const int error = m_kernel->adjtimex(&tx);
    if (error != 0) {
        if (isWorthLogging(error))
            qWarning() << "Could not reset adjtimex parameters to default value. Cause:"
                       << errorText(error);
        return;
    }
    noteClockChanged();
    qDebug().noquote() << "Kernel (adjtimex) parameters have been reset to default values:"
                       << ".tick" << tx.tick << "; .freq" << tx.freq;
    m_timex.tick = tx.tick;
    m_timex.freq = tx.freq;
    acceptRateVariables(tx);
}

bool TimeKeeperLinux::isAdjtimexTuningEnabled() const
{
    return m_adjtimex_tuning_enabled.load();
}

void TimeKeeperLinux::setAdjtimexTuningEnabled(bool enabled)
{
    // exchange makes only a true-to-false transition reset the tuning. Disabling twice resets
    // once.
    const bool was_enabled = m_adjtimex_tuning_enabled.exchange(enabled);
    if (was_enabled && !enabled)
        resetAdjtimexTuning();
}

// A pending loop offset in the cached record counts as unfinished. Otherwise adjtime with a null
// delta reports the outstanding slew without changing it, and a failed query also counts as
// unfinished.
bool TimeKeeperLinux::isAdjustmentCompleted() const
{
    if (m_have_timex && m_timex.offset != 0) {
        qDebug() << "m_timex.offset:" << m_timex.offset;
        return false;
    }
    timeval outstanding{};
    const int error = m_kernel->adjtime(nullptr, &outstanding);
    if (error != 0) {
        qCritical() << "Could not get unapplyed correction via adjtime(). Cause:"
                    << errorText(error);
        return false;
    }
    if (outstanding.tv_usec != 0) {
        qDebug() << "unapplyed_correction:" << outstanding.tv_usec;
        return false;
    }
    return outstanding.tv_sec == 0;
}

bool TimeKeeperLinux::isSystemParametersChanged() const
{
    if (!m_have_timex)
        return false;
    bool ok = false;
    const timex fresh = getTimex(&ok);
    if (!ok)
        return false;
    // The first successful read with no baseline only records the baseline and reports no change.
    if (!m_expected_tick) {
        acceptRateVariables(fresh);
        return false;
    }

    QStringList changes;
    if (fresh.tick != *m_expected_tick)
        changes << QStringLiteral(".tick: %1 -> %2").arg(*m_expected_tick).arg(fresh.tick);
    if (fresh.freq != *m_expected_freq)
        changes << QStringLiteral(".freq: %1 -> %2").arg(*m_expected_freq).arg(fresh.freq);
    if (changes.isEmpty())
        return false;

    qWarning().noquote() << "Third party changes for adjtimex's variables have detected:"
                         << changes.join(QStringLiteral("; "));
    // Reported once: the new values are what the keeper works with from now on.
    acceptRateVariables(fresh);
    return true;
}

// Only one of the two is cancelled: the pending loop offset if the cache shows one, otherwise the
// adjtime slew.
void TimeKeeperLinux::cancelAdjustment()
{
    if (m_have_timex && m_timex.offset != 0) {
        timex tx = m_timex;
        tx.modes = ADJ_OFFSET | ADJ_STATUS;
        tx.offset = 0;
        tx.status |= STA_PLL;
        const int error = m_kernel->adjtimex(&tx);
        if (error != 0) {
            if (isWorthLogging(error))
                qWarning() << "Could not reset .offset kernel's parameter. Cause:"
                           << errorText(error);
            return;
        }
        noteClockChanged();
        qDebug() << ".offset kernel's parameter has been reset";
        return;
    }

    const timeval zero{};
    timeval old{};
    const int error = m_kernel->adjtime(&zero, &old);
    if (error != 0) {
        if (isWorthLogging(error))
            qWarning() << "Could not cancel adjtime() adjustment. Cause:" << errorText(error);
        return;
    }
    noteClockChanged();
    qDebug() << "adjtime() adjustment has been reset";
}

bool TimeKeeperLinux::isWorthLogging(int error)
{
    // Errors other than EPERM are always logged. EPERM is logged only for the first refusal in a
    // run, and every refusal is counted.
    if (error != EPERM)
        return true;
    return ++m_refused_changes == 1;
}

void TimeKeeperLinux::noteClockChanged()
{
    // The count is logged once and reset when a change succeeds after refusals.
    if (m_refused_changes == 0)
        return;
    qInfo().noquote() << QStringLiteral(
                             "The clock accepts changes again after %1 refused attempts.")
                             .arg(m_refused_changes);
    m_refused_changes = 0;
}

} // namespace orb
