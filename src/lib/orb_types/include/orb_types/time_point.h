#pragma once

#include <orb_types/ntp_time_stamp.h>

#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

#include <chrono>
#include <functional>
#include <limits>

namespace orb {

// Seconds from 1900-01-01 (the NTP prime epoch) to 1970-01-01 (the Unix epoch).
constexpr quint32 SECONDS_BEFORE_UNIX_EPOCH = 2208988800u;
constexpr qint64 NSECS_PER_SEC = 1000000000;
constexpr qint64 MILISECS_PER_SEC = 1000;

// An absolute time: seconds since 1900-01-01 00:00:00 UTC plus nanoseconds. The high 32 bits of
// the seconds are the NTP era. The default value is invalid.
class TimePoint
{
public:
    static constexpr qint64 invalid_sec_since_1900 = std::numeric_limits<qint64>::min();

    qint64 sec_since_1900 = invalid_sec_since_1900;
    qint64 nsec = 0;

    constexpr TimePoint() = default;
    // Stored as given, not normalised.
    constexpr TimePoint(qint64 sec_since_1900, qint64 nsec)
        : sec_since_1900(sec_since_1900), nsec(nsec)
    {
    }

    bool isValid() const { return sec_since_1900 != invalid_sec_since_1900; }

    bool operator==(const TimePoint& other) const
    {
        return sec_since_1900 == other.sec_since_1900 && nsec == other.nsec;
    }
    bool operator!=(const TimePoint& other) const { return !(*this == other); }
    bool isSameSecond(const TimePoint& other) const
    {
        return sec_since_1900 == other.sec_since_1900;
    }

    // The NTP era: the high 32 bits of the seconds (times before 1900 give era -1).
    qint32 epoch() const;
    void setEpoch(qint32 epoch);

    static TimePoint currentTime();

    // Invalid time points give the smallest 64-bit value.
    qint64 toSecondsSinceUnixEpoch() const;
    static TimePoint fromSecondsSinceUnixEpoch(qint64 sec_since_1970);

    // Saturates outside about 1608 to 2192.
    qint64 toNsecsSince1900() const;
    static TimePoint fromNsecsSince1900(qint64 nsec);

    // The system clock's 64-bit nanosecond count covers 1677-09-21 to 2262-04-11; beyond it the
    // result saturates. The invalid time point maps to the clock's minimum and back.
    std::chrono::system_clock::time_point toChronoSystemClockTimePoint() const;
    static TimePoint
    fromChronoSystemClockTimePoint(const std::chrono::system_clock::time_point& tp);

    QDateTime toQDateTime() const;
    static TimePoint fromQDateTime(const QDateTime& date_time);

    NtpTimeStamp toNtpTimeStamp(qint32* _epoch = nullptr) const;
    static TimePoint fromNtpTimeStamp(const NtpTimeStamp& timestamp);
    // The timestamp placed in the era that puts it closest to prev.
    static TimePoint fromNtpTimeStamp(const NtpTimeStamp& timestamp, const TimePoint& prev);

    // The GPS week (taken modulo 1024) and milliseconds in the week, placed in the 1024-week
    // rollover period nearest to system_time.
    static TimePoint fromGpsTime(int gps_week_number, double msecs_in_week, TimePoint system_time);

    // Difference in nanoseconds, saturated to the 64-bit range.
    qint64 operator-(const TimePoint& other) const;
    // Arithmetic stays within the system clock's range; a result outside it, or any arithmetic on
    // the invalid time point, gives the invalid time point.
    TimePoint operator+(std::chrono::nanoseconds d) const;
    TimePoint& operator+=(std::chrono::nanoseconds d);
    TimePoint operator-(std::chrono::nanoseconds d) const;
    TimePoint& operator-=(std::chrono::nanoseconds d);

    // The clock's granularity in nanoseconds: the largest of the smallest steps seen by every
    // measurement so far, so a later call never returns less than an earlier one.
    static qint64 precision();
    // The same with the given clock reader in place of currentTime().
    static qint64 precision(const std::function<TimePoint()>& read_clock);

    QString toString() const;
    static TimePoint fromString(const QString& text);
};

} // namespace orb

Q_DECLARE_METATYPE(orb::TimePoint)
