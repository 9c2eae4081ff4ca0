#pragma once

#include "ntp_client.h"

#include <orb_core/offset_arithmetic.h>
#include <orb_core/offset_meta_types.h>
#include <orb_types/net_address_data.h>

#include <QHostAddress>
#include <QMap>
#include <QObject>

#include <memory>

class QTimer;

namespace orb {

namespace Ntp {

// The figures by which servers are ranked, as last reported for the current server, and the
// root figures that following it gives.
struct Precision
{
    quint8 stratum = 0;
    double dispersion = 0.0;      // seconds
    double delay = 0.0;           // seconds
    double root_dispersion = 0.0; // seconds
    double root_delay = 0.0;      // seconds
};

} // namespace Ntp

// Owns one NTP client per configured upstream server, each in a thread of its own, picks the
// most trustworthy available one as the current server and forwards only its offsets.
class NtpClientManager : public QObject
{
    Q_OBJECT

public:
    static constexpr int START_RETRY_MS = 1000;

    // Whether `server` names this host's own NTP service by its address: a server the service
    // must never follow. A host name is checked once it is resolved, by its client. A caller
    // that checks many servers reads the host's addresses once and passes them.
    static bool isOwnService(const NetAddressData& server,
                             const QList<QHostAddress>& host_addresses);

    explicit NtpClientManager(QObject* parent = nullptr);
    ~NtpClientManager() override;

    // The servers configured, in address order, each once: also those whose client still waits
    // for descriptors to start, since they are configured all the same.
    NetAddressDataList serverList() const { return m_configured; }
    // A client whose thread cannot start for want of descriptors is started later, tried again
    // every START_RETRY_MS until it can or the list changes.
    void setServerList(const NetAddressDataList& list);
    void setInhibitOriginTimestampMismatchLog(bool inhibit);

    // Applies to the clients created afterwards; tests shorten the intervals and fake the clocks.
    void setClientEnvironment(const NtpClient::Environment& environment);

    NetAddressData currentServer() const;
    QHostAddress currentServerPeerAddress() const;
    quint8 currentServerStratum() const;
    double currentServerDelay() const;
    double currentServerDispersion() const;
    // The current server's root figures plus our delay and dispersion to it; 0 without one.
    double currentServerRootDelay() const;
    double currentServerRootDispersion() const;

signals:
    void currentServerChanged();
    void currentServerStratumChanged();
    void currentServerDelayChanged();
    void currentServerDispersionChanged();
    void evOffset(std::chrono::nanoseconds offset, orb::SourceType src);

private slots:
    void onOffsetReceived(std::chrono::nanoseconds offset, orb::NetAddressData server,
                          bool is_active);
    void onServerPrecisionChanged(orb::NetAddressData server);
    void onServerBecomeAvailable(orb::NetAddressData server);
    void onServerBecomeUnavailable(orb::NetAddressData server, bool error_received);

private:
    NetAddressData checkAndSetMostPriorityServer(Ntp::Precision* out);
    NtpClient* currentClient() const;
    static bool isFollowable(const NtpClient* client);

    QMap<NetAddressData, NtpClient*> m_clients;
    std::unique_ptr<Ntp::Precision> m_last_precision;
    bool m_inhibit_origin_timestamp_mismatch_log = false;
    std::unique_ptr<NtpClient::Environment> m_client_environment;
    // The list last set, in address order and without repeats; some of its clients may still
    // wait for descriptors to start.
    NetAddressDataList m_configured;
    QTimer* m_start_retry;
    // From a client put off until all have started, so that an episode is logged once.
    bool m_start_put_off = false;
    // Available servers not followed for their stratum, each said once until it may be again.
    NetAddressDataList m_not_followed;
};

} // namespace orb
