/*
 * Implements the correction loop. setOffset publishes the reference time for each offset and, with
 * tuning enabled, gathers offsets into 12-second windows whose filtered average plus half the
 * window's drift becomes the remaining offset and sets the internal state; with tuning off the
 * offset itself becomes the remaining offset. onTimer runs every 250 ms: it resets everything when
 * the two clocks disagree by more than 100 ms, otherwise passes at most one correction per second
 * to makeCorrection, timed to a phase of the second that depends on its direction. Effective
 * corrections are deducted from the remainder and hold off new offsets for a second.
 */
#include <orb_time_keeper/abstract_time_keeper.h>

#include <orb_time_keeper/clock_reader.h>

#include <orb_core/logger.h>
#include <orb_core/text_utils.h>

#include <QDebug>
#include <QTimer>

namespace orb {

using namespace std::chrono_literals;

namespace {

// Also the span over which checkThirtPartySystemTimeChange compares the two clocks.
constexpr auto TIMER_PERIOD = 250ms;
// Offsets this large are not averaged: the window restarts and the offset is applied as it is.
constexpr nanoseconds MAXIMAL_AVERAGED_OFFSET = 500ms;
// After a correction the offsets still describe the clock before it.
constexpr nanoseconds CORRECTION_HOLD_OFF = 1s;
// More drift than this between the steady and the system clock within one tick means that
// another program has changed the time.
constexpr qint64 THIRD_PARTY_CHANGE_LIMIT_MS = 100;
// Average magnitudes above this give SHIFT_SYNC, those at most SYNCRONIZED_THRESHOLD give
// SYNCRONIZED, anything between ADJUST_SYNC.
constexpr nanoseconds SHIFT_SYNC_THRESHOLD = 1ms;
constexpr nanoseconds SYNCRONIZED_THRESHOLD = 100us;
// A clock that is ahead is slowed down late in a second and one that is behind is advanced early
// in a second, so that no correction moves the clock across a whole-second boundary twice.
constexpr qint64 AHEAD_PHASE_BEGIN_NS = 600000000;
// Each phase window is 300 ms wide, longer than the 250 ms timer period, so a tick normally falls
// inside it every second.
constexpr qint64 AHEAD_PHASE_END_NS = 900000000;
constexpr qint64 BEHIND_PHASE_BEGIN_NS = 100000000;
constexpr qint64 BEHIND_PHASE_END_NS = 400000000;

} // namespace

// Assigning a default-constructed Metrics zeroes all six sums.
void AbstractTimeKeeper::Metrics::reset()
{
    *this = Metrics();
}

void AbstractTimeKeeper::Metrics::add_average_offset(const nanoseconds& value)
{
    m_sum_average_offset += value;
    m_sum_average_abs_offset += absChrono(value);
}

void AbstractTimeKeeper::Metrics::add_correction_time(const nanoseconds& value)
{
    m_sum_time_correction += value;
    m_sum_time_abs_correction += absChrono(value);
}

void AbstractTimeKeeper::Metrics::add_correction_time_speed(const nanoseconds& value)
{
    m_sum_time_speed_correction += value;
    m_sum_time_speed_abs_correction += absChrono(value);
}

// Uses the process-wide reader from ClockReader::system().
AbstractTimeKeeper::AbstractTimeKeeper(QObject* parent)
    : AbstractTimeKeeper(ClockReader::system(), parent)
{
}

AbstractTimeKeeper::AbstractTimeKeeper(std::shared_ptr<ClockReader> clock, QObject* parent)
    : QObject(parent), m_clock(std::move(clock))
{
    // The offset signals and slots may be connected across threads.
    registerOffsetMetaTypes();
    // Parented to the keeper, so it is destroyed with it.
    m_timer = new QTimer(this);
    m_timer->setInterval(TIMER_PERIOD);
    connect(m_timer, &QTimer::timeout, this, &AbstractTimeKeeper::onTimer);
    m_timer->start();
    // Without a base taken now, the first tick would compare against default time points and
    // report a third-party change.
    resetSystemTimeCheckData();
}

AbstractTimeKeeper::~AbstractTimeKeeper() = default;

void AbstractTimeKeeper::setOffsetLimit(const nanoseconds& limit)
{
    // Zero is accepted and switches the limit off in isTooBig.
    if (limit < 0ns) {
        qWarning().noquote() << tr("Attempt to set negative offset limit (%1 ns) will be ignored.")
                                    .arg(limit.count());
        return;
    }
    m_offset_limit = limit;
}

void AbstractTimeKeeper::setCorrectionStep(const nanoseconds& step)
{
    // Zero is accepted and makes onTimer correct the whole remainder at once, at any phase of the
    // second.
    if (step < 0ns) {
        qWarning().noquote()
            << tr("Attempt to set negative correction step (%1 ns) will be ignored.")
                   .arg(step.count());
        return;
    }
    m_correction_step = step;
}

// Example: system time 12:00:00.500 with an offset of +200 ms gives a reference of 12:00:00.300.
void AbstractTimeKeeper::updateReferenceTimestamp()
{
    // An offset is system time minus reference time.
    m_reference_timepoint = m_clock->systemTime() - m_reference_offset;
    emit referenceTimestampChanged(m_reference_timepoint);
}

void AbstractTimeKeeper::setOffset(const nanoseconds& offset)
{
    m_reference_offset = offset;
    // Keeps the sign of the largest-magnitude offset; nothing shown here ever lowers it.
    if (absChrono(offset) > absChrono(m_maximal_offset))
        m_maximal_offset = offset;

    updateReferenceTimestamp();

    // Without tuning there is no window, hold-off or limit check here; onTimer still refuses a
    // remainder beyond the limit.
    if (!isAdjtimexTuningEnabled()) {
        m_remained_offset = offset;
        return;
    }

    const SteadyTimePoint now = m_clock->steadyTime();
    const nanoseconds since_correction = now - m_last_correction;
    // A dropped offset leaves the window and the remaining offset unchanged.
    if (since_correction < CORRECTION_HOLD_OFF) {
        qDebug().noquote() << "Ignore offset" << durationToString(offset)
                           << "due to recent time correction ("
                           << durationToString(since_correction) << "ago).";
        return;
    }

    if (isTooBig(offset)) {
        qDebug().noquote()
            << tr("Attempt to set too big offset %1 ns (limit: %2 ns.) will be ignored.")
                   .arg(durationToString(offset), durationToString(m_offset_limit));
        return;
    }

    // clear() makes this offset the remainder, so it is corrected unaveraged; example: +700 ms
    // exceeds 500 ms, the window restarts and onTimer works on 700 ms.
    if (isSystemParametersChanged() || absChrono(offset) > MAXIMAL_AVERAGED_OFFSET) {
        clear();
        return;
    }

    // While the platform is still applying an earlier correction the sample is dropped, not
    // queued.
    if (!isAdjustmentCompleted())
        return;

    m_input_offsets.push_back({offset, now});
    // The window closes on the first sample arriving 12 s or more after its first one; that
    // closing sample is included.
    if (now - m_input_offsets.front().timepoint < m_analize_interval)
        return;

    QList<nanoseconds> values;
    values.reserve(int(m_input_offsets.size()));
    for (const InputOffsetData& item : m_input_offsets)
        values.append(item.value);
    // The next sample opens a new window.
    m_input_offsets.clear();

    m_average_offset = getFilteredAverageValue(values);
    m_average_offset_delta = getAverageOffsetDelta(values);
    // Half a window's drift lies between the window's middle and its end.
    m_remained_offset = m_average_offset + m_average_offset_delta / 2;
    m_metrics.add_average_offset(m_average_offset);

    const nanoseconds magnitude = absChrono(m_average_offset);
    // Example: an average of -500 us has magnitude 500 us, between the thresholds, so the state
    // becomes STATE_ADJUST_SYNC.
    if (magnitude > SHIFT_SYNC_THRESHOLD)
        m_internal_state = STATE_SHIFT_SYNC;
    else if (magnitude <= SYNCRONIZED_THRESHOLD)
        m_internal_state = STATE_SYNCRONIZED;
    else
        m_internal_state = STATE_ADJUST_SYNC;

    emit averageOffsetChanged(m_average_offset);
    emit averageOffsetDeltaChanged(m_average_offset_delta);
}

void AbstractTimeKeeper::onTimer()
{
    // Offsets measured before the jump no longer hold, so everything gathered is discarded and a
    // new base is taken.
    if (!checkThirtPartySystemTimeChange()) {
        clear();
        resetSystemTimeCheckData();
        return;
    }
    // A new base every tick limits the check to one tick's worth of drift.
    resetSystemTimeCheckData();
    const TimePoint now = m_clock->systemTime();

    // Comparing against the time stamped after the last correction allows at most one correction
    // per wall-clock second.
    if (now.isSameSecond(m_last_correction_timestamp) || m_remained_offset == 0ns ||
        isTooBig(m_remained_offset))
        return;

    nanoseconds amount{0};
    // A zero step applies the whole remainder at once and ignores the phase windows.
    if (m_correction_step == 0ns) {
        amount = -m_remained_offset;
    } else if (m_remained_offset > 0ns) {
        if (now.nsec < AHEAD_PHASE_BEGIN_NS || now.nsec > AHEAD_PHASE_END_NS)
            return;
        // Example: a remainder of +25 ms with a 10 ms step gives -10 ms here, then -10 ms and -5
        // ms in later seconds.
        amount = -std::min(m_remained_offset, m_correction_step);
    } else {
        if (now.nsec < BEHIND_PHASE_BEGIN_NS || now.nsec > BEHIND_PHASE_END_NS)
            return;
        // A negative remainder means the clock is behind, so the amount is positive, again capped
        // by the step.
        amount = std::min(-m_remained_offset, m_correction_step);
    }
    if (amount == 0ns)
        return;

    nanoseconds applied{0};
    const int result = makeCorrection(amount, &applied);
    // Every attempt updates state(), but stateChanged fires only when the code differs from the
    // previous one.
    setExternalState(result);

    // A correction that the platform deferred took no effect: it is neither recorded nor allowed
    // to hold off the offsets that follow.
    if (result == 0 && applied != 0ns) {
        updateLastCorrection(amount);
        m_correction_sum += absChrono(applied);
        // applied carries the amount's sign, opposite to the remainder's, so adding it moves the
        // remainder toward zero even when only part took effect.
        m_remained_offset += applied;
    }

    qDebug().noquote() << "Tracing:\n\t"
                       << "correction_offset:" << durationToString(amount) << "\n\t"
                       << "current_time:" << now.toString() << "\n\t"
                       << "m_internal_state:" << m_internal_state << "\n\t"
                       << "applyed_correction:" << durationToString(applied) << "\n\t"
                       << "m_remainted_offset:" << durationToString(m_remained_offset);
}

// Both clocks are read after the correction, so the timestamp already reflects the moved clock.
void AbstractTimeKeeper::updateLastCorrection(const nanoseconds& amount)
{
    m_last_correction_timestamp = m_clock->systemTime();
    m_last_correction = m_clock->steadyTime();
    m_last_correction_amount = amount;
    emit lastCorrectionChanged(m_last_correction_timestamp, amount);
    // The correction just moved the system clock; without a new base the next tick would count
    // that jump as a third-party change.
    resetSystemTimeCheckData();
}

bool AbstractTimeKeeper::checkThirtPartySystemTimeChange() const
{
    // Example: 250 ms on the steady clock but 400 ms on the system clock gives -150 ms, beyond the
    // limit, so the check fails.
    const nanoseconds steady_elapsed = m_clock->steadyTime() - m_system_time_check_data.last_check;
    const nanoseconds system_elapsed{m_clock->systemTime() -
                                     m_system_time_check_data.base_timepoint};
    // Integer division truncates toward zero, so a 100.9 ms difference counts as 100 ms and
    // passes.
    const qint64 difference_ms = (steady_elapsed - system_elapsed).count() / 1000000;
    if (std::abs(difference_ms) <= THIRD_PARTY_CHANGE_LIMIT_MS)
        return true;
    qWarning().noquote() << tr("Third-party time change is detected. Difference between expected "
                               "and actual system time is %1 ms. Limit is %2 ms")
                                .arg(difference_ms)
                                .arg(THIRD_PARTY_CHANGE_LIMIT_MS);
    return false;
}

void AbstractTimeKeeper::resetSystemTimeCheckData()
{
    m_system_time_check_data.base_timepoint = m_clock->systemTime();
    m_system_time_check_data.last_check = m_clock->steadyTime();
}

bool AbstractTimeKeeper::isTooBig(const nanoseconds& value) const
{
    // An offset exactly equal to the limit still passes.
    return m_offset_limit != 0ns && absChrono(value) > m_offset_limit;
}

void AbstractTimeKeeper::clear()
{
    if (isDebugLoggingEnabled() && m_internal_state != STATE_UNSYNC)
        qDebug() << "Clear time keeper's data. Prev state:" << m_internal_state;

    m_internal_state = STATE_UNSYNC;
    // The latest offset becomes the remainder, so after a reset the timer corrects it whole
    // instead of waiting for a window.
    m_remained_offset = m_reference_offset;
    m_input_offsets.clear();

    // The signal fires only when the average really changes to zero.
    if (m_average_offset != 0ns) {
        m_average_offset = 0ns;
        m_average_offset_delta = 0ns;
        emit averageOffsetChanged(m_average_offset);
    }

    // Lets the platform stop a correction still in progress.
    cancelAdjustment();
    m_metrics.reset();
}

void AbstractTimeKeeper::setExternalState(int state)
{
    if (state == m_external_state)
        return;
    m_external_state = state;
    emit stateChanged(state);
}

} // namespace orb
