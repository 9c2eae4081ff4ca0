#pragma once

#include <orb_core/offset_meta_types.h>

#include <QMetaType>

#include <chrono>

namespace orb {

// Registers the clock types that travel through the receiver's queued signals and metric records
// (time points of both clocks; nanosecond durations and sources through the offset types), and
// the text form of a steady-clock time point: empty for 0 (never), otherwise the local date and
// time it stands for. Safe to call often.
void registerChronoMetaTypes();

} // namespace orb

Q_DECLARE_METATYPE(std::chrono::system_clock::time_point)
Q_DECLARE_METATYPE(std::chrono::steady_clock::time_point)
