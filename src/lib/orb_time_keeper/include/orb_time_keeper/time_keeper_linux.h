#pragma once

#include <orb_time_keeper/abstract_time_keeper.h>

#include <sys/timex.h>

#include <QMetaType>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace orb {

class LinuxClockCalls;

// The time keeper of a Linux host: steps the clock with settimeofday, slews it with adjtime and
// hands small offsets and rate corrections to the kernel's clock discipline through adjtimex.
class TimeKeeperLinux : public AbstractTimeKeeper
{
    Q_OBJECT

public:
    // Starts one copy of system time to the hardware clock without waiting for it.
    using HwClockCopyStarter = std::function<void()>;

    explicit TimeKeeperLinux(QObject* parent = nullptr);
    TimeKeeperLinux(std::shared_ptr<LinuxClockCalls> kernel, std::shared_ptr<ClockReader> clock,
                    HwClockCopyStarter start_hwclock_copy, QObject* parent = nullptr);
    ~TimeKeeperLinux() override;

    timex kernelTimeVariables() const { return m_timex; }

    bool isAdjtimexTuningEnabled() const override;
    int makeCorrection(const nanoseconds& amount, nanoseconds* applied) override;
    bool isAdjustmentCompleted() const override;
    bool isSystemParametersChanged() const override;
    void cancelAdjustment() override;

public slots:
    void setAdjtimexTuningEnabled(bool enabled) override;

signals:
    void kernelTimeVariablesChanged(timex variables);

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void resetAdjtimexTuning();
    int correctKernelTimeStability(const nanoseconds& offset);
    nanoseconds stepThreshold();
    int correctSystemTimeViaSetTimeOfDay(const nanoseconds& amount);
    int adjustSystemTimeRoughly(const nanoseconds& amount, nanoseconds* old_delta);
    timex getTimex(bool* ok) const;
    void acceptRateVariables(const timex& tx) const;
    // Whether a failed change of the clock is worth a line: without the right to set the clock
    // every attempt is refused, and only the first refusal of a run is logged.
    bool isWorthLogging(int error);
    // The kernel took a change of the clock; a run of refusals, if any, has ended.
    void noteClockChanged();

    std::shared_ptr<LinuxClockCalls> m_kernel;
    HwClockCopyStarter m_start_hwclock_copy;

    timex m_timex{};
    bool m_have_timex = false;
    SteadyTimePoint m_last_stability_change;
    SteadyTimePoint m_last_hwclock_call;
    std::atomic<bool> m_adjtimex_tuning_enabled{false};

    // Tick and frequency as this keeper last set them or last accepted them from the kernel; any
    // other value found in the kernel was put there by another program.
    mutable std::optional<long> m_expected_tick;
    mutable std::optional<long> m_expected_freq;
    std::optional<nanoseconds> m_step_threshold;
    // Changes of the clock refused since the last one the kernel took.
    quint64 m_refused_changes = 0;
};

} // namespace orb

Q_DECLARE_METATYPE(timex)
