#pragma once

#include <QObject>
#include <QtGlobal>

namespace orb {

// How often the service changed what it advertises to NTP clients; both counters only grow.
class ServiceMetrics
{
    Q_GADGET
    Q_PROPERTY(qint64 server_changed MEMBER server_changed)
    Q_PROPERTY(qint64 stratum_changed MEMBER stratum_changed)

public:
    qint64 server_changed = 0;
    qint64 stratum_changed = 0;
};

} // namespace orb
