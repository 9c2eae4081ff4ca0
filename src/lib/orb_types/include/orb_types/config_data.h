#pragma once

#include <orb_types/net_address_data.h>

#include <QCoreApplication>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtGlobal>

namespace orb {

// Display keys of the configuration map, shared by everything that builds or reads it.
namespace config {
inline constexpr char OFFSET_LIMIT_MS[] = "offset limit";
inline constexpr char CORRECTION_STEP_MS[] = "correction step ms";
inline constexpr char NTP_SERVERS[] = "servers";
inline constexpr char GNSS_SERIAL_PORT_NAME[] = "gps serial port";
inline constexpr char GNSS_SERIAL_PORT_BAUD_RATE[] = "gps serial port baud rate";
inline constexpr char GNSS_SERIAL_PORT_PPS_PINOUT[] = "gps serial port pps pinout";
inline constexpr char GNSS_SENDER_SERIAL_PORT_NAME[] = "gps sender serial port";
inline constexpr char GNSS_SENDER_SERIAL_PORT_BAUD_RATE[] = "gps sender serial port baud rate";
inline constexpr char DEBUG_LOGGING[] = "debug logging";
inline constexpr char ADJTIMEX_TUNING[] = "adjtimex tuning";
} // namespace config

// The part of the configuration that the control panel and the old monitor exchange.
class ConfigData
{
    Q_DECLARE_TR_FUNCTIONS(orb::ConfigData)

public:
    static constexpr quint32 MAX_CORRECTION_STEP_MS = 500;

    quint32 offsetLimit() const { return m_offset_limit; }
    void setOffsetLimit(quint32 value) { m_offset_limit = value; }
    quint32 correctionStep() const { return m_correction_step_milliseconds; }
    void setCorrectionStep(quint32 value) { m_correction_step_milliseconds = value; }
    NetAddressDataList serverList() const { return m_server_list; }
    // Keeps the last occurrence of each address, the kept ones in their order.
    void setServerList(const NetAddressDataList& list);
    QString gpsSerialPort() const { return m_gps_serial_port; }
    void setGpsSerialPort(const QString& value) { m_gps_serial_port = value; }

    // Only the correction step decides.
    bool isValid() const;
    // Neither a GNSS port nor an NTP server: no time source is configured.
    bool isStandalone() const;
    // Leaves an invalid record (the step has all bits set).
    void clear();

    bool operator==(const ConfigData& other) const;
    bool operator!=(const ConfigData& other) const { return !(*this == other); }

    QVariantMap toVariantMap() const;
    static ConfigData fromVariantMap(const QVariantMap& vm);

    QStringList description() const;

private:
    quint32 m_offset_limit = 0;
    quint32 m_correction_step_milliseconds = 25;
    NetAddressDataList m_server_list;
    QString m_gps_serial_port;
};

} // namespace orb

Q_DECLARE_METATYPE(orb::ConfigData)
