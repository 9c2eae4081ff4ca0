#pragma once

// Small helpers shared by the control-panel protocol tests.

#include <orb_types/net_address_data.h>

#include <QBuffer>
#include <QByteArray>
#include <QString>

#include <functional>

namespace orb::test {

// The bytes that `write` puts on a device.
inline QByteArray encode(const std::function<void(QIODevice*)>& write)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    write(&buffer);
    return bytes;
}

inline NetAddressData address(const QString& host, int port)
{
    NetAddressData result;
    result.setHost(host);
    result.setPort(port);
    return result;
}

} // namespace orb::test
