/*
 * Serves the older ZRD monitor through the remote-object server. start listens on the fixed
 * old-communication port, config_connection registers the invokable methods under METHOD_KEY, and
 * the monitor then calls them. updateCache, fed by the service core, stores the configuration and
 * state and rebuilds the serialized state answer. That answer has three parts: a version, common
 * timing figures and server details, each packed big-endian in the Qt 4.6 stream format and then
 * concatenated. The monitor-facing methods read only these caches, and in GNSS mode each update
 * also records the current minute's satellite counts into a bounded history that is sent with the
 * answer.
 */
#include "old_zrd_communicator.h"

#include <orb_types/protocol.h>

#include <remote_objects/qex_meta_translator.h>
#include <remote_objects/qex_method_translator.h>
#include <remote_objects/qex_remint_server.h>

#include <QDateTime>
#include <QDebug>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QUuid>

namespace zrd {

QDataStream& operator<<(QDataStream& out, const zrd_server_state_request& request)
{
    return out << request.gps_valid << request.primary << request.fix_primary;
}

QDataStream& operator>>(QDataStream& in, zrd_server_state_request& request)
{
    return in >> request.gps_valid >> request.primary >> request.fix_primary;
}

QDataStream& operator<<(QDataStream& out, const zrd_server_state_answer& answer)
{
    return out << answer.answer_valid << answer.primary;
}

QDataStream& operator>>(QDataStream& in, zrd_server_state_answer& answer)
{
    return in >> answer.answer_valid >> answer.primary;
}

} // namespace zrd

namespace orb {

// The parts of the state answer, each packed on its own and then concatenated.
namespace common {

namespace {

struct answer_version
{
    quint32 version_number = 0;
};

struct answer_common
{
    quint8 type = 0;
    qint64 time_from_start = 0;
    qint64 time_from_sync = 0;
    qint64 sum_time_move = 0;
    qint64 last_offset = 0;
    qint64 max_offset = 0;
    qint64 min_move = 0;
    qint64 max_move = 0;
    qint64 move_timeout = 0;
};

struct answer_zrd_server
{
    qint32 time_work_current_status = 0;
    qint32 count_status_changed = 0;
    qint32 work_type = 0;
    bool primary = false;
    bool ntp_run = false;
    qint8 gps_state = 0;
    double latitude = 0;
    double longitude = 0;
    QString source;
    QList<zrd::satellite_in_use> satellites;
};

// The monitor reads the Qt 4.6 format.
constexpr QDataStream::Version STREAM_VERSION = QDataStream::Qt_4_6;

// Each part gets its own stream over a fresh array, with the version and byte order set explicitly
// so the bytes do not depend on Qt defaults.
template <typename Write> QByteArray packWith(Write write)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(STREAM_VERSION);
    out.setByteOrder(QDataStream::BigEndian);
    write(out);
    return bytes;
}

QByteArray pack(const answer_version& answer)
{
    return packWith([&](QDataStream& out) { out << answer.version_number; });
}

QByteArray pack(const answer_common& answer)
{
    return packWith([&](QDataStream& out) {
        // type goes out as a signed byte; the cast keeps its bit pattern.
        out << qint8(answer.type) << answer.time_from_start << answer.time_from_sync
            << answer.sum_time_move << answer.last_offset << answer.max_offset << answer.min_move
            << answer.max_move << answer.move_timeout;
    });
}

// The monitor expects this order, not the declaration's.
QByteArray pack(const answer_zrd_server& answer)
{
    return packWith([&](QDataStream& out) {
        out << answer.primary << answer.time_work_current_status << answer.count_status_changed
            << answer.ntp_run << answer.gps_state << answer.latitude << answer.longitude;
        // The satellite list is prefixed with its count as a 32-bit integer, followed by each
        // entry's four counts in turn.
        out << qint32(answer.satellites.size());
        for (const zrd::satellite_in_use& satellite : answer.satellites)
            out << satellite.visible_gps << satellite.visible_glonass << satellite.in_use_gps
                << satellite.in_use_glonass;
        out << answer.work_type << answer.source;
    });
}

} // namespace

} // namespace common

namespace {

constexpr quint32 STATE_ANSWER_VERSION = 1;
constexpr quint8 STATE_ANSWER_TYPE = 1;
constexpr qint64 MINUTE_MS = 60000;

// Work type codes the monitor reads: standalone, GNSS, or GNSS configured but disabled.
constexpr qint32 WORK_TYPE_STANDALONE = 0;
constexpr qint32 WORK_TYPE_GNSS = 1;
constexpr qint32 WORK_TYPE_GNSS_DISABLED = 2;

// The GNSS state as the monitor codes it.
qint8 monitorGnssState(int state)
{
    // Several error states share code 1; GnssStateOk and any state not listed fall through to 4.
    switch (state) {
    case StateData::GnssStateErrorOpen:
        return 0;
    case StateData::GnssStateErrorNoData:
    case StateData::GnssStateErrorNoOnePPS:
    case StateData::GnssStateDisabled:
        return 1;
    case StateData::GnssStateErrorParsing:
        return 2;
    case StateData::GnssStateErrorInvalidData:
        return 3;
    default:
        return 4;
    }
}

// Keeps the low 8 bits and reinterprets them as signed: 5 stays 5, 200 becomes -56, and 300
// becomes 44.
qint8 lowByte(int value)
{
    return qint8(quint8(value));
}

} // namespace

