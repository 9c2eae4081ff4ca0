#pragma once

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtGlobal>

namespace orb {

// The error word of the state record.
constexpr int WATCHMAKER_ERROR_MASK = 3;         // time-keeper state, bits 0-1
constexpr int NTP_PRIMARY_PORT_ERROR_MASK = 4;   // set when NTP port 123 is not bound
constexpr int NTP_SECONDARY_PORT_ERROR_MASK = 8; // set when NTP port 53822 is not bound
constexpr int REMINT_PORT_ERROR_MASK = 16;       // set when the remote-object port is not bound
constexpr int GPS_ERROR_MASK = 224;              // GNSS receiver state, bits 5-7
constexpr int GPS_ERROR_OFFSET = 5;

// A snapshot of the whole service, as every reporting channel hands it out.
class StateData
{
public:
    enum {
        TimeKeeperOk = 0,
        TimeKeeperErrorNoPermission = 1,
        TimeKeeperErrorInternal = 2,
    };

    enum {
        GnssStateOk = 0,
        GnssStateErrorOpen = 1,
        GnssStateErrorNoData = 2,
        GnssStateErrorParsing = 3,
        GnssStateErrorInvalidData = 4,
        GnssStateErrorNoOnePPS = 5,
        GnssStateDisabled = 6,
    };

    // What fromVM gives for a missing or unreadable local time offset.
    static constexpr qint32 UNKNOWN_LOCAL_TIME_OFFSET = 2147483647;

    qint64 uptime() const { return m_uptime_ms; }
    void setUptime(qint64 value) { m_uptime_ms = value; }
    qint64 systemTime() const { return m_system_time; }
    void setSystemTime(qint64 value) { m_system_time = value; }
    qint64 lastSyncUptime() const { return m_last_sync_uptime_ms; }
    void setLastSyncUptime(qint64 value) { m_last_sync_uptime_ms = value; }
    qint64 syncAge() const { return m_uptime_ms - m_last_sync_uptime_ms; }
    qint64 correctionSum() const { return m_correction_sum_ms; }
    void setCorrectionSum(qint64 value) { m_correction_sum_ms = value; }

    qint64 lastOffsetMs() const { return m_last_offset_ms; }
    double lastOffsetSec() const { return m_last_offset_sec; }
    void setLastOffsetMs(qint64 value);
    void setLastOffsetSec(double val);
    qint64 peakOffsetMs() const { return m_peak_offset_ms; }
    double peakOffsetSec() const { return m_peak_offset_sec; }
    void setPeakOffsetMs(qint64 value);
    void setPeakOffsetSec(double val);

    int errorFlags() const { return m_errors; }
    void setErrorFlags(int value) { m_errors = value; }
    int timeCorrectorState() const;
    void setTimeKeeperState(int value);
    int gpsState() const;
    void setGpsState(int value);
    bool isNtpPrimaryPortBound() const;
    void setNtpPrimaryPortBound(bool bound);
    bool isNtpAdditionalPortBound() const;
    void setNtpAdditionalPortBound(bool bound);
    bool isRemintPortBound() const;
    void setRemintPortBound(bool bound);

    int gpsSatelliteCount() const { return m_gps_satellite_count; }
    void setGpsSatelliteCount(int value) { m_gps_satellite_count = value; }
    int gpsGlonassSatelliteCount() const { return m_glonass_satellite_count; }
    void setGpsGlonassSatelliteCount(int value) { m_glonass_satellite_count = value; }
    int gpsVisibleSatelliteCount() const { return m_gps_visible_satellite_count; }
    void setGpsVisibleSatelliteCount(int value) { m_gps_visible_satellite_count = value; }
    int gpsGlonassVisibleSatelliteCount() const { return m_glonass_visible_satellite_count; }
    void setGpsGlonassVisibleSatelliteCount(int value)
    {
        m_glonass_visible_satellite_count = value;
    }
    int stratum() const { return m_stratum; }
    void setStratum(int value) { m_stratum = value; }
    double gpsLatitude() const { return m_gps_latitude; }
    void setGpsLatitude(double value) { m_gps_latitude = value; }
    double gpsLongitude() const { return m_gps_longitude; }
    void setGpsLongitude(double value) { m_gps_longitude = value; }
    QString currentSource() const { return m_current_source; }
    void setCurrentSource(const QString& value) { m_current_source = value; }
    QString version() const { return m_version; }
    void setVersion(const QString& value) { m_version = value; }

    // Seconds east of UTC; only fromVM sets it.
    qint32 localTimeOffset() const { return m_local_time_offset; }
    // The optional keys fromVM found.
    QStringList initValues() const { return m_init_values; }

    void clear();
    bool isValid() const;

    // Floating-point fields compare fuzzily; the local time offset and found keys play no part.
    bool operator==(const StateData& other) const;
    bool operator!=(const StateData& other) const { return !(*this == other); }

    // The status document; the local time offset in it is the host's at the moment of the call.
    QVariantMap toVM() const;
    static StateData fromVM(const QVariantMap& vm);

private:
    qint64 m_uptime_ms = 0;
    qint64 m_system_time = 0;
    qint32 m_local_time_offset = 0;
    qint64 m_last_sync_uptime_ms = 0;
    qint64 m_correction_sum_ms = 0;
    qint64 m_last_offset_ms = 0;
    double m_last_offset_sec = 0;
    qint64 m_peak_offset_ms = 0;
    double m_peak_offset_sec = 0;
    qint32 m_errors = 0;
    qint32 m_gps_satellite_count = 0;
    qint32 m_glonass_satellite_count = 0;
    qint32 m_gps_visible_satellite_count = 0;
    qint32 m_glonass_visible_satellite_count = 0;
    qint32 m_stratum = 0;
    double m_gps_latitude = 0;
    double m_gps_longitude = 0;
    QString m_current_source;
    QString m_version;
    QStringList m_init_values;
};

} // namespace orb

Q_DECLARE_METATYPE(orb::StateData)
