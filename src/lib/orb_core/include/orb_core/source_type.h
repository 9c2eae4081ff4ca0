#pragma once

#include <QMetaType>

namespace orb {

// Where an offset came from; travels with every offset signal.
enum class SourceType : int { Gps = 1, Ntp = 2 };

} // namespace orb

Q_DECLARE_METATYPE(orb::SourceType)
