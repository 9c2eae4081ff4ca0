/*
 * Formats and parses text: a signed duration split into hours down to nanoseconds, UTC offsets in
 * the ±hh:mm form and back, and a one-line description of the host system from Qt's system
 * information.
 */
#include <orb_core/text_utils.h>

#include <QStringList>
#include <QSysInfo>

namespace orb {

namespace {

constexpr qint64 NS_PER_HOUR = 3600000000000;
constexpr qint64 NS_PER_MINUTE = 60000000000;
constexpr qint64 NS_PER_SECOND = 1000000000;
constexpr qint64 NS_PER_MILLISECOND = 1000000;
constexpr qint64 NS_PER_MICROSECOND = 1000;

bool isDigit(QChar c)
{
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}

int twoDigits(QChar high, QChar low)
{
    return (high.unicode() - '0') * 10 + (low.unicode() - '0');
}

} // namespace

QString durationToString(const std::chrono::nanoseconds& _duration)
{
    const qint64 d = _duration.count();
    // Each part is split off before taking its absolute value, so even the smallest count has
    // no part that overflows.
    const qint64 hours = d / NS_PER_HOUR;
    // Hours are not wrapped into days, so 25 h prints 25 in the first field.
    const qint64 minutes = d % NS_PER_HOUR / NS_PER_MINUTE;
    const qint64 seconds = d % NS_PER_MINUTE / NS_PER_SECOND;
    const qint64 millis = d % NS_PER_SECOND / NS_PER_MILLISECOND;
    const qint64 micros = d % NS_PER_MILLISECOND / NS_PER_MICROSECOND;
    const qint64 nanos = d % NS_PER_MICROSECOND;
    // Example: minus one hour and 2 ns gives hours -1, every middle part 0 and nanos -2, printed
    // as "-01:00:00.000ms000us002ns".
    return QString::asprintf("%c%02lld:%02d:%02d.%03dms%03dus%03dns", d < 0 ? '-' : '+',
                             static_cast<long long>(qAbs(hours)), static_cast<int>(qAbs(minutes)),
                             static_cast<int>(qAbs(seconds)), static_cast<int>(qAbs(millis)),
                             static_cast<int>(qAbs(micros)), static_cast<int>(qAbs(nanos)));
}

QString envInfoString()
{
    return QStringList{QSysInfo::productType(), QSysInfo::productVersion(), QSysInfo::kernelType(),
                       QSysInfo::kernelVersion(), QSysInfo::currentCpuArchitecture()}
        .join(QLatin1Char(' '));
}

QString offsetSecToISO8601(qint32 secs)
{
    // The sign follows the seconds, so -59 s reads "-00:00".
    const qint64 total_minutes = qAbs(static_cast<qint64>(secs)) / 60;
    const qint64 hours = total_minutes / 60;
    // Offsets of 100 hours or more do not fit two digits and yield an empty string.
    if (hours > 99)
        return QString();
    return QString::asprintf("%c%02d:%02d", secs >= 0 ? '+' : '-', static_cast<int>(hours),
                             static_cast<int>(total_minutes % 60));
}

qint32 offsetISO8601ToSec(const QString& value)
{
    // Only the exact six-character form ±hh:mm is accepted; every other input returns
    // NO_UTC_OFFSET.
    if (value.size() != 6)
        return NO_UTC_OFFSET;
    const QChar sign = value.at(0);
    if (sign != QLatin1Char('+') && sign != QLatin1Char('-'))
        return NO_UTC_OFFSET;
    if (!isDigit(value.at(1)) || !isDigit(value.at(2)) || value.at(3) != QLatin1Char(':') ||
        !isDigit(value.at(4)) || !isDigit(value.at(5)))
        return NO_UTC_OFFSET;
    // Digits are not range-checked: "+05:30" gives (5*60+30)*60 = 19800, and "+99:99" is accepted
    // as 362340.
    const qint32 seconds =
        (twoDigits(value.at(1), value.at(2)) * 60 + twoDigits(value.at(4), value.at(5))) * 60;
    return sign == QLatin1Char('-') ? -seconds : seconds;
}

} // namespace orb
