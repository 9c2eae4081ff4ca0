/*
 * Converts a clock status record to and from a QVariantMap keyed by the string constants below,
 * and keeps several flag and state fields packed in the single m_errors word. toVM writes
 * durations as seconds in doubles, the system time as UTC text and the satellites as a list of
 * per-system maps. fromVM reads the same layout back and turns seconds into whole milliseconds
 * with secondsToMs. The last and peak offsets are stored twice, in milliseconds and in seconds,
 * and their setters keep both forms in step. Equality compares the integer fields exactly and the
 * doubles with qFuzzyCompare.
 */
#include <orb_types/state_data.h>

#include <QDateTime>
#include <QVariantList>

#include <cmath>
#include <limits>

namespace orb {

namespace {

// No zone suffix is written. toVM formats with this, and parseUtcTime reads its two halves: the
// date before the T, and the time with three-digit milliseconds after it.
const char UTC_TIME_FORMAT[] = "yyyy-MM-ddThh:mm:ss.zzz";

const char KEY_STRATUM[] = "stratum";
const char KEY_VERSION[] = "version";
const char KEY_UPTIME[] = "uptime_sec";
const char KEY_LAST_SYNC_UPTIME[] = "last_sync_uptime_sec";
const char KEY_TIME_UTC[] = "timeISO8601_utc";
const char KEY_TIME_OFFSET[] = "timeISO8601_offset";
const char KEY_CORRECTION_SUM[] = "correction_sum_sec";
const char KEY_LAST_OFFSET[] = "last_offset_sec";
const char KEY_PEAK_OFFSET[] = "peak_offset_sec";
const char KEY_CURRENT_SOURCE[] = "current_source";
const char KEY_ERRORS[] = "errors";
const char KEY_SATELLITES[] = "gnss_satellites";
const char KEY_GNSS[] = "gnss";
const char KEY_NAME[] = "name";
const char KEY_USED[] = "used_cnt";
const char KEY_VISIBLE[] = "visible_cnt";
const char KEY_LATITUDE[] = "latitude";
const char KEY_LONGITUDE[] = "longitude";
const char NAME_GPS[] = "gps";
const char NAME_GLONASS[] = "glonass";

// Seconds to whole milliseconds, truncated toward zero. A product that misses a whole number
// only by binary rounding (0.57 * 1000 = 569.99...) counts as that number; values out of range
// saturate instead of overflowing.
qint64 secondsToMs(double seconds)
{
    const double ms = seconds * 1000.0;
    // NaN has no integer value and yields 0.
    if (std::isnan(ms))
        return 0;
    // Just under the largest qint64, about 9.22e18, so every value that passes these checks
    // converts without overflow.
    constexpr double LIMIT = 9.2e18;
    if (ms >= LIMIT)
        return std::numeric_limits<qint64>::max();
    if (ms <= -LIMIT)
        return std::numeric_limits<qint64>::min();
    // Example: 0.57 s gives 569.999..., whose nearest whole number is 570. It is off by about
    // 1e-13, well under 8 epsilon times 570 (about 1e-12), so 570 is returned. 1.2345 s gives
    // 1234.5, off by 0.5, so it is truncated to 1234, and -1.2345 s becomes -1234.
    const double nearest = std::round(ms);
    // A few units in the last place: anything further off is a real fraction to truncate.
    constexpr double ROUNDING = 8 * std::numeric_limits<double>::epsilon();
    if (std::fabs(ms - nearest) <= ROUNDING * std::fmax(1.0, std::fabs(ms)))
        return qint64(nearest);
    return qint64(ms);
}

// Returned by parseUtcTime for a text it cannot read.
constexpr qint64 INVALID_UTC_TIME = std::numeric_limits<qint64>::min();

// Date and time are parsed apart: read as one local date-time first, a UTC time that falls into
// the host's daylight-saving gap would not exist and be lost.
qint64 parseUtcTime(const QString& text)
{
    // Without a T separator there is nothing to split, and the text is rejected. The date must
    // read yyyy-MM-dd and the time must carry exactly three millisecond digits, as UTC_TIME_FORMAT
    // writes them.
    const int separator = text.indexOf(QLatin1Char('T'));
    if (separator < 0)
        return INVALID_UTC_TIME;
    const QDate date = QDate::fromString(text.left(separator), QStringLiteral("yyyy-MM-dd"));
    const QTime time = QTime::fromString(text.mid(separator + 1), QStringLiteral("hh:mm:ss.zzz"));
    if (!date.isValid() || !time.isValid())
        return INVALID_UTC_TIME;
    return QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch();
}

// "[+|-]h[:m[:s]]" to seconds; a leading minus applies to the whole value.
qint32 parseLocalOffset(const QVariant& value)
{
    QString text = value.toString();
    const bool negative = text.startsWith(QLatin1Char('-'));
    if (negative || text.startsWith(QLatin1Char('+')))
        text.remove(0, 1);
    // Example: "-05:30" loses its sign, splits into 05 and 30, sums to 5*3600 + 30*60 = 19800 and
    // returns -19800. An empty text splits into one empty part, which fails toUInt and gives
    // UNKNOWN_LOCAL_TIME_OFFSET, as do more than three parts.
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() > 3)
        return StateData::UNKNOWN_LOCAL_TIME_OFFSET;
    static const qint64 WEIGHTS[] = {3600, 60, 1};
    qint64 seconds = 0;
    for (int i = 0; i < parts.size(); ++i) {
        bool ok = false;
        const uint part = parts.at(i).toUInt(&ok);
        // The per-part bound keeps the weighted sum far inside qint64, at most about 3.66e9 for
        // three parts.
        if (!ok || part > 1000000)
            return StateData::UNKNOWN_LOCAL_TIME_OFFSET;
        seconds += part * WEIGHTS[i];
    }
    // Totals at or above UNKNOWN_LOCAL_TIME_OFFSET are reported as unknown, so a returned offset
    // always has a smaller magnitude than that value.
    if (seconds >= StateData::UNKNOWN_LOCAL_TIME_OFFSET)
        return StateData::UNKNOWN_LOCAL_TIME_OFFSET;
    return qint32(negative ? -seconds : seconds);
}

QString currentLocalOffsetText()
{
    // Reads the host's offset at this moment, not any stored value. 19800 s formats as "+05:30"
    // and -12600 s as "-03:30"; leftover seconds below a minute are dropped.
    const int offset = QDateTime::currentDateTime().offsetFromUtc();
    const int magnitude = std::abs(offset);
    return QString::asprintf("%c%02d:%02d", offset >= 0 ? '+' : '-', magnitude / 3600,
                             magnitude % 3600 / 60);
}

QVariantMap satelliteEntry(const char* name, int used, int visible)
{
    // One element of the gnss_satellites list; fromVM matches elements by this name.
    return {{KEY_NAME, QString::fromLatin1(name)}, {KEY_USED, used}, {KEY_VISIBLE, visible}};
}

} // namespace

