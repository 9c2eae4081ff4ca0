/*
 * Declares a keeper that turns incoming offsets into bounded clock corrections. setOffset records
 * each offset, publishes the matching reference time and, while adjtimex tuning is enabled,
 * averages offsets over windows of m_analize_interval into a remaining offset; with tuning off
 * each offset becomes the remaining offset directly. A periodic timer in onTimer first checks that
 * no other program moved the clock, then hands a capped piece of the remaining offset to the
 * subclass's makeCorrection, whose result code becomes state(). clear() drops the window, averages
 * and metrics and asks the subclass to cancel its adjustment.
 */
#pragma once

#include <orb_core/offset_arithmetic.h>
#include <orb_core/offset_meta_types.h>
#include <orb_types/time_point.h>

#include <QObject>

#include <chrono>
#include <memory>
#include <vector>

class QTimer;

namespace orb {

class ClockReader;

// Turns the offsets of the active time source (system time minus reference time) into bounded
// corrections of the system clock; the clock operations themselves come from a platform subclass.
class AbstractTimeKeeper : public QObject
{
    Q_OBJECT

public:
    using SteadyTimePoint = std::chrono::steady_clock::time_point;

    // Running sums for the metrics page.
    class Metrics
    {
    public:
        // Zeroes all six sums; clear() calls it, so the sums cover only the time since the last
        // clear().
        void reset();
        // Each add keeps a signed sum and a sum of magnitudes, so bias shows in the first while
        // the second still grows when signs cancel out.
        void add_average_offset(const nanoseconds& value);
        void add_correction_time(const nanoseconds& value);
        void add_correction_time_speed(const nanoseconds& value);

        nanoseconds sum_average_offset() const { return m_sum_average_offset; }
        nanoseconds sum_average_abs_offset() const { return m_sum_average_abs_offset; }
        nanoseconds sum_time_correction() const { return m_sum_time_correction; }
        nanoseconds sum_time_abs_correction() const { return m_sum_time_abs_correction; }
        nanoseconds sum_time_speed_correction() const { return m_sum_time_speed_correction; }
        nanoseconds sum_time_speed_abs_correction() const
        {
            return m_sum_time_speed_abs_correction;
        }

    private:
        nanoseconds m_sum_average_offset{0};
        nanoseconds m_sum_average_abs_offset{0};
        nanoseconds m_sum_time_correction{0};
        nanoseconds m_sum_time_abs_correction{0};
        nanoseconds m_sum_time_speed_correction{0};
        nanoseconds m_sum_time_speed_abs_correction{0};
    };

    // One offset sample with the steady time it arrived; the first sample's time opens an
    // averaging window.
    struct InputOffsetData
    {
        nanoseconds value{0};
        SteadyTimePoint timepoint;
    };

    // System and steady readings taken together; the next check compares how far each clock has
    // moved since then.
    struct SystemTimeCheckData
    {
        TimePoint base_timepoint;
        SteadyTimePoint last_check;
    };

    // Chosen from the windowed average's magnitude: above 1 ms SHIFT_SYNC, at most 100 us
    // SYNCRONIZED, anything between ADJUST_SYNC; clear() returns to STATE_UNSYNC.
    enum InternalState {
        STATE_UNSYNC = 0,
        STATE_SHIFT_SYNC = 1,
        STATE_ADJUST_SYNC = 2,
        STATE_SYNCRONIZED = 3,
    };

    explicit AbstractTimeKeeper(QObject* parent = nullptr);
    AbstractTimeKeeper(std::shared_ptr<ClockReader> clock, QObject* parent);
    ~AbstractTimeKeeper() override;

    Metrics m_metrics;

