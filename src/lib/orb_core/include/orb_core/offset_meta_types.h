#pragma once

#include <orb_core/source_type.h>

#include <QMetaType>

#include <chrono>

namespace orb {

// Registers the types that offsets travel with through queued signals and slots, each under the
// one name that every signature spells: "std::chrono::nanoseconds" and "orb::SourceType". Safe
// to call often and from any thread.
void registerOffsetMetaTypes();

} // namespace orb

Q_DECLARE_METATYPE(std::chrono::nanoseconds)