void StateData::setLastOffsetMs(qint64 value)
{
    m_last_offset_ms = value;
    // The seconds form is derived exactly as ms / 1000, so 1500 becomes 1.5.
    m_last_offset_sec = double(value) / 1000.0;
}

void StateData::setLastOffsetSec(double val)
{
    m_last_offset_sec = val;
    // The millisecond form goes through secondsToMs and is truncated. 0.0015 s gives 1 ms, while
    // the seconds field keeps 0.0015.
    m_last_offset_ms = secondsToMs(val);
}

void StateData::setPeakOffsetMs(qint64 value)
{
    m_peak_offset_ms = value;
    m_peak_offset_sec = double(value) / 1000.0;
}

void StateData::setPeakOffsetSec(double val)
{
    m_peak_offset_sec = val;
    m_peak_offset_ms = secondsToMs(val);
}

int StateData::timeCorrectorState() const
{
    // Returns only the bits under WATCHMAKER_ERROR_MASK, unshifted, unlike gpsState.
    return m_errors & WATCHMAKER_ERROR_MASK;
}

// Both state setters replace their bits, so a record filled twice holds the last state only.
void StateData::setTimeKeeperState(int value)
{
    // Bits of value outside the mask are dropped, and all other bits of m_errors stay as they
    // were.
    m_errors = (m_errors & ~WATCHMAKER_ERROR_MASK) | (value & WATCHMAKER_ERROR_MASK);
}

int StateData::gpsState() const
{
    // The GPS field is stored shifted left by GPS_ERROR_OFFSET and comes back shifted down, so
    // setGpsState(x) followed by gpsState() returns x whenever x fits the field.
    return (m_errors & GPS_ERROR_MASK) >> GPS_ERROR_OFFSET;
}

