/*
 * Holds an instant as whole seconds since 1900 plus nanoseconds, and converts it to and from
 * Unix-epoch seconds, nanoseconds since 1900, std::chrono system_clock points, QDateTime, NTP
 * timestamps, GPS week and millisecond pairs, and a fixed text form. Each conversion and
 * arithmetic step checks for 64-bit overflow with compiler builtins. On overflow it either
 * saturates to the qint64 limits or returns a default TimePoint, which the other methods detect
 * through isValid. The high 32 bits of the seconds count form the NTP era, so the NTP conversions
 * keep only the low word and recover the era from a reference instant. precision samples a clock
 * and keeps the largest step seen across all calls.
 */
#include <orb_types/time_point.h>

#include <QDate>
#include <QDebug>
#include <QLocale>
#include <QRegularExpression>
#include <QTime>

#include <atomic>

namespace orb {

namespace {

constexpr qint64 SECS_PER_DAY = 86400;
constexpr qint64 NSECS_PER_MSEC = 1000000;
// One week in milliseconds, 7 * 86400 * 1000; fromGpsTime accepts milliseconds-in-week strictly
// below this.
constexpr qint64 MSECS_PER_WEEK = 604800000;
constexpr qint64 NSECS_PER_WEEK = MSECS_PER_WEEK * NSECS_PER_MSEC;
constexpr qint64 SECS_PER_GPS_ROLLOVER = 1024 * 7 * SECS_PER_DAY; // 619,315,200 s
// One NTP era in seconds: the 32-bit seconds field wraps after this many.
constexpr qint64 TWO_POW_32 = qint64(1) << 32;
constexpr qint64 INT64_MAX_VALUE = std::numeric_limits<qint64>::max();
constexpr qint64 INT64_MIN_VALUE = std::numeric_limits<qint64>::min();
// Beyond this many years Qt's millisecond count of a date-time no longer fits in 64 bits.
constexpr int MAX_TEXT_YEAR = 200000000;

qint64 julianDate1900()
{
    // Computed once on first use; toString adds day counts to this Julian day to find a date.
    static const qint64 julian_date_1900 = QDate(1900, 1, 1).toJulianDay();
    return julian_date_1900;
}

qint64 gpsEpochNsecsSince1900()
{
    // The GPS epoch as nanoseconds since 1900, built once through fromQDateTime.
    static const qint64 nsec_gps_epoch_from_1900 =
        TimePoint::fromQDateTime(QDateTime(QDate(1980, 1, 6), QTime(0, 0), Qt::UTC))
            .toNsecsSince1900();
    return nsec_gps_epoch_from_1900;
}

// sec x 10^9 + nsec, or false when it leaves the 64-bit range.
bool secondsToNsecs(qint64 sec, qint64 nsec, qint64* result)
{
    qint64 product = 0;
    return !__builtin_mul_overflow(sec, NSECS_PER_SEC, &product) &&
           !__builtin_add_overflow(product, nsec, result);
}

// Nanoseconds since 1970, or false outside the system clock's range (and for the invalid value).
bool toNsecsSinceUnixEpoch(const TimePoint& tp, qint64* result)
{
    qint64 sec = 0;
    return tp.isValid() &&
           !__builtin_sub_overflow(tp.sec_since_1900, qint64(SECONDS_BEFORE_UNIX_EPOCH), &sec) &&
           secondsToNsecs(sec, tp.nsec, result);
}

TimePoint fromNsecsSinceUnixEpoch(qint64 nsecs)
{
    // The inverse of toNsecsSinceUnixEpoch; both division and remainder truncate toward zero.
    return TimePoint(nsecs / NSECS_PER_SEC + SECONDS_BEFORE_UNIX_EPOCH, nsecs % NSECS_PER_SEC);
}

} // namespace

qint32 TimePoint::epoch() const
{
    // The arithmetic shift places instants before 1900, whose seconds are negative, in era -1;
    // 2^32 + 5 seconds is era 1.
    return qint32(sec_since_1900 >> 32);
}

void TimePoint::setEpoch(qint32 epoch)
{
    // Built unsigned: shifting a negative era left would be undefined.
    const quint64 high = quint64(quint32(epoch)) << 32;
    // The low 32 bits are kept, so seconds 5 with setEpoch(1) become 2^32 + 5.
    const quint64 low = quint64(sec_since_1900) & 0xFFFFFFFFu;
    sec_since_1900 = qint64(high | low);
}

TimePoint TimePoint::currentTime()
{
    return fromChronoSystemClockTimePoint(std::chrono::system_clock::now());
}

qint64 TimePoint::toSecondsSinceUnixEpoch() const
{
    qint64 result = 0;
    // Only a seconds count near the qint64 minimum can overflow here, and it saturates to that
    // minimum.
    if (__builtin_sub_overflow(sec_since_1900, qint64(SECONDS_BEFORE_UNIX_EPOCH), &result))
        return INT64_MIN_VALUE;
    return result;
}

TimePoint TimePoint::fromSecondsSinceUnixEpoch(qint64 sec_since_1970)
{
    qint64 sec = 0;
    // Overflow yields the default TimePoint instead of a wrapped instant.
    if (__builtin_add_overflow(sec_since_1970, qint64(SECONDS_BEFORE_UNIX_EPOCH), &sec))
        return TimePoint();
    return TimePoint(sec, 0);
}

qint64 TimePoint::toNsecsSince1900() const
{
    qint64 result = 0;
    if (secondsToNsecs(sec_since_1900, nsec, &result))
        return result;
    // Saturates by sign: beyond about 292 years on either side of 1900, the nanosecond count no
    // longer fits in qint64.
    return sec_since_1900 < 0 ? INT64_MIN_VALUE : INT64_MAX_VALUE;
}

TimePoint TimePoint::fromNsecsSince1900(qint64 nsec)
{
    // Truncating division and remainder: 2,500,000,000 ns becomes 2 s and 500,000,000 ns.
    return TimePoint(nsec / NSECS_PER_SEC, nsec % NSECS_PER_SEC);
}

std::chrono::system_clock::time_point TimePoint::toChronoSystemClockTimePoint() const
{
    using std::chrono::system_clock;
    // An invalid point maps to time_point::min(), which fromChronoSystemClockTimePoint maps back
    // to an invalid TimePoint.
    if (!isValid())
        return system_clock::time_point::min();
    qint64 nsecs = 0;
    if (!toNsecsSinceUnixEpoch(*this, &nsecs))
        nsecs = sec_since_1900 < 0 ? INT64_MIN_VALUE : INT64_MAX_VALUE;
    return system_clock::time_point(
        std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(nsecs)));
}

