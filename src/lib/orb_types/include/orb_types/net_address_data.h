#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QtGlobal>

namespace orb {

// One upstream NTP server: a host name or dotted IPv4 address with a UDP port.
class NetAddressData
{
public:
    static constexpr quint16 NTP_DEFAULT_PORT = 123;
    // The longest host name a resolver takes, and its longest label.
    static constexpr int MAX_HOST_LENGTH = 253;
    static constexpr int MAX_LABEL_LENGTH = 63;

    NetAddressData() = default;

    QString host() const { return m_host; }
    void setHost(const QString& value) { m_host = value; }
    int port() const { return m_port; }
    void setPort(int value) { m_port = value; }

    void clear();
    // A dotted IPv4 address or a host name (letters, digits and inner hyphens in dot-separated
    // labels of at most MAX_LABEL_LENGTH, at most MAX_HOST_LENGTH in all), and a port from 1 to
    // 65535. Every door that takes a server list takes only valid addresses.
    bool isValid() const;

    // "host:port"
    QString toString() const;
    // "host" takes default_port; "host:port" takes the port (0 when it is not a 16-bit number);
    // more than one colon gives the cleared address.
    static NetAddressData fromString(const QString& text, int default_port);

private:
    QString m_host;
    int m_port = 0;
};

bool operator==(const NetAddressData& a, const NetAddressData& b);
bool operator!=(const NetAddressData& a, const NetAddressData& b);
// Ordered by their text forms.
bool operator<(const NetAddressData& a, const NetAddressData& b);
bool operator>(const NetAddressData& a, const NetAddressData& b);

using NetAddressDataList = QList<NetAddressData>;

} // namespace orb

Q_DECLARE_METATYPE(orb::NetAddressData)