void StateData::setGpsState(int value)
{
    // The shift is done on unsigned values, so a negative value is never shifted as a signed int.
    // Bits that land outside the mask are dropped.
    const int bits = int((uint(value) << GPS_ERROR_OFFSET) & uint(GPS_ERROR_MASK));
    m_errors = (m_errors & ~GPS_ERROR_MASK) | bits;
}

namespace {
// The port bits say "not bound".
void setUnboundBit(qint32& word, int mask, bool bound)
{
    // Bound clears every bit of mask in word and unbound sets them; other bits are left alone.
    if (bound)
        word &= ~mask;
    else
        word |= mask;
}
} // namespace

bool StateData::isNtpPrimaryPortBound() const
{
    // Clear port bits mean bound, so a record whose m_errors is zero reports all three ports
    // bound.
    return !(m_errors & NTP_PRIMARY_PORT_ERROR_MASK);
}

void StateData::setNtpPrimaryPortBound(bool bound)
{
    setUnboundBit(m_errors, NTP_PRIMARY_PORT_ERROR_MASK, bound);
}

bool StateData::isNtpAdditionalPortBound() const
{
    return !(m_errors & NTP_SECONDARY_PORT_ERROR_MASK);
}

void StateData::setNtpAdditionalPortBound(bool bound)
{
    setUnboundBit(m_errors, NTP_SECONDARY_PORT_ERROR_MASK, bound);
}

bool StateData::isRemintPortBound() const
{
    return !(m_errors & REMINT_PORT_ERROR_MASK);
}

void StateData::setRemintPortBound(bool bound)
{
    setUnboundBit(m_errors, REMINT_PORT_ERROR_MASK, bound);
}

// Assigns a default-constructed record, so every field, m_init_values included, returns to its
// initial value.
void StateData::clear()
{
    *this = StateData();
}

bool StateData::isValid() const
{
    // Requires a positive uptime, a last sync no later than the uptime, a positive system time and
    // a non-empty version.
    return m_uptime_ms >= 1 && m_uptime_ms >= m_last_sync_uptime_ms && m_system_time >= 1 &&
           !m_version.isEmpty();
}

bool StateData::operator==(const StateData& other) const
{
    // m_local_time_offset and m_init_values take no part, so records that differ only in those
    // compare equal. The second-based offsets and the coordinates are compared relatively with
    // qFuzzyCompare.
    return m_uptime_ms == other.m_uptime_ms && m_system_time == other.m_system_time &&
           m_last_sync_uptime_ms == other.m_last_sync_uptime_ms &&
           m_correction_sum_ms == other.m_correction_sum_ms &&
           m_last_offset_ms == other.m_last_offset_ms &&
           m_peak_offset_ms == other.m_peak_offset_ms && m_errors == other.m_errors &&
           m_gps_satellite_count == other.m_gps_satellite_count &&
           m_glonass_satellite_count == other.m_glonass_satellite_count &&
           m_gps_visible_satellite_count == other.m_gps_visible_satellite_count &&
           m_glonass_visible_satellite_count == other.m_glonass_visible_satellite_count &&
           m_stratum == other.m_stratum && m_current_source == other.m_current_source &&
           m_version == other.m_version &&
           qFuzzyCompare(m_last_offset_sec, other.m_last_offset_sec) &&
           qFuzzyCompare(m_peak_offset_sec, other.m_peak_offset_sec) &&
           qFuzzyCompare(m_gps_latitude, other.m_gps_latitude) &&
           qFuzzyCompare(m_gps_longitude, other.m_gps_longitude);
}