TimePoint TimePoint::fromChronoSystemClockTimePoint(const std::chrono::system_clock::time_point& tp)
{
    if (tp == std::chrono::system_clock::time_point::min())
        return TimePoint();
    const qint64 nsecs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
    return fromNsecsSinceUnixEpoch(nsecs);
}

QDateTime TimePoint::toQDateTime() const
{
    qint64 msecs = 0;
    // msecs first holds seconds since 1970 and then milliseconds. Nanoseconds below a millisecond
    // are dropped, so 1,999,999 ns adds 1 ms, and any overflow gives an invalid QDateTime.
    if (!isValid() ||
        __builtin_sub_overflow(sec_since_1900, qint64(SECONDS_BEFORE_UNIX_EPOCH), &msecs) ||
        __builtin_mul_overflow(msecs, MILISECS_PER_SEC, &msecs) ||
        __builtin_add_overflow(msecs, nsec / NSECS_PER_MSEC, &msecs))
        return QDateTime();
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

TimePoint TimePoint::fromQDateTime(const QDateTime& date_time)
{
    if (!date_time.isValid()) {
        qDebug() << "value is invalid";
        return TimePoint();
    }
    // Milliseconds since 1900 split directly: the same result as going through nanoseconds,
    // without their overflow far from the present.
    qint64 msecs = 0;
    if (__builtin_add_overflow(date_time.toMSecsSinceEpoch(),
                               qint64(SECONDS_BEFORE_UNIX_EPOCH) * MILISECS_PER_SEC, &msecs))
        return TimePoint();
    // Example: 2500 ms since 1900 gives 2 s and 500,000,000 ns.
    return TimePoint(msecs / MILISECS_PER_SEC, (msecs % MILISECS_PER_SEC) * NSECS_PER_MSEC);
}

NtpTimeStamp TimePoint::toNtpTimeStamp(qint32* _epoch) const
{
    if (_epoch)
        *_epoch = epoch();
    // Only the low 32 bits of the seconds fit the timestamp; the era goes out through _epoch when
    // that pointer is not null.
    return NtpTimeStamp(quint32(quint64(sec_since_1900)), quint32(nsec));
}

TimePoint TimePoint::fromNtpTimeStamp(const NtpTimeStamp& timestamp)
{
    // Taken as era 0, the first 2^32 seconds after 1900.
    return TimePoint(timestamp.toSecsSince1900(), timestamp.toNsecsInSec());
}

TimePoint TimePoint::fromNtpTimeStamp(const NtpTimeStamp& timestamp, const TimePoint& prev)
{
    // Without a reference there is no era to choose.
    if (!prev.isValid())
        return fromNtpTimeStamp(timestamp);
    // The timestamp is first put into prev's era, then moved one era back or forward when that
    // leaves it more than 2^31 seconds from prev. Example: prev at 2^32 + 10 and a timestamp of
    // 2^32 - 5 seconds first give 2^33 - 5, a distance of 2^32 - 15. One era is then taken off,
    // leaving 2^32 - 5, fifteen seconds before prev.
    TimePoint result(qint64(prev.epoch()) * TWO_POW_32 + timestamp.toSecsSince1900(),
                     timestamp.toNsecsInSec());
    // Both lie in the same era, so the distance is within +-2^32 and cannot overflow.
    const qint64 d = result.sec_since_1900 - prev.sec_since_1900;
    qint64 moved = 0;
    if (d > std::numeric_limits<qint32>::max()) {
        if (!__builtin_sub_overflow(result.sec_since_1900, TWO_POW_32, &moved))
            result.sec_since_1900 = moved;
    } else if (d < std::numeric_limits<qint32>::min()) {
        if (!__builtin_add_overflow(result.sec_since_1900, TWO_POW_32, &moved))
            result.sec_since_1900 = moved;
    }
    return result;
}

TimePoint TimePoint::fromGpsTime(int gps_week_number, double msecs_in_week, TimePoint system_time)
{
    if (msecs_in_week < 0) {
        qDebug() << "Negative number of milliseconds "
                 << "from the begging of week "
                 << "[" << msecs_in_week << "] "
                 << "has been received";
        return TimePoint();
    }
    // Written negated so that NaN is refused here too.
    if (!(msecs_in_week < double(MSECS_PER_WEEK))) {
        qDebug() << "Number of milliseconds from the begging of week "
                 << "[" << msecs_in_week << "], "
                 << "what is more then a week can contain "
                 << "[" << double(MSECS_PER_WEEK) << "] "
                 << "has been received.";
        return TimePoint();
    }
    if (gps_week_number < 0) {
        qDebug() << "Negative week number [" << gps_week_number << "] "
                 << "has been received.";
        return TimePoint();
    }

    // The & 1023 keeps the week number's ten low bits, so it counts modulo 1024, and fractions of
    // a nanosecond in msecs_in_week are truncated. Without a valid system_time, the result lies
    // within the first 1024 weeks after the GPS epoch.
    const qint64 t = gpsEpochNsecsSince1900() + qint64(gps_week_number & 1023) * NSECS_PER_WEEK +
                     qint64(msecs_in_week * double(NSECS_PER_MSEC));
    const qint64 s = t / NSECS_PER_SEC;
    const qint64 n = t % NSECS_PER_SEC;
    if (!system_time.isValid())
        return TimePoint(s, n);

    // Nearest multiple of 1024 weeks, halves away from zero.
    constexpr qint64 half = SECS_PER_GPS_ROLLOVER / 2;
    qint64 d = 0;
    qint64 rounded = 0;
    qint64 sec = 0;
    if (__builtin_sub_overflow(system_time.sec_since_1900, s, &d) ||
        (d >= 0 ? __builtin_add_overflow(d, half, &rounded)
                : __builtin_sub_overflow(d, half, &rounded)))
        return TimePoint();
    // Example, with R for SECS_PER_GPS_ROLLOVER: d = 2.4R gives rounded = 2.9R and k = 2R. d =
    // -0.7R gives -1.2R and k = -R, since division truncates toward zero. Either way the result is
    // the rollover candidate closest to system_time.
    const qint64 k = rounded / SECS_PER_GPS_ROLLOVER * SECS_PER_GPS_ROLLOVER;
    if (__builtin_add_overflow(s, k, &sec))
        return TimePoint();
    return TimePoint(sec, n);
}

qint64 TimePoint::operator-(const TimePoint& other) const
{
    // Computes the difference in nanoseconds; each step saturates by the sign of what overflowed
    // instead of wrapping.
    qint64 dsec = 0;
    if (__builtin_sub_overflow(sec_since_1900, other.sec_since_1900, &dsec))
        return sec_since_1900 > other.sec_since_1900 ? INT64_MAX_VALUE : INT64_MIN_VALUE;
    qint64 dnsec = 0;
    if (__builtin_sub_overflow(nsec, other.nsec, &dnsec))
        return nsec > other.nsec ? INT64_MAX_VALUE : INT64_MIN_VALUE;
    qint64 result = 0;
    if (__builtin_mul_overflow(dsec, NSECS_PER_SEC, &result))
        return dsec > 0 ? INT64_MAX_VALUE : INT64_MIN_VALUE;
    if (__builtin_add_overflow(result, dnsec, &result))
        return dnsec > 0 ? INT64_MAX_VALUE : INT64_MIN_VALUE;
    return result;
}

TimePoint TimePoint::operator+(std::chrono::nanoseconds d) const
{
    qint64 nsecs = 0;
    // Works through nanoseconds since 1970, so only instants within about 292 years of 1970 can be
    // shifted. Outside that range, or on overflow, the result is the default TimePoint.
    if (!toNsecsSinceUnixEpoch(*this, &nsecs) || __builtin_add_overflow(nsecs, d.count(), &nsecs))
        return TimePoint();
    return fromNsecsSinceUnixEpoch(nsecs);
}

TimePoint& TimePoint::operator+=(std::chrono::nanoseconds d)
{
    *this = *this + d;
    return *this;
}

TimePoint TimePoint::operator-(std::chrono::nanoseconds d) const
{
    qint64 nsecs = 0;
    // Has the same range as operator+; subtracting from an invalid point gives an invalid one.
    if (!toNsecsSinceUnixEpoch(*this, &nsecs) || __builtin_sub_overflow(nsecs, d.count(), &nsecs))
        return TimePoint();
    return fromNsecsSinceUnixEpoch(nsecs);
}

TimePoint& TimePoint::operator-=(std::chrono::nanoseconds d)
{
    *this = *this - d;
    return *this;
}

qint64 TimePoint::precision()
{
    return precision(&TimePoint::currentTime);
}

qint64 TimePoint::precision(const std::function<TimePoint()>& read_clock)
{
    // Shared by all calls and threads. It holds the largest measurement so far, so the reported
    // precision never decreases.
    static std::atomic<qint64> running_precision{0};

    // The smallest step of one measurement: a preemption between two readings makes one step
    // large, never all of them.
    constexpr int STEPS = 16;
    qint64 smallest = INT64_MAX_VALUE;
    TimePoint previous = read_clock();
    // Busy-waits until 16 readings have differed from their predecessor; readings equal to the
    // previous one are not counted.
    for (int seen = 0; seen < STEPS;) {
        const TimePoint reading = read_clock();
        const qint64 diff = reading - previous;
        if (diff == 0)
            continue;
        // A clock stepping backwards counts by its magnitude. INT64_MIN has no positive negation
        // and is taken as INT64_MAX.
        const qint64 step = diff > 0 ? diff : (diff == INT64_MIN_VALUE ? INT64_MAX_VALUE : -diff);
        smallest = std::min(smallest, step);
        previous = reading;
        ++seen;
    }

    qint64 result = running_precision.load();
    // compare_exchange_weak reloads result on failure, so the loop ends once the stored value is
    // at least smallest, whichever thread stored it.
    while (smallest > result && !running_precision.compare_exchange_weak(result, smallest)) {
    }
    result = std::max(result, smallest);
    qDebug() << "System's precision is " << result << " nanoseconds";
    return result;
}

QString TimePoint::toString() const
{
    if (!isValid())
        return QString();
    // Floor division keeps the time of day within 0..86399 before 1900 as well.
    qint64 days = sec_since_1900 / SECS_PER_DAY;
    qint64 seconds_of_day = sec_since_1900 % SECS_PER_DAY;
    // Example: -1 second gives days -1 and 86399 s, the last second of the preceding day.
    if (seconds_of_day < 0) {
        seconds_of_day += SECS_PER_DAY;
        --days;
    }
    const QDate date = QDate::fromJulianDay(julianDate1900() + days);
    if (!date.isValid())
        return QString();
    // seconds_of_day is at most 86399, so its milliseconds fit in an int.
    const QTime time = QTime::fromMSecsSinceStartOfDay(int(seconds_of_day * MILISECS_PER_SEC));
    // The C locale: the date's and time's own formatting follows the system locale, whose
    // digits need not be ASCII.
    const QLocale c_locale = QLocale::c();
    // The year goes through QString::number, so years past four digits or below zero print in
    // full. nsec is padded to nine digits, as fromString requires.
    return QString::number(date.year()) + c_locale.toString(date, QStringLiteral("-MM-dd")) +
           QLatin1Char(' ') + c_locale.toString(time, QStringLiteral("hh:mm:ss")) +
           QLatin1Char('.') + QStringLiteral("%1").arg(nsec, 9, 10, QLatin1Char('0'));
}

TimePoint TimePoint::fromString(const QString& text)
{
    // Mirrors toString: an optional minus and any number of year digits, two-digit fields, and
    // nine nanosecond digits.
    static const QRegularExpression pattern(
        QStringLiteral("^(-?\\d+)-(\\d{2})-(\\d{2}) (\\d{2}):(\\d{2}):(\\d{2})\\.(\\d{9})$"));
    const QRegularExpressionMatch match = pattern.match(text);
    // "$" also matches before a final line feed, which the text form never has.
    if (!match.hasMatch() || match.capturedLength(0) != text.size())
        return TimePoint();

    int fields[6] = {};
    for (int i = 0; i < 6; ++i) {
        bool ok = false;
        // toInt fails on a year too long for an int, which gives an invalid TimePoint.
        fields[i] = match.captured(i + 1).toInt(&ok);
        if (!ok)
            return TimePoint();
    }
    bool ok = false;
    const qint64 nanoseconds = match.captured(7).toLongLong(&ok);
    // MAX_TEXT_YEAR bounds the year before any QDate is built from it.
    if (!ok || fields[0] > MAX_TEXT_YEAR || fields[0] < -MAX_TEXT_YEAR)
        return TimePoint();

    // Checked one by one: a date-time built from an invalid time falls back to midnight.
    const QDate date(fields[0], fields[1], fields[2]);
    const QTime time(fields[3], fields[4], fields[5]);
    if (!date.isValid() || !time.isValid())
        return TimePoint();
    const QDateTime date_time(date, time, Qt::UTC);
    if (!date_time.isValid())
        return TimePoint();
    // The time has whole seconds, so dividing its milliseconds by 1000 loses nothing.
    return TimePoint(date_time.toMSecsSinceEpoch() / MILISECS_PER_SEC + SECONDS_BEFORE_UNIX_EPOCH,
                     nanoseconds);
}

} // namespace orb