    // The last result code of makeCorrection (0, 1 or 2), not an InternalState value.
    int state() const { return m_external_state; }
    // Zero means no limit.
    nanoseconds offsetLimit() const { return m_offset_limit; }
    // Zero makes each correction take the whole remaining offset.
    nanoseconds correctionStep() const { return m_correction_step; }
    nanoseconds referenceOffset() const { return m_reference_offset; }
    // The offset of largest magnitude seen so far, with its sign; clear() leaves it alone.
    nanoseconds maximalOffset() const { return m_maximal_offset; }
    // Sum of the magnitudes of the corrections that took effect.
    nanoseconds correctionSum() const { return m_correction_sum; }
    nanoseconds averageOffset() const { return m_average_offset; }
    nanoseconds averageOffsetDelta() const { return m_average_offset_delta; }
    TimePoint lastCorrectionTimestamp() const { return m_last_correction_timestamp; }
    nanoseconds lastCorrectionAmount() const { return m_last_correction_amount; }
    TimePoint referenceTimePoint() const { return m_reference_timepoint; }
    const Metrics& metrics() const { return m_metrics; }

    void setOffsetLimit(const nanoseconds& limit);
    void setCorrectionStep(const nanoseconds& step);

    // Publishes the current system time moved back by the last offset as the reference time.
    void updateReferenceTimestamp();

    // When false, setOffset skips averaging and every offset becomes the remaining offset at once.
    virtual bool isAdjtimexTuningEnabled() const = 0;
    // Applies one correction (positive moves the clock forward). Returns 0 on success, 1 when the
    // change is refused for lack of permission, 2 for any other failure; `applied` receives the
    // part that really took effect.
    virtual int makeCorrection(const nanoseconds& amount, nanoseconds* applied) = 0;
    // While false, setOffset drops incoming offsets instead of adding them to the window.
    virtual bool isAdjustmentCompleted() const = 0;
    // When true, setOffset calls clear() and the collected window is lost.
    virtual bool isSystemParametersChanged() const = 0;
    // Called from clear().
    virtual void cancelAdjustment() = 0;

public slots:
    void setOffset(const std::chrono::nanoseconds& offset);
    virtual void setAdjtimexTuningEnabled(bool enabled) = 0;

signals:
    void stateChanged(int state);
    void averageOffsetChanged(std::chrono::nanoseconds offset);
    void averageOffsetDeltaChanged(std::chrono::nanoseconds delta);
    void lastCorrectionChanged(orb::TimePoint timestamp, std::chrono::nanoseconds amount);
    void referenceTimestampChanged(orb::TimePoint timepoint);

protected:
    void updateLastCorrection(const nanoseconds& amount);
    // True when the system clock moved as far as the steady clock since the last reset, within 100
    // ms.
    bool checkThirtPartySystemTimeChange() const;
    void resetSystemTimeCheckData();
    // Always false while the limit is zero.
    bool isTooBig(const nanoseconds& value) const;
    void clear();
    void setExternalState(int state);

    const ClockReader& clock() const { return *m_clock; }

    // Set by setOffset from each window's average and reset by clear().
    int m_internal_state = STATE_UNSYNC;

private slots:
    void onTimer();

private:
    std::shared_ptr<ClockReader> m_clock;
    // Owned through QObject parenting; its timeouts drive onTimer.
    QTimer* m_timer = nullptr;

    int m_external_state = 0;
    nanoseconds m_offset_limit{0};
    nanoseconds m_correction_step{0};
    nanoseconds m_reference_offset{0};
    nanoseconds m_maximal_offset{0};
    nanoseconds m_correction_sum{0};
    std::vector<InputOffsetData> m_input_offsets;
    nanoseconds m_average_offset{0};
    nanoseconds m_average_offset_delta{0};
    nanoseconds m_last_correction_amount{0};
    // What is still to be corrected, positive when the system clock is ahead of the reference;
    // each effective correction adds the applied amount, moving it toward zero.
    nanoseconds m_remained_offset{0};
    TimePoint m_last_correction_timestamp;
    TimePoint m_reference_timepoint;
    SystemTimeCheckData m_system_time_check_data;
    // Steady time of the last effective correction; offsets arriving within a second after it are
    // ignored.
    SteadyTimePoint m_last_correction;
    // Length of an averaging window, measured from its first sample.
    const std::chrono::seconds m_analize_interval{12};
};

} // namespace orb
