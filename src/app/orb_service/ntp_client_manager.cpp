/*
 * Keeps one NtpClient per configured server, each moved into a QThread of its own, and receives
 * the clients' signals queued into this object's thread, so the client map and the ranking are
 * only touched there. setServerList dedupes the list, replaces refused clients when the list
 * changed, puts off clients while descriptors are short and retries on a single-shot timer, then
 * quits the threads of servers no longer listed. checkAndSetMostPriorityServer ranks the
 * available, followable clients and moves the active flag to the winner. Only offsets the client
 * marked active are forwarded.
 */
#include "ntp_client_manager.h"

#include <net_accept/descriptor_budget.h>

#include <QDebug>
#include <QThread>
#include <QTimer>

#include <algorithm>

namespace orb {

NtpClientManager::NtpClientManager(QObject* parent)
    : QObject(parent), m_last_precision(new Ntp::Precision), m_start_retry(new QTimer(this))
{
    m_start_retry->setSingleShot(true);
    m_start_retry->setInterval(START_RETRY_MS);
    // A retry re-applies the stored list, so list_changed is false then and refused clients are
    // not replaced; only addresses without a client get one.
    connect(m_start_retry, &QTimer::timeout, this, [this] { setServerList(m_configured); });
    // The clients' signals cross threads with these types.
    qRegisterMetaType<orb::NetAddressData>("orb::NetAddressData");
    registerOffsetMetaTypes();
}

NtpClientManager::~NtpClientManager()
{
    // Each client goes in its own thread as that thread ends, and the threads are gone when this
    // returns: at shut-down no event loop is left to delete them later.
    for (NtpClient* client : qAsConst(m_clients)) {
        QThread* thread = client->thread();
        // The thread is deleted below, once; it must not also be left to a deleteLater that no
        // event loop would run.
        disconnect(thread, &QThread::finished, thread, &QObject::deleteLater);
        thread->quit();
        thread->wait();
        delete thread;
    }
}

bool NtpClientManager::isOwnService(const NetAddressData& server,
                                    const QList<QHostAddress>& host_addresses)
{
    // A host name gives a null QHostAddress and counts as not own here; its client checks it after
    // resolving.
    const QHostAddress address(server.host());
    return !address.isNull() && NtpClient::isOwnService(address, server.port(), host_addresses);
}

void NtpClientManager::setClientEnvironment(const NtpClient::Environment& environment)
{
    // Clients already running keep the environment they were given.
    m_client_environment.reset(new NtpClient::Environment(environment));
}

void NtpClientManager::setServerList(const NetAddressDataList& list)
{
    // An address listed twice gets one client.
    NetAddressDataList configured = list;
    // Sorting puts repeats next to each other so unique drops them, e.g. [b, a, b] becomes [a, b,
    // b] and then [a, b].
    std::sort(configured.begin(), configured.end());
    configured.erase(std::unique(configured.begin(), configured.end()), configured.end());
    // A server that refused us (kiss-o'-death DENY or RSTR) is asked again only after the
    // operator changed the list.
    const bool list_changed = configured != m_configured;
    m_configured = configured;
    m_start_retry->stop();
    // Each client's thread needs descriptors for its event loop, and Qt ends the process when
    // it cannot have them.
    const std::function<bool()> may_start_thread =
        m_client_environment && m_client_environment->may_start_thread
            ? m_client_environment->may_start_thread
            : [] { return DescriptorBudget().canStartThread(); };
    NetAddressDataList put_off;
    // Whatever is left in old after the loop is no longer configured.
    NetAddressDataList old = m_clients.keys();
    bool current_removed = false;
    for (const NetAddressData& address : qAsConst(configured)) {
        // True only for an address that already has a client. A refused client under a changed
        // list is dropped here and falls through to get a fresh client.
        if (old.removeOne(address)) {
            NtpClient* client = m_clients.value(address);
            if (!list_changed || !client->isRefused()) {
                continue;
            }
            m_clients.remove(address);
            current_removed = current_removed || client->isActive();
            client->thread()->quit();
        }
        // Checked once per client just before its thread would start. A refused client replaced
        // here may be left with no client until the retry succeeds.
        if (!may_start_thread()) {
            put_off.append(address);
            continue;
        }
        auto* client = new NtpClient(address);
        if (m_client_environment) {
            client->setEnvironment(*m_client_environment);
        }
        client->setInhibitOriginTimestampMismatchLog(m_inhibit_origin_timestamp_mismatch_log);
        m_clients.insert(address, client);
        auto* thread = new QThread;
        thread->setObjectName("ntp_cl");
        // Moved before the thread starts, so start() and all later slots run in the new thread.
        // The client has no parent, which moveToThread needs.
        client->moveToThread(thread);
        // The client goes in its own thread when the thread ends (direct: both are there then).
        connect(thread, &QThread::finished, client, &QObject::deleteLater);
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        // The string form is used because start is a private slot of NtpClient and cannot be named
        // as a member pointer from here.
        connect(thread, SIGNAL(started()), client, SLOT(start()));
        // Queued, so these slots run in the manager's thread whatever thread the client emits
        // from.
        connect(client, &NtpClient::offsetReceived, this, &NtpClientManager::onOffsetReceived,
                Qt::QueuedConnection);
        connect(client, &NtpClient::precisionChanged, this,
                &NtpClientManager::onServerPrecisionChanged, Qt::QueuedConnection);
        connect(client, &NtpClient::serverBecomeAvailable, this,
                &NtpClientManager::onServerBecomeAvailable, Qt::QueuedConnection);
        connect(client, &NtpClient::serverBecomeUnavailable, this,
                &NtpClientManager::onServerBecomeUnavailable, Qt::QueuedConnection);
        thread->start(QThread::InheritPriority);
    }
    // m_start_put_off logs each episode once: it is set on the first put-off and cleared by the
    // first call that puts nothing off.
    if (!put_off.isEmpty()) {
        if (!m_start_put_off) {
            QStringList names;
            for (const NetAddressData& address : qAsConst(put_off))
                names.append(address.toString());
            qWarning().noquote() << QString("NTP clients for %1 not started: too few descriptors "
                                            "are free; trying again every %2 ms.")
                                        .arg(names.join(QLatin1String(", ")))
                                        .arg(START_RETRY_MS);
            m_start_put_off = true;
        }
        m_start_retry->start();
    } else if (m_start_put_off) {
        qInfo().noquote() << QString(
            "Every NTP client put off for want of descriptors has started.");
        m_start_put_off = false;
    }
    for (const NetAddressData& address : qAsConst(old)) {
        // Forgetting the warning lets the server be warned about again if it is listed again.
        m_not_followed.removeAll(address);
        NtpClient* client = m_clients.take(address);
        if (client) {
            current_removed = current_removed || client->isActive();
            // The thread's finished signal then deletes both the client and the thread through the
            // connections made above.
            client->thread()->quit();
        }
    }
    // With nullptr the ranking does not touch m_last_precision; newly started clients are not
    // available yet and cannot win.
    const NetAddressData best = checkAndSetMostPriorityServer(nullptr);
    // Nobody took over from a removed current server: the current server is now none.
    if (current_removed && best == NetAddressData()) {
        emit currentServerChanged();
    }
}

void NtpClientManager::setInhibitOriginTimestampMismatchLog(bool inhibit)
{
    // Clients created later take the current value when they are created.
    if (inhibit == m_inhibit_origin_timestamp_mismatch_log) {
        return;
    }
    m_inhibit_origin_timestamp_mismatch_log = inhibit;
    for (NtpClient* client : qAsConst(m_clients)) {
        client->setInhibitOriginTimestampMismatchLog(inhibit);
    }
}

NtpClient* NtpClientManager::currentClient() const
{
    // Iteration follows address order, so this is the first active client found.
    for (NtpClient* client : m_clients) {
        if (client->isActive()) {
            return client;
        }
    }
    return nullptr;
}

NetAddressData NtpClientManager::currentServer() const
{
    const NtpClient* client = currentClient();
    return client ? client->serverAddress() : NetAddressData();
}

QHostAddress NtpClientManager::currentServerPeerAddress() const
{
    const NtpClient* client = currentClient();
    // peerAddress takes the client's mutex, since the client's thread may be resolving the host at
    // the same time.
    return client ? client->peerAddress() : QHostAddress();
}

quint8 NtpClientManager::currentServerStratum() const
{
    const NtpClient* client = currentClient();
    return client ? client->serverStratum() : 0;
}

double NtpClientManager::currentServerDelay() const
{
    const NtpClient* client = currentClient();
    return client ? client->delay() : 0.0;
}

double NtpClientManager::currentServerDispersion() const
{
    const NtpClient* client = currentClient();
    return client ? client->dispersion() : 0.0;
}

double NtpClientManager::currentServerRootDelay() const
{
    const NtpClient* client = currentClient();
    return client ? client->rootDelay() : 0.0;
}

double NtpClientManager::currentServerRootDispersion() const
{
    const NtpClient* client = currentClient();
    return client ? client->rootDispersion() : 0.0;
}

bool NtpClientManager::isFollowable(const NtpClient* client)
{
    // E.g. a server at stratum 15 would make ours 16 and is not followable.
    return client->isServerAvailable() &&
           client->serverStratum() <= NtpClient::MAX_FOLLOWED_STRATUM;
}

// Ranks by lower stratum, then lower dispersion, then lower delay. E.g. two stratum 2 servers with
// dispersions 0.010 and 0.004: the second wins. A full tie keeps whichever came first in address
// order. When out is given and a server wins, it is filled from the winner.
NetAddressData NtpClientManager::checkAndSetMostPriorityServer(Ntp::Precision* out)
{
    NtpClient* best = nullptr;
    NtpClient* current = nullptr;
    bool current_dropped = false;
    for (NtpClient* candidate : qAsConst(m_clients)) {
        const NetAddressData address = candidate->serverAddress();
        if (candidate->isServerAvailable() && !isFollowable(candidate)) {
            // Our stratum is one more than our server's: 16 would say we are not synchronized.
            if (!m_not_followed.contains(address)) {
                qWarning().noquote()
                    << QString("NTP server %1 is at stratum %2; following it would make ours %3, "
                               "which is unsynchronized, so it is not followed.")
                           .arg(address.toString())
                           .arg(candidate->serverStratum())
                           .arg(candidate->serverStratum() + 1);
                m_not_followed.append(address);
            }
            // An active client that is no longer followable loses the flag, so its offsets stop
            // being forwarded.
            if (candidate->isActive()) {
                candidate->setActive(false);
                current_dropped = true;
            }
            continue;
        }
        if (!candidate->isServerAvailable()) {
            continue;
        }
        m_not_followed.removeAll(address);
        // The first active client found is taken as the one to deactivate if another client wins.
        if (candidate->isActive() && !current) {
            current = candidate;
        }
        if (!best) {
            best = candidate;
            continue;
        }
        bool wins;
        if (candidate->serverStratum() != best->serverStratum()) {
            wins = candidate->serverStratum() < best->serverStratum();
        } else if (!qFuzzyCompare(candidate->dispersion(), best->dispersion())) {
            wins = best->dispersion() > candidate->dispersion();
        } else if (!qFuzzyCompare(candidate->delay(), best->delay())) {
            wins = best->delay() > candidate->delay();
        } else {
            wins = false;
        }
        if (wins) {
            best = candidate;
        }
    }
    if (!best) {
        // A current server whose stratum went too high is one we no longer follow.
        if (current_dropped) {
            emit currentServerChanged();
        }
        return NetAddressData();
    }
    if (out) {
        out->stratum = best->serverStratum();
        out->dispersion = best->dispersion();
        out->delay = best->delay();
        out->root_dispersion = best->rootDispersion();
        out->root_delay = best->rootDelay();
    }
    // currentServerChanged is emitted only on a real switch, once.
    if (best != current) {
        if (current) {
            current->setActive(false);
        }
        best->setActive(true);
        qDebug().noquote() << QString("The %1 NTP server is selected as current.")
                                  .arg(best->serverAddress().toString());
        emit currentServerChanged();
    }
    return best->serverAddress();
}

void NtpClientManager::onServerPrecisionChanged(NetAddressData server)
{
    // A signal still queued from a client that has since been removed is ignored.
    if (!m_clients.contains(server)) {
        return;
    }
    // With no winning server, p keeps its zero defaults, so the change signals fire if the last
    // figures were not zero.
    Ntp::Precision p;
    checkAndSetMostPriorityServer(&p);
    if (p.stratum != m_last_precision->stratum) {
        emit currentServerStratumChanged();
    }
    // The delay signal covers both our delay and the root delay, because the advertised root delay
    // includes both; the same holds for dispersion.
    if (!qFuzzyCompare(p.delay, m_last_precision->delay) ||
        !qFuzzyCompare(p.root_delay, m_last_precision->root_delay)) {
        emit currentServerDelayChanged();
    }
    if (!qFuzzyCompare(p.dispersion, m_last_precision->dispersion) ||
        !qFuzzyCompare(p.root_dispersion, m_last_precision->root_dispersion)) {
        emit currentServerDispersionChanged();
    }
    *m_last_precision = p;
}

void NtpClientManager::onServerBecomeAvailable(NetAddressData server)
{
    // Availability changes the candidates, so the ranking and the figures are recomputed the same
    // way.
    onServerPrecisionChanged(server);
}

void NtpClientManager::onServerBecomeUnavailable(NetAddressData server, bool)
{
    NtpClient* client = m_clients.value(server);
    if (!client) {
        return;
    }
    // The flag is cleared first so that the recompute below finds no current client; if another
    // server wins, the ranking emits the change itself.
    if (client->isActive()) {
        client->setActive(false);
        // With nobody to take over, the current server is now none: say so, or the service goes
        // on advertising the lost server's identifier.
        bool other_available = false;
        for (const NtpClient* other : qAsConst(m_clients)) {
            other_available = other_available || isFollowable(other);
        }
        if (!other_available) {
            qDebug().noquote() << QString("The current NTP server %1 is lost; no other is "
                                          "available.")
                                      .arg(server.toString());
            emit currentServerChanged();
        }
    }
    onServerPrecisionChanged(server);
}

void NtpClientManager::onOffsetReceived(nanoseconds offset, NetAddressData server, bool is_active)
{
    // An offset still queued from a client that was removed meanwhile is dropped too.
    if (is_active && m_clients.contains(server)) {
        emit evOffset(offset, SourceType::Ntp);
    }
}

} // namespace orb