OldZrdCommunicator::OldZrdCommunicator()
{
    // What the service core sends queued to this object's thread, and what the monitor's status
    // request carries.
    qRegisterMetaType<orb::ConfigData>("orb::ConfigData");
    qRegisterMetaType<orb::StateData>("orb::StateData");
    qRegisterMetaType<zrd::zrd_server_state_request>();
    qRegisterMetaTypeStreamOperators<zrd::zrd_server_state_request>();
    qRegisterMetaType<zrd::zrd_server_state_answer>();
    qRegisterMetaTypeStreamOperators<zrd::zrd_server_state_answer>();
}

void OldZrdCommunicator::setConnectionCaps(int keyed, int without_key)
{
    // These are read only in start, so later calls do not change a running server.
    m_max_keyed = keyed;
    m_max_without_key = without_key;
}

void OldZrdCommunicator::start()
{
    // The server is created with this object as both callback and parent, so it lives as long as
    // this object unless listening fails.
    auto* server = new QexRemintServer(this, QUuid(QString::fromLatin1(SERVER_KEY)), this);
    server->setMaxKeyedConnections(m_max_keyed);
    server->setMaxConnectionsWithoutKey(m_max_without_key);
    const bool result = server->listen(QHostAddress::Any, OLD_COMMUNICATION_PORT);
    if (!result) {
        qWarning() << tr("Unable to listen %1 port for communication with an old ZRD monitor. "
                         "Cause: %2")
                          .arg(QString::number(OLD_COMMUNICATION_PORT), server->errorString());
        delete server;
    }
    // The result is emitted either way, so the caller learns of failure as well as success.
    emit portBindResult(OLD_COMMUNICATION_PORT, result);
}

void OldZrdCommunicator::config_connection(QexMetaTranslator* translator)
{
    QexMethodTranslator& methods = translator->methodTranslator();
    methods.connectMethod(METHOD_KEY, this, "0test_state()");
    methods.connectMethod(METHOD_KEY, this, "0state_answer()");
    methods.connectMethod(METHOD_KEY, this, "0is_gps_valid()");
    methods.connectMethod(METHOD_KEY, this, "0currentTime()");
    methods.connectMethod(METHOD_KEY, this,
                          "0on_status_request( const zrd::zrd_server_state_request& )");
}

bool OldZrdCommunicator::is_gps_valid() const
{
    return m_state_cache.gpsState() == StateData::GnssStateOk;
}

QByteArray OldZrdCommunicator::currentTime() const
{
    // The time is packed with the same stream version and byte order as the state answer.
    return common::packWith([](QDataStream& out) { out << QDateTime::currentDateTimeUtc(); });
}

zrd::zrd_server_state_answer
OldZrdCommunicator::on_status_request(const zrd::zrd_server_state_request&)
{
    zrd::zrd_server_state_answer answer;
    answer.answer_valid = true;
    // The request's fields are not read: the answer reports primary whenever the configuration is
    // standalone or GNSS is ok.
    answer.primary = m_config_cache.isStandalone() || is_gps_valid();
    return answer;
}

void OldZrdCommunicator::updateCache(const ConfigData& config, const StateData& state)
{
    m_config_cache = config;
    m_state_cache = state;

    // Rebuilt from scratch on every push: assigning the version part discards the previous answer
    // before the other parts are appended.
    m_state_answer_cache = common::pack(common::answer_version{STATE_ANSWER_VERSION});

    common::answer_common answer_common;
    answer_common.type = STATE_ANSWER_TYPE;
    answer_common.time_from_start = state.uptime();
    answer_common.time_from_sync = state.syncAge();
    answer_common.sum_time_move = state.correctionSum();
    answer_common.last_offset = state.lastOffsetMs();
    answer_common.max_offset = state.peakOffsetMs();
    answer_common.min_move = 0;
    // An offset limit of 0 is sent as -1.
    answer_common.max_move = config.offsetLimit() == 0 ? -1 : qint64(config.offsetLimit());
    answer_common.move_timeout = config.correctionStep();
    m_state_answer_cache += common::pack(answer_common);

    common::answer_zrd_server server;
    // Uptime is truncated to its low 32 bits and read as signed: 3,000,000,000 ms is sent as
    // -1,294,967,296.
    server.time_work_current_status = qint32(quint32(quint64(state.uptime())));
    server.count_status_changed = 0;
    server.primary = true;
    server.ntp_run = true;
    server.gps_state = monitorGnssState(state.gpsState());
    server.latitude = state.gpsLatitude();
    server.longitude = state.gpsLongitude();
    // Standalone mode sends an empty satellite list and leaves the history untouched.
    if (config.isStandalone()) {
        server.work_type = WORK_TYPE_STANDALONE;
    } else {
        server.work_type = state.gpsState() == StateData::GnssStateDisabled
                               ? WORK_TYPE_GNSS_DISABLED
                               : WORK_TYPE_GNSS;
        updateSatelliteHistory(state);
        server.satellites = m_satellites.values();
    }
    server.source = state.currentSource();
    m_state_answer_cache += common::pack(server);
}

void OldZrdCommunicator::updateSatelliteHistory(const StateData& state)
{
    // One entry per minute of uptime: an uptime of 125,000 ms gives key 2, so every update within
    // that minute overwrites the same entry.
    zrd::satellite_in_use& entry = m_satellites[state.uptime() / MINUTE_MS];
    entry.visible_gps = lowByte(state.gpsVisibleSatelliteCount());
    entry.visible_glonass = lowByte(state.gpsGlonassVisibleSatelliteCount());
    entry.in_use_gps = lowByte(state.gpsSatelliteCount());
    entry.in_use_glonass = lowByte(state.gpsGlonassSatelliteCount());
    // The map is ordered by key, so begin is the oldest minute; trimming keeps at most
    // SATELLITE_HISTORY_MINUTES entries.
    while (m_satellites.size() > SATELLITE_HISTORY_MINUTES)
        m_satellites.erase(m_satellites.begin());
}

} // namespace orb
