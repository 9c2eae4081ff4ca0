#pragma once

#include <QString>

#include <chrono>
#include <limits>

namespace orb {

// What offsetISO8601ToSec() answers for a text that is not a UTC offset.
constexpr qint32 NO_UTC_OFFSET = std::numeric_limits<qint32>::max();

// Fixed text form of a duration, e.g. "-00:00:01.234ms567us890ns"; the hours take as many digits
// as they need.
QString durationToString(const std::chrono::nanoseconds& _duration);

// One line on the host: product type and version, kernel type and version, processor architecture.
QString envInfoString();

// A UTC offset as "+hh:mm" or "-hh:mm"; a null text when the hours do not fit two digits.
QString offsetSecToISO8601(qint32 secs);

// Seconds of a "+hh:mm" or "-hh:mm" text; NO_UTC_OFFSET for anything else.
qint32 offsetISO8601ToSec(const QString& value);

} // namespace orb
