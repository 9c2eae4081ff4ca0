/*
 * Sums the listener caps, scales them down to the room a descriptor limit leaves beside the
 * reserve, and writes them as one log line.
 */
#include "net_accept/listener_caps.h"

#include <algorithm>

namespace orb {

int ListenerCaps::total() const
{
    // The per-address cap is left out: it is a share within httpConnections, not connections of
    // its own.
    return httpConnections + panelIdentified + panelWaiting + monitorKeyed + monitorWaiting +
           controlConnections;
}

ListenerCaps ListenerCaps::forLimit(int limit, int reserve)
{
    const ListenerCaps full;
    // Kept as qint64 so that cap * room cannot overflow. Example: limit 150, reserve 50 gives room
    // 100 against a full total of 296, so HTTP gets 200*100/296 = 67, each 16 gets 5 and
    // monitorKeyed gets 10.
    const qint64 room = std::max(0, limit - reserve);
    if (room >= full.total())
        return full;
    // Rounded down, so that the sum stays within the room; one each keeps every port usable.
    const auto scaled = [&](int cap) { return std::max(1, int(cap * room / full.total())); };
    ListenerCaps caps;
    caps.httpConnections = scaled(full.httpConnections);
    caps.httpConnectionsPerAddress = scaled(full.httpConnectionsPerAddress);
    caps.panelIdentified = scaled(full.panelIdentified);
    caps.panelWaiting = scaled(full.panelWaiting);
    caps.monitorKeyed = scaled(full.monitorKeyed);
    caps.monitorWaiting = scaled(full.monitorWaiting);
    caps.controlConnections = scaled(full.controlConnections);
    return caps;
}

QString ListenerCaps::describe() const
{
    return QStringLiteral("HTTP %1 (%2 per address), control panel %3 identified and %4 waiting, "
                          "old monitors %5 keyed and %6 waiting, control socket %7")
        .arg(httpConnections)
        .arg(httpConnectionsPerAddress)
        .arg(panelIdentified)
        .arg(panelWaiting)
        .arg(monitorKeyed)
        .arg(monitorWaiting)
        .arg(controlConnections);
}

} // namespace orb