QVariantMap StateData::toVM() const
{
    // The system time is held in milliseconds since 1970 and is rendered in UTC with
    // UTC_TIME_FORMAT.
    const QString utc =
        QDateTime::fromMSecsSinceEpoch(m_system_time, Qt::UTC).toString(UTC_TIME_FORMAT);
    const QVariantList satellites{
        satelliteEntry(NAME_GPS, m_gps_satellite_count, m_gps_visible_satellite_count),
        satelliteEntry(NAME_GLONASS, m_glonass_satellite_count, m_glonass_visible_satellite_count),
    };
    // Durations are written as seconds in doubles (an uptime of 1500 ms becomes 1.5) and the
    // offsets as their stored second forms. The time offset written is the host's current one from
    // currentLocalOffsetText, not m_local_time_offset.
    return {
        {KEY_STRATUM, m_stratum},
        {KEY_VERSION, m_version},
        {KEY_UPTIME, double(m_uptime_ms) / 1000.0},
        {KEY_LAST_SYNC_UPTIME, double(m_last_sync_uptime_ms) / 1000.0},
        {KEY_TIME_UTC, utc},
        {KEY_TIME_OFFSET, currentLocalOffsetText()},
        {KEY_CORRECTION_SUM, double(m_correction_sum_ms) / 1000.0},
        {KEY_LAST_OFFSET, m_last_offset_sec},
        {KEY_PEAK_OFFSET, m_peak_offset_sec},
        {KEY_CURRENT_SOURCE, m_current_source},
        {KEY_ERRORS, m_errors},
        {KEY_SATELLITES, satellites},
        {KEY_GNSS, QVariantMap{{KEY_LATITUDE, m_gps_latitude}, {KEY_LONGITUDE, m_gps_longitude}}},
    };
}

StateData StateData::fromVM(const QVariantMap& vm)
{
    StateData data;
    // A missing key gives an invalid QVariant, which converts to 0, 0.0 or an empty string, so
    // absent fields read as zero or empty.
    data.m_stratum = vm.value(KEY_STRATUM).toInt();
    data.m_version = vm.value(KEY_VERSION).toString();
    data.m_uptime_ms = secondsToMs(vm.value(KEY_UPTIME).toDouble());
    data.m_last_sync_uptime_ms = secondsToMs(vm.value(KEY_LAST_SYNC_UPTIME).toDouble());
    data.m_correction_sum_ms = secondsToMs(vm.value(KEY_CORRECTION_SUM).toDouble());
    // These go through the setters, so the millisecond forms are derived from the seconds.
    data.setLastOffsetSec(vm.value(KEY_LAST_OFFSET).toDouble());
    data.setPeakOffsetSec(vm.value(KEY_PEAK_OFFSET).toDouble());
    data.m_current_source = vm.value(KEY_CURRENT_SOURCE).toString();
    // The flag word is taken whole, so every packed state and port bit is restored at once.
    data.m_errors = vm.value(KEY_ERRORS).toInt();

    const qint64 system_time = parseUtcTime(vm.value(KEY_TIME_UTC).toString());
    // A time that fails to parse leaves the default m_system_time in place.
    if (system_time != INVALID_UTC_TIME)
        data.m_system_time = system_time;

    data.m_local_time_offset = UNKNOWN_LOCAL_TIME_OFFSET;
    // The key's presence, not its validity, is recorded in m_init_values. A text that
    // parseLocalOffset rejects still adds the key, while the offset stays
    // UNKNOWN_LOCAL_TIME_OFFSET.
    if (vm.contains(KEY_TIME_OFFSET)) {
        data.m_local_time_offset = parseLocalOffset(vm.value(KEY_TIME_OFFSET));
        data.m_init_values.append(QString::fromLatin1(KEY_TIME_OFFSET));
    }

    const QVariantList satellites = vm.value(KEY_SATELLITES).toList();
    // Entries with any other name are skipped, and a later entry with the same name overwrites an
    // earlier one. A missing list leaves all four counts as constructed.
    for (const QVariant& entry : satellites) {
        const QVariantMap satellite = entry.toMap();
        const QString name = satellite.value(KEY_NAME).toString();
        const int used = satellite.value(KEY_USED).toInt();
        const int visible = satellite.value(KEY_VISIBLE).toInt();
        if (name == QLatin1String(NAME_GPS)) {
            data.m_gps_satellite_count = used;
            data.m_gps_visible_satellite_count = visible;
        } else if (name == QLatin1String(NAME_GLONASS)) {
            data.m_glonass_satellite_count = used;
            data.m_glonass_visible_satellite_count = visible;
        }
    }

    // A missing gnss map gives an empty map, so both coordinates become 0.
    const QVariantMap gnss = vm.value(KEY_GNSS).toMap();
    data.m_gps_latitude = gnss.value(KEY_LATITUDE).toDouble();
    data.m_gps_longitude = gnss.value(KEY_LONGITUDE).toDouble();
    return data;
}

} // namespace orb
