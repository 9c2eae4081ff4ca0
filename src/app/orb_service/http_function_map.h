#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>

namespace orb {

// The four functions through which the HTTP API reaches the service core. An empty function
// means "not available": its route then answers with an empty body. A function that returns an
// empty map or text found no service core (the daemon is stopping): its route answers 503.
struct HttpFunctionMap
{
    std::function<QVariantMap()> fnGetStatus;
    std::function<QVariantMap()> fnGetConfig;
    // Applies and saves a configuration map; false when a value was refused or no service core
    // was there.
    std::function<bool(const QVariantMap&)> fnSetConfig;
    std::function<QString()> fnMetrics;
};

} // namespace orb
