/*
 * Keeps a configuration of an offset limit, a correction step, a list of NTP server addresses and
 * a serial port name, and moves it to and from a variant map keyed by the config constants.
 * Servers travel as "host:port" texts, and fromVariantMap fills in the NTP default port where a
 * text has none.
 */
#include <orb_types/config_data.h>

#include <limits>

namespace orb {

void ConfigData::setServerList(const NetAddressDataList& list)
{
    // Walks from the end, so the last copy of each address survives and a removal never shifts an
    // index still to be visited: [A, B, A] becomes [B, A]. Matches use NetAddressData equality,
    // host and port both.
    m_server_list = list;
    NetAddressDataList seen;
    for (int i = m_server_list.size() - 1; i >= 0; --i) {
        if (seen.contains(m_server_list.at(i)))
            m_server_list.removeAt(i);
        else
            seen.append(m_server_list.at(i));
    }
}

bool ConfigData::isValid() const
{
    return m_correction_step_milliseconds <= MAX_CORRECTION_STEP_MS;
}

bool ConfigData::isStandalone() const
{
    return m_gps_serial_port.isEmpty() && m_server_list.isEmpty();
}

void ConfigData::clear()
{
    m_offset_limit = 0;
    // After clear, the step holds the largest quint32 value, so isValid holds only if
    // MAX_CORRECTION_STEP_MS reaches that.
    m_correction_step_milliseconds = std::numeric_limits<quint32>::max();
    m_server_list.clear();
    m_gps_serial_port.clear();
}

bool ConfigData::operator==(const ConfigData& other) const
{
    return m_offset_limit == other.m_offset_limit &&
           m_correction_step_milliseconds == other.m_correction_step_milliseconds &&
           m_gps_serial_port == other.m_gps_serial_port && m_server_list == other.m_server_list;
}

QVariantMap ConfigData::toVariantMap() const
{
    QStringList servers;
    for (const NetAddressData& server : m_server_list)
        servers.append(server.toString());
    return {
        {config::OFFSET_LIMIT_MS, QVariant(m_offset_limit)},
        {config::CORRECTION_STEP_MS, QVariant(m_correction_step_milliseconds)},
        {config::NTP_SERVERS, servers},
        {config::GNSS_SERIAL_PORT_NAME, m_gps_serial_port},
    };
}

ConfigData ConfigData::fromVariantMap(const QVariantMap& vm)
{
    ConfigData data;
    // A missing or non-numeric key reads as 0.
    data.m_offset_limit = vm.value(config::OFFSET_LIMIT_MS).toUInt();
    data.m_correction_step_milliseconds = vm.value(config::CORRECTION_STEP_MS).toUInt();
    const QStringList servers = vm.value(config::NTP_SERVERS).toStringList();
    // Appended directly, not through setServerList, so duplicates in the map are kept. A text with
    // more than one colon yields an empty host with port 0.
    for (const QString& text : servers)
        data.m_server_list.append(
            NetAddressData::fromString(text, NetAddressData::NTP_DEFAULT_PORT));
    data.m_gps_serial_port = vm.value(config::GNSS_SERIAL_PORT_NAME).toString();
    return data;
}

QStringList ConfigData::description() const
{
    QStringList lines;
    lines.append(m_gps_serial_port.isEmpty() ? tr("GPS port is not set")
                                             : tr("GPS port: %1").arg(m_gps_serial_port));
    if (m_server_list.isEmpty()) {
        lines.append(tr("Servers are not set"));
    } else {
        QStringList servers;
        for (const NetAddressData& server : m_server_list)
            servers.append(server.toString());
        lines.append(tr("Servers: %1").arg(servers.join(QStringLiteral(", "))));
    }
    lines.append(tr("Corr. limit: %1").arg(m_offset_limit));
    lines.append(tr("Max. Corr. step: %1").arg(m_correction_step_milliseconds));
    return lines;
}

} // namespace orb
