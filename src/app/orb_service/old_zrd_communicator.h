#pragma once

#include <orb_types/config_data.h>
#include <orb_types/state_data.h>

#include <remote_objects/qex_remint_server.h>
#include <remote_objects/qex_remint_server_callback.h>

#include <QByteArray>
#include <QDataStream>
#include <QMap>
#include <QMetaType>
#include <QObject>

class QexRemintServer;

// The records the older ZRD monitor exchanges with the communicator.
namespace zrd {

struct satellite_in_use
{
    qint8 visible_gps = 0;
    qint8 visible_glonass = 0;
    qint8 in_use_gps = 0;
    qint8 in_use_glonass = 0;
};

// The monitor's status request and its answer travel as their fields in declaration order.
struct zrd_server_state_request
{
    bool gps_valid = false;
    bool primary = false;
    bool fix_primary = false;
};

struct zrd_server_state_answer
{
    bool answer_valid = false;
    bool primary = false;
};

QDataStream& operator<<(QDataStream& out, const zrd_server_state_request& request);
QDataStream& operator>>(QDataStream& in, zrd_server_state_request& request);
QDataStream& operator<<(QDataStream& out, const zrd_server_state_answer& answer);
QDataStream& operator>>(QDataStream& in, zrd_server_state_answer& answer);

} // namespace zrd

Q_DECLARE_METATYPE(zrd::zrd_server_state_request)
Q_DECLARE_METATYPE(zrd::zrd_server_state_answer)

namespace orb {

// Serves the older ZRD monitor over the remote-object protocol on port 53808. It answers only
// from a cache of the configuration and state that the service core hands it every 500 ms, so
// the monitor never reaches into the service core. Lives in a thread of its own.
class OldZrdCommunicator : public QObject, public QexRemintServerCallback
{
    Q_OBJECT

public:
    // The identity the monitor sends first; not a secret.
    static constexpr char SERVER_KEY[] = "{b669ab5b-1d54-430f-9d62-97eb6b335259}";
    // What the monitor's methods are registered under.
    static constexpr char METHOD_KEY[] = "service_controller";
    static constexpr int SATELLITE_HISTORY_MINUTES = 60;

    OldZrdCommunicator();

    // The monitors held at once that sent the key, and those waiting for it; before start().
    void setConnectionCaps(int keyed, int without_key);

    void config_connection(QexMetaTranslator* translator) override;

    Q_INVOKABLE void test_state() const {}
    Q_INVOKABLE QByteArray state_answer() const { return m_state_answer_cache; }
    Q_INVOKABLE bool is_gps_valid() const;
    Q_INVOKABLE QByteArray currentTime() const;
    Q_INVOKABLE zrd::zrd_server_state_answer
    on_status_request(const zrd::zrd_server_state_request& request);

public slots:
    void start();
    void updateCache(const orb::ConfigData& config, const orb::StateData& state);

signals:
    void portBindResult(quint16 port, bool result);

private:
    void updateSatelliteHistory(const StateData& state);

    int m_max_keyed = QexRemintServer::MAX_KEYED_CONNECTIONS;
    int m_max_without_key = QexRemintServer::MAX_CONNECTIONS_WITHOUT_KEY;
    QByteArray m_state_answer_cache;
    ConfigData m_config_cache;
    StateData m_state_cache;
    // Keyed by minutes of uptime, which the steady clock measures: the system clock, which this
    // daemon steps itself, could make the newest minutes the smallest.
    QMap<qint64, zrd::satellite_in_use> m_satellites;
};

} // namespace orb
