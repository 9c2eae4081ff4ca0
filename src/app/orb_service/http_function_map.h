#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>

namespace orb {

// What became of a configuration change request.
enum class ConfigChange {
    // Every value was accepted (or equal to the one in force), and the result saved.
    Applied,
    // A value was refused; the others were applied and saved. Also the answer when no service
    // core was there to take the change.
    Refused,
    // The settings file could not be written: the change was not made.
    NotSaved,
};

// The four functions through which the HTTP API reaches the service core. An empty function
// means "not available": its route then answers with an empty body. A function that returns an
// empty map or text found no service core (the daemon is stopping): its route answers 503.
struct HttpFunctionMap
{
    std::function<QVariantMap()> fnGetStatus;
    std::function<QVariantMap()> fnGetConfig;
    // Applies and saves a configuration map that the client at the address sent.
    std::function<ConfigChange(const QVariantMap&, const QString& peer_address)> fnSetConfig;
    std::function<QString()> fnMetrics;
};

} // namespace orb
