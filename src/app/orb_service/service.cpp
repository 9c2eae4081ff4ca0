/*
 * The service core of the time server: it reads the settings file once at start, owns the serial
 * ports, the GNSS receiver, the NMEA sender, the NTP client manager and the time keeper, and
 * decides from the receiver's state which source's offsets reach the time keeper. Stratum,
 * reference identifier, delay, dispersion and the synchronized flag are worked out from that
 * choice and pushed by signals to NTP responders and an old-monitor communicator, each in a worker
 * thread of its own. A 500 ms tick refreshes the NMEA sender, the stratum and the cached snapshot.
 * Configuration changes from the HTTP API or the control panel all go through setConfig, which
 * writes the settings file before any change is put in force. Other threads reach the object only
 * through blcallInThread, which runs their function in the service's thread and blocks until it
 * has returned.
 */
#include "service.h"

#include "meta_method_lookup.h"
#include "ntp_responder.h"
#include "old_zrd_communicator.h"
#include "settings_file.h"
#include "terminal_device.h"

#include <log_excerpt/log_excerpt.h>
#include <orb_core/log_rate_limiter.h>
#include <orb_core/logger.h>
#include <orb_core/text_utils.h>
#include <orb_gnss/nmea_satellite_info.h>
#include <orb_gnss/pps_listener.h>
#include <orb_gnss/visible_satellite.h>
#include <orb_types/config_data.h>
#include <orb_types/net_address_data.h>
#include <orb_types/protocol.h>

#include <QDebug>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QList>
#include <QMetaEnum>
#include <QNetworkInterface>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QTimer>
#include <QTimerEvent>

#include <algorithm>
#include <cmath>
#include <limits>

namespace orb {

namespace {

using namespace std::chrono_literals;

// Keys as they stand in the settings file; getConfig and setConfig use the config:: map keys
// instead, and writeSettingsFile pairs each of the ten saved keys with its map key.
constexpr char SETTINGS_KEY_DEBUG_LOGGING[] = "debug_logging";
constexpr char SETTINGS_KEY_ADJTIMEX_TUNING[] = "adjtimex_tuning";
// This key, even_without_1pps and request_all_data_to_state_ok are read at start only:
// writeSettingsFile never puts them, so the file keeps whatever was written for them by hand.
constexpr char SETTINGS_KEY_INHIBIT_ORIGIN_TIMESTAMP_MISMATCH_LOG[] =
    "inhibit_origin_timestamp_mismatch_log";
constexpr char SETTINGS_KEY_EVEN_WITHOUT_ONE_PPS[] = "even_without_1pps";
constexpr char SETTINGS_KEY_REQUEST_ALL_DATA_TO_STATE_OK[] = "request_all_data_to_state_ok";
constexpr char SETTINGS_KEY_STEP_MS[] = "correction_max_step_msecs";
constexpr char SETTINGS_KEY_OFFSET_LIMIT_MS[] = "offset_limit";
constexpr char SETTINGS_KEY_GNSS_PORT_NAME[] = "gps_port";
constexpr char SETTINGS_KEY_GNSS_PORT_BAUD_RATE[] = "gps_port_baud_rate";
constexpr char SETTINGS_KEY_GNSS_PORT_PPS_PINOUT[] = "gps_port_pps_pinout";
constexpr char SETTINGS_KEY_GNSS_SENDER_PORT_NAME[] = "gps_sender_port";
constexpr char SETTINGS_KEY_GNSS_SENDER_PORT_BAUD_RATE[] = "gps_sender_port_baud_rate";
constexpr char SETTINGS_KEY_SERVER_LIST[] = "servers";

// Used when the file lacks the key or holds a value that cannot be taken; 120000 ms is two
// minutes, and MAX_OFFSET_LIMIT_MS (ten minutes) bounds both the file's value and a change
// request.
constexpr quint32 DEFAULT_STEP_MS = 25;
constexpr quint32 DEFAULT_OFFSET_LIMIT_MS = 120000;
constexpr quint32 MAX_OFFSET_LIMIT_MS = 600000;
// The rate a port gets when the file gives none or gives one that checkBaudRate refuses.
constexpr qint32 DEFAULT_BAUD_RATE = QSerialPort::Baud115200;
constexpr int DEFAULT_PPS_PINOUT = 9;

// Advertised when the service follows no source at all, and also when the current upstream server
// reports stratum 0.
constexpr quint8 STANDALONE_STRATUM = 10;
// Both limits sit one nanosecond below half a second and one second: getSynchronized and
// updateGnssSender accept an absolute reference offset up to and including them.
constexpr auto SYNCHRONIZED_OFFSET_LIMIT = 499999999ns;
constexpr auto NMEA_SOLUTION_OFFSET_LIMIT = 999999999ns;
// timerEvent's bounds: a last sync older than 60000 ms reads as disconnected, an absolute last
// offset above 19 ms as not synchronized.
constexpr qint64 DISCONNECTED_SYNC_AGE_MS = 60000;
constexpr qint64 NOT_SYNCHRONIZED_OFFSET_MS = 19;
// FIRST_SAVE_DELAY_MS delays the first save after readAndApplyConfig, so that the file is written
// from the event loop rather than inside the constructor.
constexpr int SERVICE_TICK_MS = 500;
constexpr int FIRST_SAVE_DELAY_MS = 100;
// Origins named in the line that stands for change lines the log left out; more are counted.
constexpr int MAX_LEFT_OUT_ORIGINS = 16;

// Handed to the GNSS receiver once in the constructor; the receiver reports its own delay and
// dispersion from them.
constexpr auto GNSS_STATISTICAL_DISPERSION = 38ns;
constexpr auto GNSS_CABLE_DELAY = 253ns;

// The type name under which std::function<void()> is registered and under which blcallInThread
// passes it to invoke; both must be the same normalized name, or the queued call finds no matching
// type.
constexpr char FUNCTION_TYPE_NAME[] = "std::function<void()>";

// Upstream NTP servers: each runs a client with its own thread.
constexpr int MAX_NTP_SERVERS = 16;

// The same switches the entry point reads: here they decide how debug logging is reported and
// whether a failed listen ends the process with 0 or 1.
const QString DEBUG_SWITCH = QStringLiteral("--debug");
const QString NO_DEBUG_SWITCH = QStringLiteral("--no-debug");

// The form flags take in the start-up report and in change lines: "1" or "0".
QString flag(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

// A value of the settings file as it stands there; a list as its entries joined with ",".
QString storedText(const QVariant& stored)
{
    // For example a stored list ["a", "b"] gives "a,b"; any other value gives its toString().
    return stored.userType() == QMetaType::QStringList ? stored.toStringList().join(',')
                                                       : stored.toString();
}

// A flag of the settings file as people write it: true/false, yes/no, on/off or 1/0, in any
// case; anything else is no flag.
std::optional<bool> storedFlag(const QVariant& stored)
{
    // A real bool is taken as is; any other value is trimmed and lowered first, so " Yes " gives
    // true, while "2" or an empty text gives nullopt.
    if (stored.userType() == QMetaType::Bool)
        return stored.toBool();
    static const QStringList TRUE_TEXTS{"true", "yes", "on", "1"};
    static const QStringList FALSE_TEXTS{"false", "no", "off", "0"};
    const QString text = storedText(stored).trimmed().toLower();
    if (TRUE_TEXTS.contains(text))
        return true;
    if (FALSE_TEXTS.contains(text))
        return false;
    return std::nullopt;
}

// The reason warnAboutStoredValue names for a flag that storedFlag could not read.
const char NOT_A_FLAG[] = "not true/false, yes/no, on/off or 1/0";

// Lines of the settings file it cannot read, each named in a warning of its own; of more, one
// line tells how many.
constexpr int MAX_SETTINGS_LINE_WARNINGS = 8;
// A key given more than once is named with the numbers of its first lines only.
constexpr int MAX_DUPLICATE_LINES = 5;

// A line or key of the settings file in a warning: short, so that the warning stays one line of
// a few hundred bytes.
QString settingsLineExcerpt(const QByteArray& text)
{
    // A text within the bound is shown whole; a longer one is cut at the bound and told how many
    // bytes were left out.
    if (text.size() <= SettingsFile::LINE_EXCERPT_BYTES)
        return QString::fromUtf8(text);
    int end = SettingsFile::LINE_EXCERPT_BYTES;
    // Not within a character.
    while (end > 0 && (uchar(text.at(end)) & 0xC0) == 0x80)
        --end;
    return QString::fromUtf8(text.left(end)) +
           QStringLiteral("... (%1 more bytes)").arg(text.size() - end);
}

// A value of the settings file that is not taken as written: the key, the value as it stands
// there, why, and what is used instead.
void warnAboutStoredValue(const SettingsFile& settings, const char* key, const QString& why,
                          const QString& used)
{
    // The value is quoted from writtenText, the text as it was written in the file, not the parsed
    // variant, so a list or a quoted value shows the way the reader of the file sees it.
    qWarning().noquote() << QCoreApplication::translate(
                                "QObject", "The settings file holds '%1' for '%2', which is %3; "
                                           "'%4' is used.")
                                .arg(logExcerpt(settings.writtenText(key)), key, why, used);
}

// One line of the start-up report. Each caller is a kind of message of its own for the log's
// rate limit, so that the report, longer than the limit's lines of one kind, is never cut.
void reportSetting(const QString& text, const char* file = __builtin_FILE(),
                   int line = __builtin_LINE(), const char* function = __builtin_FUNCTION())
{
    // The default arguments are evaluated at each call site, so every caller passes its own file,
    // line and function to QMessageLogger, and the log's rate limiter counts each report line as a
    // kind of its own.
    QMessageLogger(file, line, function).info().noquote()
        << QStringLiteral("Configuration: ") + text;
}

// A value in its compact JSON form.
QString jsonText(const QVariant& value)
{
    // QJsonDocument holds only an array or an object, so the value is wrapped in a one-element
    // array and the brackets are cut off: 25 gives "[25]" and then "25", a text "ttyS0" gives
    // "\"ttyS0\"".
    const QByteArray array =
        QJsonDocument(QJsonArray{QJsonValue::fromVariant(value)}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(array.mid(1, array.size() - 2));
}

// The list's addresses as text, joined with commas; an empty list gives an empty text.
QString addressListText(const NetAddressDataList& list)
{
    QStringList texts;
    for (const NetAddressData& address : list)
        texts.append(address.toString());
    return texts.join(',');
}

// The standard rates of the serial-port module.
bool checkBaudRate(qint64 rate)
{
    // Built once, on the first call, from every key of the QSerialPort::BaudRate enumeration
    // except UnknownBaud: 115200 is in the set, 100000 is not.
    static const QSet<qint64> rates = [] {
        QSet<qint64> set;
        const QMetaEnum meta = QMetaEnum::fromType<QSerialPort::BaudRate>();
        for (int i = 0; i < meta.keyCount(); ++i)
            if (meta.value(i) != QSerialPort::UnknownBaud)
                set.insert(meta.value(i));
        return set;
    }();
    return rates.contains(rate);
}

// The integer a variant holds when it is a number without a fraction. Texts, booleans and
// anything else give nothing, so a value is never narrowed or read from a text by chance.
std::optional<qint64> wholeNumber(const QVariant& value)
{
    // Signed integers pass as they are; unsigned ones only up to the largest qint64; floating
    // values only when finite, whole and within 2^53. For example 9600.0 gives 9600, while 9600.5,
    // a text "9600" or a bool gives nothing.
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
    case QMetaType::SChar:
        return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
    case QMetaType::UChar: {
        const qulonglong number = value.toULongLong();
        if (number > qulonglong(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(number);
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        // Beyond 2^53 a double no longer tells neighbouring integers apart.
        constexpr double EXACT_LIMIT = 9007199254740992.0;
        const double number = value.toDouble();
        if (!std::isfinite(number) || std::trunc(number) != number ||
            std::fabs(number) > EXACT_LIMIT)
            return std::nullopt;
        return qint64(number);
    }
    default:
        return std::nullopt;
    }
}

// Each address once, in the order in which the NTP client manager keeps them (its map's), so that
// a list repeated in another order or with repeats compares equal to the one in force.
NetAddressDataList distinctServers(NetAddressDataList list)
{
    // Relies on the order and equality of NetAddressData: [b, a, b] becomes [a, b].
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    return list;
}

// The server list of a change request, taken whole or not at all: every entry a text that names a
// valid address once trimmed and not this host's own NTP service, and no more than
// MAX_NTP_SERVERS addresses. Otherwise `refusal` tells why.
std::optional<NetAddressDataList> serverList(const QVariant& value, QString* refusal)
{
    // Anything other than a list is refused with its own text as the reason.
    if (value.userType() != QMetaType::QVariantList && value.userType() != QMetaType::QStringList) {
        *refusal = value.toString();
        return std::nullopt;
    }
    NetAddressDataList list;
    QStringList refused;
    // Read once for the whole list; isOwnService compares each entry with these addresses.
    const QList<QHostAddress> host_addresses = QNetworkInterface::allAddresses();
    const QVariantList entries = value.toList();
    for (const QVariant& entry : entries) {
        // An entry that is not a text gets a default NetAddressData and so fails isValid, and is
        // refused with whatever text it converts to.
        const NetAddressData address =
            entry.userType() == QMetaType::QString
                ? NetAddressData::fromString(entry.toString().trimmed(),
                                             NetAddressData::NTP_DEFAULT_PORT)
                : NetAddressData();
        if (!address.isValid())
            refused.append(entry.toString());
        else if (NtpClientManager::isOwnService(address, host_addresses))
            refused.append(
                QStringLiteral("%1 (this host's own NTP service)").arg(address.toString()));
        else
            list.append(address);
    }
    // Every bad entry is named, not only the first, and a single bad entry refuses the whole list.
    if (!refused.isEmpty()) {
        *refusal = refused.join(',');
        return std::nullopt;
    }
    // Repeats are removed before the count, so 17 entries with two repeats are 15 servers and pass
    // the bound of 16.
    list = distinctServers(list);
    if (list.size() > MAX_NTP_SERVERS) {
        *refusal = QStringLiteral("%1 servers, at most %2").arg(list.size()).arg(MAX_NTP_SERVERS);
        return std::nullopt;
    }
    return list;
}

QStringList ownIPv4Addresses()
{
    QStringList texts;
    const QList<QHostAddress> addresses = QNetworkInterface::allAddresses();
    for (const QHostAddress& address : addresses)
        if (address.protocol() == QAbstractSocket::IPv4Protocol &&
            address != QHostAddress(QHostAddress::LocalHost))
            texts.append(address.toString());
    return texts;
}

// One metric line with its leading newline: family "orb_service", name "stratum" and value "1"
// give \norb_service{name="stratum"} 1.
QString metricLine(const QString& family, const QString& name, const QString& value)
{
    return QStringLiteral("\n%1{name=\"%2\"} %3").arg(family, name, value);
}

// Nine decimals: seconds shown down to the nanosecond.
QString fixedPoint(double value)
{
    return QString::number(value, 'f', 9);
}

// Visible satellites of GPS and of GLONASS.
std::pair<int, int> visibleCounts(const visible_satellite_list& list)
{
    // A comparison adds 0 or 1; satellites of any other system are counted in neither.
    int gps = 0;
    int glonass = 0;
    for (const visible_satellite& satellite : list) {
        gps += satellite.satellite_system == satellite_gps;
        glonass += satellite.satellite_system == satellite_glonass;
    }
    return {gps, glonass};
}

// The cast truncates toward zero, so 1999 µs gives 1 ms.
qint64 msecs(const std::chrono::steady_clock::duration& d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Registered under the normalized form of FUNCTION_TYPE_NAME so that the name given to QArgument
// in blcallInThread matches it; the static makes the normalization happen once.
int registerFunctionMetaType()
{
    static const QByteArray name = QMetaObject::normalizedType(FUNCTION_TYPE_NAME);
    return qRegisterMetaType<std::function<void()>>(name.constData());
}

} // namespace

// The precision falls with the magnitude: below 1 ms full nanoseconds, below 1 s whole
// microseconds, below 1000 s whole milliseconds, beyond that whole seconds. For example 1234567 ns
// gives 1234 µs, that is 0.001234, and 2500000000 ns gives 2500 ms, that is 2.5.
double nanosec2doubleSmoothPrecision(const nanoseconds& value)
{
    const qint64 n = value.count();
    // The magnitude is taken in unsigned arithmetic, so that even the most negative qint64 has
    // one; the divisions truncate toward zero, so a negative value is cut just as its positive
    // twin.
    const quint64 a = n < 0 ? 0 - quint64(n) : quint64(n);
    if (a <= 999999ULL)
        return double(n) / 1e9;
    if (a <= 999999999ULL)
        return double(n / 1000) / 1e6;
    if (a <= 999999999999ULL)
        return double(n / 1000000) / 1e3;
    return double(n / 1000000000);
}

// Delegates with a default Environment.
Service::Service(QObject* parent) : Service(Environment(), parent) {}

// m_start_timepoint and m_last_sync_timepoint start equal; state() and getMetrics treat them as
// still equal until onOffset has accepted a first offset. The control panel reads the state and
// configuration through this object and sends its changes to setConfig with the panel's peer as
// origin.
Service::Service(Environment environment, QObject* parent)
    : QObject(parent), m_environment(std::move(environment)),
      m_start_timepoint(m_environment.steady_now()), m_last_sync_timepoint(m_start_timepoint),
      m_control_panel(
          {[this] { return state(); }, [this] { return ConfigData::fromVariantMap(getConfig()); },
           [this](const ConfigData& config, const QString& peer) {
               // The panel is given no saved flag: whether the file could be written shows only in
               // the log.
               setConfig(config.toVariantMap(), QStringLiteral("control panel from %1").arg(peer));
           }},
          m_environment.handshake_deadline)
{
    // What the service and the time keeper send queued to the responders' threads.
    qRegisterMetaType<orb::NtpReferenceIdentifier>("orb::NtpReferenceIdentifier");
    qRegisterMetaType<orb::TimePoint>("orb::TimePoint");

    // The GNSS receiver and the NMEA sender are made from these ports before makeSerialPorts,
    // whose callbacks and connect call on both.
    m_serial_port_receiver = std::make_shared<QSerialPort>();
    m_serial_port_sender = QSharedPointer<QSerialPort>::create();
    m_gnss_receiver = m_environment.make_gnss_receiver(m_serial_port_receiver);
    m_gnss_sender = std::make_unique<NmeaGnssSender>(m_serial_port_sender);
    makeSerialPorts();
    if (m_environment.ntp_client_environment)
        m_ntp_client_manager.setClientEnvironment(*m_environment.ntp_client_environment);
    // Made before readAndApplyConfig, which sets its correction step, offset limit and adjtimex
    // tuning.
    m_time_keeper = m_environment.make_time_keeper();

    m_control_panel.setMaxNotAuthorizedConnections(m_environment.listener_caps.panelWaiting);
    m_control_panel.setMaxPanels(m_environment.listener_caps.panelIdentified);
    // When the control port cannot be bound, nothing past this point is built: no configuration is
    // read, no responder or worker thread is made and no timer runs; exit_process is the only way
    // on, with 0 after a debug switch and 1 otherwise.
    if (!m_control_panel.listen()) {
        const QStringList arguments = m_environment.arguments();
        if (arguments.contains(DEBUG_SWITCH) || arguments.contains(NO_DEBUG_SWITCH)) {
            // A second start that only passed a debug switch on to the running copy.
            qDebug() << "The instance will be normaly closed, because somebody (probably another "
                        "instance) has binded the "
                     << COMMUNICATION_PORT;
            m_environment.exit_process(0);
        } else {
            qCritical().noquote() << tr("Unable to listen the COMMUNICATION_PORT(%1). Cause: %2. "
                                        "Maybe another instance has already started.")
                                         .arg(COMMUNICATION_PORT)
                                         .arg(m_control_panel.errorString());
            m_environment.exit_process(1);
        }
        return;
    }

    // Reads the file, applies every setting and opens both serial ports, before any signal below
    // is wired.
    readAndApplyConfig();

    // Each bound port starts as not bound; the responders and the old communicator report the
    // result later through queued calls to setPortBindResult.
    m_port_bind_result[NTP_PRIMARY_PORT] = false;
    m_port_bind_result[NTP_ADDITIONAL_PORT] = false;
    m_port_bind_result[OLD_COMMUNICATION_PORT] = false;

    // Offsets of both sources go to onOffset, which keeps only those of the source chosen at that
    // moment.
    connect(m_gnss_receiver.get(), &AbstractGnssReceiver::evOffset, this, &Service::onOffset);
    // A new receiver state may mean a new source: everything advertised follows it.
    connect(m_gnss_receiver.get(), &AbstractGnssReceiver::stateChanged, this,
            &Service::updateAllForResponder);
    connect(m_gnss_receiver.get(), &AbstractGnssReceiver::delayChanged, this,
            &Service::updateDelayForResponder);
    connect(m_gnss_receiver.get(), &AbstractGnssReceiver::dispersionChanged, this,
            &Service::updateDispersionForResponder);
    connect(&m_ntp_client_manager, &NtpClientManager::evOffset, this, &Service::onOffset);
    connect(&m_ntp_client_manager, &NtpClientManager::currentServerChanged, this,
            &Service::updateAllForResponder);
    connect(&m_ntp_client_manager, &NtpClientManager::currentServerStratumChanged, this,
            &Service::updateStratumForResponder);
    connect(&m_ntp_client_manager, &NtpClientManager::currentServerDelayChanged, this,
            &Service::updateDelayForResponder);
    connect(&m_ntp_client_manager, &NtpClientManager::currentServerDispersionChanged, this,
            &Service::updateDispersionForResponder);
    // Set on the receiver from these constants only; its delay() and dispersion() are what
    // getDelay and getDispersion pass on while GNSS is in use.
    m_gnss_receiver->setSourceStatisticalDispertion(GNSS_STATISTICAL_DISPERSION);
    m_gnss_receiver->setSourceCableDelay(GNSS_CABLE_DELAY);

    // Taken before the responders are made, so that timerEvent's first comparison starts from the
    // value the responders were given.
    m_last_synchronized = getSynchronized();
    // The two NTP ports get a responder each, filled with the current values at once and following
    // the signals from then on.
    makeNtpResponder(NTP_PRIMARY_PORT);
    makeNtpResponder(NTP_ADDITIONAL_PORT);

    // The old monitor is answered from a cache in a thread of its own; a monitor that connects
    // before the first tick gets this first fill.
    auto* old_zrd = new OldZrdCommunicator;
    // The communicator is moved to its own thread by makeWorkerThread; the queued connections
    // carry the snapshot there and the bind result back.
    old_zrd->setConnectionCaps(m_environment.listener_caps.monitorKeyed,
                               m_environment.listener_caps.monitorWaiting);
    old_zrd->updateCache(ConfigData::fromVariantMap(getConfig()), state());
    QThread* old_zrd_thread = makeWorkerThread(old_zrd, QStringLiteral("oldzrd"));
    connect(old_zrd_thread, &QThread::started, old_zrd, &OldZrdCommunicator::start);
    connect(old_zrd, &OldZrdCommunicator::portBindResult, this, &Service::setPortBindResult,
            Qt::QueuedConnection);
    connect(this, &Service::dataForOldZrd, old_zrd, &OldZrdCommunicator::updateCache,
            Qt::QueuedConnection);
    old_zrd_thread->start(QThread::InheritPriority);

    // Drives timerEvent every 500 ms; a coarse timer may fire a little early or late.
    startTimer(SERVICE_TICK_MS, Qt::CoarseTimer);
}

Service::~Service()
{
    // The responders and the communicator end first, each in its own thread, and the threads
    // are gone when this returns: at shut-down no event loop is left to delete them later.
    for (QThread* thread : qAsConst(m_worker_threads))
        thread->quit();
    for (QThread* thread : qAsConst(m_worker_threads)) {
        // Waiting before delete matters: a QThread deleted while it runs ends the process.
        thread->wait();
        delete thread;
    }
    // The parts go before the service's own members; what they signal on the way out (the
    // receiver's last state change) must not reach a half-destroyed service.
    if (m_gnss_receiver)
        m_gnss_receiver->disconnect(this);
    m_ntp_client_manager.disconnect(this);
}

// Blocking cross-thread call

void Service::blcallInThread(std::function<void()> fn)
{
    // A call from the service's own thread runs at once: a blocking queued call to the caller's
    // own thread would wait for itself forever.
    if (QThread::currentThread() == thread()) {
        fn();
        return;
    }
    // Looked up once. The method invokes itself in the service's thread, where the first branch
    // then runs fn; the caller stays blocked until fn has returned, so fn may capture the caller's
    // locals by reference.
    static const QMetaMethod metaMethod =
        vem_findQtMethod(&Service::staticMetaObject, "blcallInThread");
    static const int function_type = registerFunctionMetaType();
    Q_UNUSED(function_type)
    const bool invoked =
        metaMethod.invoke(this, Qt::BlockingQueuedConnection,
                          QArgument<std::function<void()>>(FUNCTION_TYPE_NAME, fn));
    vem_assert(invoked, __FILE__, __LINE__);
}

// Offsets and the tick

void Service::onOffset(std::chrono::nanoseconds offset, orb::SourceType source)
{
    // The receiver's state chooses the source: NTP offsets are dropped while GNSS is ok, GNSS
    // offsets while it is not, and any other source type passes. Only an offset that is kept
    // counts as a sync for syncAge and last_sync_sec.
    const bool gnss_ok = isGnssStateOk();
    if (source == SourceType::Ntp && gnss_ok)
        return;
    if (source == SourceType::Gps && !gnss_ok)
        return;
    m_time_keeper->setOffset(offset);
    m_last_sync_timepoint = m_environment.steady_now();
}

void Service::timerEvent(QTimerEvent*)
{
    // Each tick: the NMEA sender gets the current solution, a standalone keeper renews its
    // reference timestamp, the stratum is pushed again if the synchronized flag has changed, and
    // the old monitor gets a fresh snapshot.
    updateGnssSender();
    if (isConfiguredAsStandAlone())
        m_time_keeper->updateReferenceTimestamp();
    // The offset may have crossed the limit since the last push of the stratum.
    if (getSynchronized() != m_last_synchronized)
        updateStratumForResponder();

    const StateData snapshot = state();
    emit dataForOldZrd(ConfigData::fromVariantMap(getConfig()), snapshot);
    // For example a sync 70000 ms old gives DisconnectedState; one 1000 ms old with a last offset
    // of -25 ms gives NotSynchronizedState; 1000 ms and 5 ms give SynchronizedState.
    if (snapshot.syncAge() > DISCONNECTED_SYNC_AGE_MS)
        emit serviceStateChanged(DisconnectedState);
    else if (std::llabs(snapshot.lastOffsetMs()) > NOT_SYNCHRONIZED_OFFSET_MS)
        emit serviceStateChanged(NotSynchronizedState);
    else
        emit serviceStateChanged(SynchronizedState);
}

// Time source and advertised values

bool Service::isGnssStateOk() const
{
    // Only the receiver's GnssStateOk counts as GNSS in use.
    return m_gnss_receiver->state() == StateData::GnssStateOk;
}

bool Service::isConfiguredAsStandAlone() const
{
    // Standalone: no GNSS port name and no upstream server; the NTP client manager's current
    // server plays no part.
    return m_gnss_port->portName().isEmpty() && m_ntp_client_manager.serverList().isEmpty();
}

quint8 Service::getStratum() const
{
    // Standalone gives STANDALONE_STRATUM, GNSS in use gives 1, and otherwise one more than the
    // current server's stratum: a server at stratum 2 gives 3, a server at 0 (or none) gives
    // STANDALONE_STRATUM.
    if (isConfiguredAsStandAlone())
        return STANDALONE_STRATUM;
    if (isGnssStateOk())
        return 1;
    const quint8 server_stratum = m_ntp_client_manager.currentServerStratum();
    return server_stratum == 0 ? STANDALONE_STRATUM : quint8(server_stratum + 1);
}

NtpReferenceIdentifier Service::getReferenceId() const
{
    // Left default when standalone, or when GNSS is not in use and no server's peer address is
    // known; with GNSS in use the identifier holds the text "GNSS", otherwise the peer's IPv4
    // address.
    NtpReferenceIdentifier id;
    if (isGnssStateOk()) {
        id.setStringData(QStringLiteral("GNSS"));
    } else if (!isConfiguredAsStandAlone()) {
        const QHostAddress peer = m_ntp_client_manager.currentServerPeerAddress();
        if (!peer.isNull())
            id.setIPv4address(peer.toIPv4Address());
    }
    return id;
}

// Without a GNSS port: always true when there is no server or the current server's stratum is 0,
// otherwise the offset decides. With a GNSS port: the offset decides while GNSS is in use, else a
// server with a stratum and the offset must both be there. For example a GNSS port, GNSS not ok, a
// server at stratum 2 and an offset of 0.6 s give false.
bool Service::getSynchronized() const
{
    // A clock far behind its reference is as unsynchronized as one far ahead.
    const bool offset_ok = absChrono(m_time_keeper->referenceOffset()) <= SYNCHRONIZED_OFFSET_LIMIT;
    if (m_gnss_port->portName().isEmpty()) {
        if (m_ntp_client_manager.serverList().isEmpty() ||
            m_ntp_client_manager.currentServerStratum() == 0)
            return true;
        return offset_ok;
    }
    if (isGnssStateOk())
        return offset_ok;
    // Following an upstream server: the stratum and the reference say where the time comes from.
    return m_ntp_client_manager.currentServerStratum() != 0 && offset_ok;
}

double Service::getDelay() const
{
    // 0 when standalone, the current server's root value while GNSS is not in use, the receiver's
    // own value while it is; getDispersion makes the same choice.
    if (isConfiguredAsStandAlone())
        return 0.0;
    if (!isGnssStateOk())
        return m_ntp_client_manager.currentServerRootDelay();
    return m_gnss_receiver->delay();
}

double Service::getDispersion() const
{
    if (isConfiguredAsStandAlone())
        return 0.0;
    if (!isGnssStateOk())
        return m_ntp_client_manager.currentServerRootDispersion();
    return m_gnss_receiver->dispersion();
}

void Service::updateReferenceIdForResponder()
{
    // Emitted on every call, so responders are refreshed even when nothing changed; server_changed
    // counts only real changes of the identifier.
    const NtpReferenceIdentifier id = getReferenceId();
    emit ntpReferenceIdChanged(id);
    if (id != m_last_server_id) {
        ++m_metrics.server_changed;
        m_last_server_id = id;
    }
}

void Service::updateStratumForResponder()
{
    // Also takes the synchronized flag afresh and stores it, which is the value timerEvent
    // compares against each tick.
    const quint8 stratum = getStratum();
    emit ntpStratumChanged(stratum);
    m_last_synchronized = getSynchronized();
    emit synchronizedChanged(m_last_synchronized);
    if (stratum != m_last_stratum) {
        ++m_metrics.stratum_changed;
        m_last_stratum = qint8(stratum);
    }
}

void Service::updateDelayForResponder()
{
    emit delayChanged(getDelay());
}

void Service::updateDispersionForResponder()
{
    emit dispersionChanged(getDispersion());
}

void Service::updateAllForResponder()
{
    // Every advertised value at once, for changes that may have moved the source: a receiver
    // state, a current server or a configuration change.
    updateReferenceIdForResponder();
    updateStratumForResponder();
    updateDelayForResponder();
    updateDispersionForResponder();
}

void Service::makeNtpResponder(quint16 port)
{
    // The values are set directly while the responder still lives in this thread, before it is
    // moved; from then on only signals reach it.
    auto* responder = new NtpResponder(port);
    responder->setReferenceId(getReferenceId());
    responder->setStratum(getStratum());
    responder->setSynchronized(getSynchronized());
    responder->setRootDelay(getDelay());
    responder->setRootDispersion(getDispersion());
    responder->setReferenceTimePoint(m_time_keeper->referenceTimePoint());

    QThread* thread = makeWorkerThread(responder, QStringLiteral("ntp%1").arg(port));
    connect(thread, &QThread::started, responder, &NtpResponder::start);

    connect(this, &Service::ntpReferenceIdChanged, responder, &NtpResponder::setReferenceId);
    connect(this, &Service::ntpStratumChanged, responder, &NtpResponder::setStratum);
    connect(this, &Service::synchronizedChanged, responder, &NtpResponder::setSynchronized);
    connect(this, &Service::delayChanged, responder, &NtpResponder::setRootDelay);
    connect(this, &Service::dispersionChanged, responder, &NtpResponder::setRootDispersion);

    connect(responder, &NtpResponder::portBindResult, this, &Service::setPortBindResult,
            Qt::QueuedConnection);
    // Queued, as the time keeper's signal reaches a responder living in another thread.
    connect(m_time_keeper.get(), &AbstractTimeKeeper::referenceTimestampChanged, responder,
            &NtpResponder::setReferenceTimePoint, Qt::QueuedConnection);

    thread->start(QThread::InheritPriority);
}

QThread* Service::makeWorkerThread(QObject* worker, const QString& name)
{
    // The thread is parented to the service; the worker must be moved before the thread starts so
    // that its start slot and all its events run there. The list is what the destructor quits,
    // waits for and deletes.
    auto* thread = new QThread(this);
    thread->setObjectName(name);
    worker->moveToThread(thread);
    // The worker goes in its own thread when the thread ends (direct: both are there then).
    connect(thread, &QThread::finished, worker, &QObject::deleteLater);
    m_worker_threads.append(thread);
    return thread;
}

// Called through queued connections, so the map is only ever touched in the service's thread;
// state() reads it with false as default.
void Service::setPortBindResult(quint16 port, bool result)
{
    m_port_bind_result[port] = result;
}

// Serial ports

void Service::makeSerialPorts()
{
    // Framing of both lines; the receiver line has odd parity, the sender line none. Name and rate
    // come later from the settings.
    m_serial_port_receiver->setFlowControl(QSerialPort::NoFlowControl);
    m_serial_port_receiver->setParity(QSerialPort::OddParity);
    m_serial_port_receiver->setDataBits(QSerialPort::Data8);
    m_serial_port_receiver->setStopBits(QSerialPort::OneStop);
    m_serial_port_sender->setFlowControl(QSerialPort::NoFlowControl);
    m_serial_port_sender->setParity(QSerialPort::NoParity);
    m_serial_port_sender->setDataBits(QSerialPort::Data8);
    m_serial_port_sender->setStopBits(QSerialPort::OneStop);
    // The receiver's 1PPS listener follows this signal: active once its port is opened, inactive
    // before it closes or when its device is lost.
    connect(this, &Service::setPpsListenerActive, m_gnss_receiver.get(),
            &AbstractGnssReceiver::setPpsListenerActive);

    ManagedSerialPort::Role receiver;
    receiver.retry = ManagedSerialPort::Retry::Always;
    receiver.opened_text = "GNSS receiver's serial port ";
    receiver.closed_text = "GNSS receiver's serial port ";
    receiver.open_failed_text = tr("Unable to open serial port %1. Cause: %2");
    receiver.lost_text = tr("The device of the GNSS receiver's serial port %1 has gone away. The "
                            "port is closed and will be opened again when the device is back.");
    receiver.taken_text = tr("The GNSS receiver's serial port %1 has become the controlling "
                             "terminal of a session. The port is closed and will not be opened "
                             "while a session holds it.");
    // The receiver starts only once its port is open, and its 1PPS listener is switched on after
    // it.
    receiver.opened = [this] {
        m_gnss_receiver->start();
        emit setPpsListenerActive(true);
    };
    // The receiver reports the open error, so the service falls back to NTP.
    receiver.open_failed = [this] { m_gnss_receiver->start(); };
    // The listener is switched off before the receiver stops, the reverse of the opening order.
    receiver.closing = [this] {
        emit setPpsListenerActive(false);
        m_gnss_receiver->stop();
    };
    // On loss only the listener is switched off; the receiver is not stopped here.
    receiver.lost = [this] { emit setPpsListenerActive(false); };
    // Both managed ports take a reference to this one watch, so it must be made first.
    m_terminal_watch = std::make_unique<ControllingTerminalWatch>();
    m_gnss_port =
        std::make_unique<ManagedSerialPort>(*m_serial_port_receiver, receiver, *m_terminal_watch);

    ManagedSerialPort::Role sender;
    sender.retry = ManagedSerialPort::Retry::AfterLoss;
    sender.opened_text = "GNSS sender's serial port ";
    sender.open_failed_text = tr("gnss sender: Unable to open serial port %1. Cause: %2");
    sender.lost_text = tr("gnss sender: The device of serial port %1 has gone away. The port is "
                          "closed and will be opened again when the device is back.");
    sender.taken_text = tr("gnss sender: Serial port %1 has become the controlling terminal of a "
                           "session. The port is closed and will not be opened while a session "
                           "holds it.");
    sender.opened = [this] { m_gnss_sender->start(); };
    sender.closing = [this] { m_gnss_sender->stop(); };
    // A lost sender device stops the sender just as a close does.
    sender.lost = sender.closing;
    m_sender_port =
        std::make_unique<ManagedSerialPort>(*m_serial_port_sender, sender, *m_terminal_watch);
}

// These four only pass on to the managed ports; closeAndWhen runs `then` once the port is closed.
void Service::defferedOpenGnssSerialPort()
{
    m_gnss_port->open();
}

void Service::defferedOpenSenderGnssSerialPort()
{
    m_sender_port->open();
}

void Service::defferedCloseGnssSerialPortAndWhen(std::function<void()> then)
{
    m_gnss_port->closeAndWhen(std::move(then));
}

void Service::defferedCloseSenderGnssSerialPortAndWhen(std::function<void()> then)
{
    m_sender_port->closeAndWhen(std::move(then));
}

// Configuration

void Service::readAndApplyConfig()
{
    // The file is read once here and kept in m_settings_file; an error in reading it is kept in
    // m_settings_unreadable, which blocks every later write.
    const QStringList arguments = m_environment.arguments();
    m_settings_file.emplace(SettingsFile::defaultPath());
    const SettingsFile& settings = *m_settings_file;
    m_settings_path = settings.path();
    m_settings_unreadable = settings.error();

    // Single-shot with the rate limiter's window as interval: setConfig starts it when a change
    // line was left out of the log, and owedConfigLine writes one summary at its end.
    m_config_line_timer = new QTimer(this);
    m_config_line_timer->setSingleShot(true);
    m_config_line_timer->setInterval(
        std::chrono::duration_cast<std::chrono::milliseconds>(LogRateLimiter::WINDOW));
    connect(m_config_line_timer, &QTimer::timeout, this, &Service::owedConfigLine);

    qInfo().noquote() << tr("The service (version %1) has successfuly started.")
                             .arg(QCoreApplication::applicationVersion());
    qInfo().noquote() << tr("Input arguments: %1").arg(arguments.join(' '));
    qInfo().noquote() << tr("Own network IPv4 addresses: %1").arg(ownIPv4Addresses().join(' '));

    if (settings.isUnreadable())
        qCritical().noquote() << tr("Unable to read the settings file %1: %2. The service runs "
                                    "on the defaults, does not overwrite the file and saves no "
                                    "configuration change.")
                                     .arg(m_settings_path, settings.error());

    // A misspelt key would otherwise be taken silently for a missing one.
    static const QSet<QString> SAVED_KEYS{SETTINGS_KEY_DEBUG_LOGGING,
                                          SETTINGS_KEY_ADJTIMEX_TUNING,
                                          SETTINGS_KEY_STEP_MS,
                                          SETTINGS_KEY_OFFSET_LIMIT_MS,
                                          SETTINGS_KEY_GNSS_PORT_NAME,
                                          SETTINGS_KEY_GNSS_PORT_BAUD_RATE,
                                          SETTINGS_KEY_GNSS_PORT_PPS_PINOUT,
                                          SETTINGS_KEY_GNSS_SENDER_PORT_NAME,
                                          SETTINGS_KEY_GNSS_SENDER_PORT_BAUD_RATE,
                                          SETTINGS_KEY_SERVER_LIST};
    static const QSet<QString> READ_ONLY_KEYS{SETTINGS_KEY_INHIBIT_ORIGIN_TIMESTAMP_MISMATCH_LOG,
                                              SETTINGS_KEY_EVEN_WITHOUT_ONE_PPS,
                                              SETTINGS_KEY_REQUEST_ALL_DATA_TO_STATE_OK};
    // Whatever the service does not write itself stays in the file as it was written.
    QStringList unknown_keys;
    // Unknown keys are those the file holds that are neither saved nor read-only, plus whatever
    // otherKeys() reports; they are named in one warning and left in the file.
    const QVariantMap stored_values = settings.values();
    for (auto it = stored_values.cbegin(); it != stored_values.cend(); ++it)
        if (!SAVED_KEYS.contains(it.key()) && !READ_ONLY_KEYS.contains(it.key()))
            unknown_keys << it.key();
    unknown_keys << settings.otherKeys();
    if (!unknown_keys.isEmpty())
        qWarning().noquote() << tr("The settings file %1 holds keys that the service does not "
                                   "know; they are ignored: %2")
                                    .arg(m_settings_path, logExcerpt(unknown_keys.join(", ")));
    // At most eight such lines are named one by one; for example eleven give eight warnings and
    // then one line telling of 3 more and the number of the last.
    const QList<SettingsFile::Line> not_understood = settings.linesNotUnderstood();
    for (int i = 0; i < not_understood.size() && i < MAX_SETTINGS_LINE_WARNINGS; ++i)
        qWarning().noquote() << tr("The settings file %1 holds at line %2 what is no section, "
                                   "comment or setting it can read; the line is ignored and kept "
                                   "as it stands: '%3'")
                                    .arg(m_settings_path)
                                    .arg(not_understood.at(i).number)
                                    .arg(settingsLineExcerpt(not_understood.at(i).text));
    if (not_understood.size() > MAX_SETTINGS_LINE_WARNINGS)
        qWarning().noquote() << tr("The settings file %1 holds %2 more lines it cannot read, the "
                                   "last at line %3; they are ignored and kept as they stand.")
                                    .arg(m_settings_path)
                                    .arg(not_understood.size() - MAX_SETTINGS_LINE_WARNINGS)
                                    .arg(not_understood.last().number);
    const QMap<QString, QList<int>> duplicates = settings.duplicates();
    int duplicates_named = 0;
    for (auto it = duplicates.cbegin();
         it != duplicates.cend() && duplicates_named < MAX_SETTINGS_LINE_WARNINGS;
         ++it, ++duplicates_named) {
        // The first few lines: a key given thousands of times must not make a line as long.
        QStringList lines;
        for (int i = 0; i < it.value().size() && i < MAX_DUPLICATE_LINES; ++i)
            lines << QString::number(it.value().at(i));
        if (it.value().size() > MAX_DUPLICATE_LINES)
            lines << QStringLiteral("...");
        qWarning().noquote() << tr("The settings file holds '%1' %2 times (lines %3); the last "
                                   "one is used.")
                                    .arg(settingsLineExcerpt(it.key().toUtf8()))
                                    .arg(it.value().size())
                                    .arg(lines.join(", "));
    }
    if (duplicates.size() > duplicates_named)
        qWarning().noquote() << tr("The settings file holds %1 more keys more than once; the last "
                                   "of each is used.")
                                    .arg(duplicates.size() - duplicates_named);

    // Debug logging: the command line wins, and the entry point has applied it already.
    if (arguments.contains(DEBUG_SWITCH)) {
        // --debug wins over --no-debug, both over the file; with a switch nothing is set here,
        // only reported.
        reportSetting(QStringLiteral("%1: 'enabled' (forced by --debug input argument)")
                          .arg(config::DEBUG_LOGGING));
    } else if (arguments.contains(NO_DEBUG_SWITCH)) {
        reportSetting(QStringLiteral("%1: 'disabled' (forced by --no-debug input argument)")
                          .arg(config::DEBUG_LOGGING));
    } else if (!settings.contains(SETTINGS_KEY_DEBUG_LOGGING)) {
        // Without the key, or with a value storedFlag cannot read, debug logging is set off.
        setDebugLoggingEnabled(false);
        reportSetting(
            QStringLiteral(
                "%1: 'disabled' (default value, config file does not contains '%2' parameter)")
                .arg(config::DEBUG_LOGGING, SETTINGS_KEY_DEBUG_LOGGING));
    } else if (const QVariant stored = settings.value(SETTINGS_KEY_DEBUG_LOGGING);
               const std::optional<bool> enabled = storedFlag(stored)) {
        setDebugLoggingEnabled(*enabled);
        reportSetting(QStringLiteral("%1: '%2' (loaded from config file as '%3' )")
                          .arg(config::DEBUG_LOGGING, flag(*enabled), SETTINGS_KEY_DEBUG_LOGGING));
    } else {
        setDebugLoggingEnabled(false);
        warnAboutStoredValue(settings, SETTINGS_KEY_DEBUG_LOGGING, NOT_A_FLAG, flag(false));
        reportSetting(QStringLiteral("%1: 'disabled' (default value, config file contains invalid "
                                     "value '%2' for parameter '%3')")
                          .arg(config::DEBUG_LOGGING, logExcerpt(storedText(stored)),
                               SETTINGS_KEY_DEBUG_LOGGING));
    }

    // The flags without a key of their own in the configuration map report under their
    // settings key.
    const auto readFlag = [&](const char* key, const QString& name, bool default_value) {
        // Each case reports one line and returns the value used: the default when the key is
        // missing or unreadable, the stored flag otherwise.
        if (!settings.contains(key)) {
            reportSetting(QStringLiteral("%1: '%2'. (default value, config file does not contains "
                                         "'%3' parameter)")
                              .arg(name, flag(default_value), key));
            return default_value;
        }
        const QVariant stored = settings.value(key);
        const std::optional<bool> value = storedFlag(stored);
        if (!value) {
            warnAboutStoredValue(settings, key, NOT_A_FLAG, flag(default_value));
            reportSetting(QStringLiteral("%1: '%2'. (default value, config file contains invalid "
                                         "value '%3' for parameter '%4')")
                              .arg(name, flag(default_value), logExcerpt(storedText(stored)), key));
            return default_value;
        }
        reportSetting(QStringLiteral("%1: '%2'. (loaded from config file as '%3': '%4')")
                          .arg(name, flag(*value), key, logExcerpt(storedText(stored))));
        return *value;
    };
    // Adjtimex tuning defaults to on, the two inhibiting flags to off.
    m_time_keeper->setAdjtimexTuningEnabled(
        readFlag(SETTINGS_KEY_ADJTIMEX_TUNING, config::ADJTIMEX_TUNING, true));
    m_ntp_client_manager.setInhibitOriginTimestampMismatchLog(
        readFlag(SETTINGS_KEY_INHIBIT_ORIGIN_TIMESTAMP_MISMATCH_LOG,
                 SETTINGS_KEY_INHIBIT_ORIGIN_TIMESTAMP_MISMATCH_LOG, false));
    m_gnss_receiver->setSynchronizationEvenWithoutOnePPS(
        readFlag(SETTINGS_KEY_EVEN_WITHOUT_ONE_PPS, SETTINGS_KEY_EVEN_WITHOUT_ONE_PPS, false));
    // This flag's default is whatever the receiver holds already, so a missing or unreadable entry
    // leaves it unchanged.
    m_gnss_receiver->setRequestAllDataToStateOk(readFlag(
        SETTINGS_KEY_REQUEST_ALL_DATA_TO_STATE_OK, SETTINGS_KEY_REQUEST_ALL_DATA_TO_STATE_OK,
        m_gnss_receiver->requestAllDataToStateOk()));

    // A stored number that is no whole number or lies beyond its bound falls back to the
    // default: a text read as 0 would make the correction step unbounded.
    const auto readMilliseconds = [&](const char* key, const char* map_key, quint32 bound,
                                      quint32 default_value) {
        // The stored text is read as an unsigned integer: "25" gives 25, while "-5", "25ms" or an
        // offset limit of "700000" (above 600000) give the default and a warning.
        if (!settings.contains(key)) {
            reportSetting(QStringLiteral("%1: '%2' ms. (default value, config file does not "
                                         "contains '%3' parameter)")
                              .arg(map_key)
                              .arg(default_value)
                              .arg(key));
            return default_value;
        }
        const QString stored = logExcerpt(storedText(settings.value(key)));
        bool ok = false;
        const quint32 value = stored.toUInt(&ok);
        if (!ok || value > bound) {
            warnAboutStoredValue(settings, key,
                                 tr("not a whole number of milliseconds from 0 to %1").arg(bound),
                                 QString::number(default_value));
            reportSetting(QStringLiteral("%1: '%2' ms. (default value, config file contains "
                                         "invalid value '%3' for parameter '%4')")
                              .arg(map_key)
                              .arg(default_value)
                              .arg(stored, key));
            return default_value;
        }
        reportSetting(QStringLiteral("%1: '%2' ms. (loaded from config file as '%3': '%4' ms.)")
                          .arg(map_key)
                          .arg(value)
                          .arg(key, stored));
        return value;
    };
    // The correction step is bounded by ConfigData::MAX_CORRECTION_STEP_MS, the offset limit by
    // MAX_OFFSET_LIMIT_MS; setConfig applies the same bounds.
    m_time_keeper->setCorrectionStep(std::chrono::milliseconds(
        readMilliseconds(SETTINGS_KEY_STEP_MS, config::CORRECTION_STEP_MS,
                         ConfigData::MAX_CORRECTION_STEP_MS, DEFAULT_STEP_MS)));
    m_time_keeper->setOffsetLimit(std::chrono::milliseconds(
        readMilliseconds(SETTINGS_KEY_OFFSET_LIMIT_MS, config::OFFSET_LIMIT_MS, MAX_OFFSET_LIMIT_MS,
                         DEFAULT_OFFSET_LIMIT_MS)));

    // A missing key leaves the port's name as it was; a stored value that is not one text is
    // warned about and gives an empty name.
    const auto readPortName = [&](ManagedSerialPort& port, const char* key, const char* map_key) {
        if (!settings.contains(key)) {
            reportSetting(QStringLiteral("%1: <undefined> (config file does not contains '%2' "
                                         "parameter)")
                              .arg(map_key, key));
            return;
        }
        // A list (a comma outside quotes) or no value is no port name: said, not emptied.
        const QVariant stored = settings.value(key);
        if (stored.userType() != QMetaType::QString)
            warnAboutStoredValue(settings, key, tr("no single port name"), QString());
        port.setPortName(stored.userType() == QMetaType::QString ? stored.toString() : QString());
        reportSetting(QStringLiteral("%1: '%2' (loaded from config file as '%3' )")
                          .arg(map_key, logExcerpt(port.portName()), key));
    };
    // The stored value is read with toInt: "9600" gives 9600 and is taken; "abc" gives 0, is no
    // standard rate and falls back to 115200.
    const auto readBaudRate = [&](ManagedSerialPort& port, const char* key, const char* map_key) {
        qint32 rate = DEFAULT_BAUD_RATE;
        if (!settings.contains(key)) {
            reportSetting(QStringLiteral("%1: %2 baud (default value, config file does not "
                                         "contains '%3' parameter)")
                              .arg(map_key)
                              .arg(rate)
                              .arg(key));
        } else if (const QVariant stored = settings.value(key); checkBaudRate(stored.toInt())) {
            rate = stored.toInt();
            reportSetting(QStringLiteral("%1: %2 baud (loaded from config file as '%3' )")
                              .arg(map_key)
                              .arg(rate)
                              .arg(key));
        } else {
            warnAboutStoredValue(settings, key, tr("not a standard baud rate"),
                                 QString::number(rate));
            reportSetting(QStringLiteral("%1: %2 baud (default value, config file contains "
                                         "invalid value '%3' (raw: '%4') for parameter '%5')")
                              .arg(map_key)
                              .arg(rate)
                              .arg(stored.toInt())
                              .arg(logExcerpt(storedText(stored)), key));
        }
        port.setBaudRate(rate);
    };

    readPortName(*m_gnss_port, SETTINGS_KEY_GNSS_PORT_NAME, config::GNSS_SERIAL_PORT_NAME);
    readBaudRate(*m_gnss_port, SETTINGS_KEY_GNSS_PORT_BAUD_RATE,
                 config::GNSS_SERIAL_PORT_BAUD_RATE);
    // Opened only after both name and rate are set, so it opens with both.
    defferedOpenGnssSerialPort();

    // Only 8 and 9 are taken from the file; anything else gives the default of 9 and a warning.
    // The choice reaches the receiver through its setPpsPinout signal.
    int pinout = DEFAULT_PPS_PINOUT;
    if (!settings.contains(SETTINGS_KEY_GNSS_PORT_PPS_PINOUT)) {
        reportSetting(QStringLiteral("%1: %2 pps pinout (default value, config file does not "
                                     "contains '%3' parameter)")
                          .arg(config::GNSS_SERIAL_PORT_PPS_PINOUT)
                          .arg(pinout)
                          .arg(SETTINGS_KEY_GNSS_PORT_PPS_PINOUT));
    } else if (const QVariant stored = settings.value(SETTINGS_KEY_GNSS_PORT_PPS_PINOUT);
               stored.toInt() == 8 || stored.toInt() == 9) {
        pinout = stored.toInt();
        reportSetting(QStringLiteral("%1: %2 pps pinout (loaded from config file as '%3' )")
                          .arg(config::GNSS_SERIAL_PORT_PPS_PINOUT)
                          .arg(pinout)
                          .arg(SETTINGS_KEY_GNSS_PORT_PPS_PINOUT));
    } else {
        warnAboutStoredValue(settings, SETTINGS_KEY_GNSS_PORT_PPS_PINOUT, tr("neither 8 nor 9"),
                             QString::number(pinout));
        reportSetting(QStringLiteral("%1: %2 pps pinout (default value, config file contains "
                                     "invalid value '%3' (raw: '%4') for parameter '%5')")
                          .arg(config::GNSS_SERIAL_PORT_PPS_PINOUT)
                          .arg(pinout)
                          .arg(stored.toInt())
                          .arg(logExcerpt(storedText(stored)), SETTINGS_KEY_GNSS_PORT_PPS_PINOUT));
    }
    emit m_gnss_receiver->setPpsPinout(pinout);

    readPortName(*m_sender_port, SETTINGS_KEY_GNSS_SENDER_PORT_NAME,
                 config::GNSS_SENDER_SERIAL_PORT_NAME);
    readBaudRate(*m_sender_port, SETTINGS_KEY_GNSS_SENDER_PORT_BAUD_RATE,
                 config::GNSS_SENDER_SERIAL_PORT_BAUD_RATE);
    // The sender port is opened after the receiver's pinout is set, with the name and rate just
    // read.
    defferedOpenSenderGnssSerialPort();

    if (settings.contains(SETTINGS_KEY_SERVER_LIST)) {
        // Written by hand, the servers may be separated by commas, blanks or both.
        const QStringList stored = settings.value(SETTINGS_KEY_SERVER_LIST).toStringList();
        static const QRegularExpression SEPARATORS(QStringLiteral("[\\s,]+"));
        NetAddressDataList servers;
        // Repeats are dropped by their text, in a set rather than by searching the list, keeping
        // the first in file order.
        QSet<QString> listed; // each address's text: a file may list thousands
        QStringList refused;
        QStringList own;
        const QList<QHostAddress> host_addresses = QNetworkInterface::allAddresses();
        for (const QString& text : stored) {
            const QStringList entries = text.split(SEPARATORS, Qt::SkipEmptyParts);
            for (const QString& entry : entries) {
                const NetAddressData address =
                    NetAddressData::fromString(entry, NetAddressData::NTP_DEFAULT_PORT);
                // Invalid entries and this host's own service are dropped with a warning each; the
                // others keep their order in the file.
                if (!address.isValid())
                    refused << QStringLiteral("'%1'").arg(entry);
                else if (NtpClientManager::isOwnService(address, host_addresses))
                    own << address.toString();
                else if (!listed.contains(address.toString())) {
                    listed.insert(address.toString());
                    servers.append(address);
                }
            }
        }
        if (!refused.isEmpty())
            qWarning().noquote() << tr("The settings file lists servers that are no addresses; "
                                       "they are ignored: %1")
                                        .arg(logExcerpt(refused.join(", ")));
        if (!own.isEmpty())
            qWarning().noquote() << tr("The settings file lists this host's own NTP service as a "
                                       "server; it is not followed: %1")
                                        .arg(logExcerpt(own.join(", ")));
        // A file written by hand, or by a version without the bound, may list more.
        if (servers.size() > MAX_NTP_SERVERS) {
            qWarning().noquote() << tr("The settings file lists %1 NTP servers; only the first %2 "
                                       "are used.")
                                        .arg(servers.size())
                                        .arg(MAX_NTP_SERVERS);
            // The first sixteen distinct addresses in the order of the file are kept.
            servers = servers.mid(0, MAX_NTP_SERVERS);
        }
        m_ntp_client_manager.setServerList(servers);
        reportSetting(
            QStringLiteral("%1: '%2' (loaded from config file as '%3' )")
                .arg(config::NTP_SERVERS, logExcerpt(stored.join(',')), SETTINGS_KEY_SERVER_LIST));
    } else {
        // Without the key the NTP client manager keeps the list it already has, and that list is
        // reported.
        reportSetting(QStringLiteral("%1: '%2' (default value, config file does not contains '%3' "
                                     "parameter)")
                          .arg(config::NTP_SERVERS,
                               addressListText(m_ntp_client_manager.serverList()),
                               SETTINGS_KEY_SERVER_LIST));
    }

    // So that after the first start the file holds every saved key, the defaults included.
    QTimer::singleShot(FIRST_SAVE_DELAY_MS, this, [this] { saveConfig(); });

    qInfo().noquote() << "env: " + envInfoString();
}

bool Service::saveConfig()
{
    // Saves the configuration now in force, as getConfig reads it.
    return saveConfig(getConfig());
}

bool Service::saveConfig(const QVariantMap& config)
{
    // The file holds it already: a request that changed nothing writes nothing.
    if (config == m_saved_config)
        return true;
    return writeSettingsFile(config);
}

bool Service::writeSettingsFile(const QVariantMap& map)
{
    // A file that could not be read at start is never overwritten: every save fails and says so.
    if (!m_settings_unreadable.isEmpty()) {
        qCritical().noquote() << tr("Unable to write the settings file %1: it could not be read "
                                    "at start (%2) and is not overwritten; the configuration has "
                                    "not been saved.")
                                     .arg(m_settings_path, m_settings_unreadable);
        return false;
    }
    // A save before the start-up read (none so far) reads the file for what it keeps.
    if (!m_settings_file) {
        m_settings_file.emplace(SettingsFile::defaultPath());
        m_settings_path = m_settings_file->path();
        m_settings_unreadable = m_settings_file->error();
        if (!m_settings_unreadable.isEmpty())
            return writeSettingsFile(map);
    }
    // Saved keys in a fixed order; a map key missing from `map` gives an invalid variant. textWith
    // puts the values into the file's own text, which keeps every other line as it stands.
    QList<QPair<QString, QVariant>> values;
    const auto put = [&](const char* key, const char* map_key) {
        values.append({QString::fromLatin1(key), map.value(map_key)});
    };
    put(SETTINGS_KEY_GNSS_PORT_NAME, config::GNSS_SERIAL_PORT_NAME);
    put(SETTINGS_KEY_GNSS_PORT_BAUD_RATE, config::GNSS_SERIAL_PORT_BAUD_RATE);
    put(SETTINGS_KEY_GNSS_PORT_PPS_PINOUT, config::GNSS_SERIAL_PORT_PPS_PINOUT);
    put(SETTINGS_KEY_GNSS_SENDER_PORT_NAME, config::GNSS_SENDER_SERIAL_PORT_NAME);
    put(SETTINGS_KEY_GNSS_SENDER_PORT_BAUD_RATE, config::GNSS_SENDER_SERIAL_PORT_BAUD_RATE);
    put(SETTINGS_KEY_OFFSET_LIMIT_MS, config::OFFSET_LIMIT_MS);
    put(SETTINGS_KEY_STEP_MS, config::CORRECTION_STEP_MS);
    // No servers is an empty text, which reads back as none.
    put(SETTINGS_KEY_SERVER_LIST, config::NTP_SERVERS);
    put(SETTINGS_KEY_DEBUG_LOGGING, config::DEBUG_LOGGING);
    put(SETTINGS_KEY_ADJTIMEX_TUNING, config::ADJTIMEX_TUNING);
    QString error;
    if (!SettingsFile::write(m_settings_path, m_settings_file->textWith(values), &error)) {
        qCritical().noquote() << tr("Unable to write the settings file %1 (%2); the configuration "
                                    "has not been saved.")
                                     .arg(m_settings_path, error);
        return false;
    }
    // Remembered only once the file holds it; saveConfig compares against this.
    m_saved_config = map;
    return true;
}

QVariantMap Service::getConfig() const
{
    // Read from the parts in force at this moment, not from the file; durations are divided into
    // whole milliseconds, so any fraction is cut.
    QStringList servers;
    const NetAddressDataList list = m_ntp_client_manager.serverList();
    for (const NetAddressData& address : list)
        servers.append(address.toString());

    QVariantMap map;
    map.insert(config::CORRECTION_STEP_MS,
               int(m_time_keeper->correctionStep() / std::chrono::milliseconds(1)));
    map.insert(config::OFFSET_LIMIT_MS,
               int(m_time_keeper->offsetLimit() / std::chrono::milliseconds(1)));
    map.insert(config::GNSS_SERIAL_PORT_NAME, m_gnss_port->portName());
    map.insert(config::GNSS_SERIAL_PORT_BAUD_RATE, m_gnss_port->baudRate());
    map.insert(config::GNSS_SENDER_SERIAL_PORT_NAME, m_sender_port->portName());
    map.insert(config::GNSS_SENDER_SERIAL_PORT_BAUD_RATE, m_sender_port->baudRate());
    map.insert(config::GNSS_SERIAL_PORT_PPS_PINOUT, m_gnss_receiver->getPpsPinout());
    map.insert(config::NTP_SERVERS, servers);
    map.insert(config::DEBUG_LOGGING, isDebugLoggingEnabled());
    map.insert(config::ADJTIMEX_TUNING, m_time_keeper->isAdjtimexTuningEnabled());
    return map;
}

// Validates every known key into `changes` and `invalid`, writes the configuration the changes
// would give, and puts the changes in force only if the write succeeded. Returns false when any
// value was refused, even if the others were made; `saved` says whether the file holds the result.
bool Service::setConfig(const QVariantMap& map, const QString& origin, bool* saved)
{
    QList<Change> changes;
    QStringList invalid;
    const auto refuse = [&](const char* key) {
        invalid << QStringLiteral("%1 '%2'").arg(key, logExcerpt(map.value(key).toString()));
    };

    // A key that is absent does nothing; a value that is not a whole number from 0 to the bound is
    // named as invalid; the current value gives no change. For example 30 with the step at 25 ms
    // gives the line "... 25->30 ms.", while 30.5, "30" or -1 are refused.
    const auto setMilliseconds = [&](const char* key, qint64 bound, nanoseconds current,
                                     const std::function<void(nanoseconds)>& set) {
        if (!map.contains(key))
            return;
        const std::optional<qint64> value = wholeNumber(map.value(key));
        if (!value || *value < 0 || *value > bound) {
            invalid
                << QStringLiteral("%1 '%2' ms.").arg(key, logExcerpt(map.value(key).toString()));
            return;
        }
        const qint64 old = current / std::chrono::milliseconds(1);
        if (*value == old)
            return;
        changes.append({QStringLiteral("%1 %2->%3 ms.").arg(key).arg(old).arg(*value), key,
                        int(*value), [set, value] { set(std::chrono::milliseconds(*value)); }});
    };
    setMilliseconds(config::CORRECTION_STEP_MS, ConfigData::MAX_CORRECTION_STEP_MS,
                    m_time_keeper->correctionStep(),
                    [this](nanoseconds v) { m_time_keeper->setCorrectionStep(v); });
    setMilliseconds(config::OFFSET_LIMIT_MS, MAX_OFFSET_LIMIT_MS, m_time_keeper->offsetLimit(),
                    [this](nanoseconds v) { m_time_keeper->setOffsetLimit(v); });

    setSerialPortConfig(map, &changes, &invalid);

    // The list is taken whole: serverList returns it sorted and without repeats, and it is
    // compared with the manager's list in force, so the same servers in another order or with
    // repeats make no change.
    if (map.contains(config::NTP_SERVERS)) {
        QString refusal;
        const std::optional<NetAddressDataList> servers =
            serverList(map.value(config::NTP_SERVERS), &refusal);
        const NetAddressDataList current = m_ntp_client_manager.serverList();
        if (!servers) {
            invalid << QStringLiteral("%1 '%2'").arg(config::NTP_SERVERS, logExcerpt(refusal));
        } else if (*servers != current) {
            QStringList texts;
            for (const NetAddressData& address : *servers)
                texts.append(address.toString());
            changes.append({QStringLiteral("%1 '%2'->'%3'")
                                .arg(config::NTP_SERVERS, logExcerpt(addressListText(current)),
                                     logExcerpt(addressListText(*servers))),
                            config::NTP_SERVERS, texts,
                            [this, servers] { m_ntp_client_manager.setServerList(*servers); }});
        }
    }

    // Only a real bool is taken: a text "true" or the number 1 is refused.
    const auto setFlag = [&](const char* key, bool current, const std::function<void(bool)>& set) {
        if (!map.contains(key))
            return;
        const QVariant value = map.value(key);
        if (value.userType() != QMetaType::Bool) {
            refuse(key);
            return;
        }
        if (value.toBool() == current)
            return;
        changes.append(
            {QStringLiteral("%1 '%2'->'%3'").arg(key, flag(current), flag(value.toBool())), key,
             value.toBool(), [set, value] { set(value.toBool()); }});
    };
    setFlag(config::DEBUG_LOGGING, isDebugLoggingEnabled(), &setDebugLoggingEnabled);
    setFlag(config::ADJTIMEX_TUNING, m_time_keeper->isAdjtimexTuningEnabled(),
            [this](bool enabled) { m_time_keeper->setAdjtimexTuningEnabled(enabled); });

    // Who asked, in the first line of each message.
    const QString by = origin.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(origin);
    QStringList changed;
    for (const Change& change : qAsConst(changes))
        changed << change.line;
    // A change that the next start would not have is not made: what runs is what the file holds.
    QVariantMap next = getConfig();
    for (const Change& change : qAsConst(changes))
        next.insert(change.key, change.value);
    // saveConfig writes nothing when `next` equals what the file holds, and then reports success;
    // with no changes but a file behind (after an earlier failed write), it writes anyway.
    const bool written = saveConfig(next);
    if (saved != nullptr)
        *saved = written;
    if (!written && !changes.isEmpty()) {
        qWarning().noquote() << tr("The following configration's parameters have not been "
                                   "changed%1, as the settings file could not be written:\n\t%2")
                                    .arg(by, changed.join("\n\t"));
        // A failed write cancels every change of the request; the invalid ones are still reported
        // below.
        changes.clear();
        changed.clear();
    }
    // Changes are applied in the order they were gathered: milliseconds, the receiver's port, the
    // 1PPS pinout, the sender's port, the servers, then the flags.
    for (const Change& change : qAsConst(changes))
        change.apply();

    if (!changed.isEmpty())
        updateAllForResponder();

    if (!changed.isEmpty() && !invalid.isEmpty()) {
        qWarning().noquote() << tr("The following configration's parameters have been changed%1:"
                                   "\n\t%2.\nThe following parameters of the new configuration "
                                   "are invalid:\n\t%3.")
                                    .arg(by, changed.join("\n\t"), invalid.join("\n\t"));
    } else if (!changed.isEmpty()) {
        qInfo().noquote()
            << tr("The following configration's parameters have been changed%1:\n\t").arg(by) +
                   changed.join("\n\t");
    } else if (!invalid.isEmpty()) {
        qWarning().noquote()
            << tr("The following parameters of the new configuration are invalid%1:\n\t%2.")
                   .arg(by, invalid.join("\n\t"));
    }
    // The log must show what the configuration became, also when it cut the line of a change,
    // and who changed it.
    if (!changed.isEmpty() && lastMessageWasLeftOut()) {
        const QString who = origin.isEmpty() ? tr("the service") : origin;
        if (m_left_out_changes.contains(who) || m_left_out_changes.size() < MAX_LEFT_OUT_ORIGINS)
            ++m_left_out_changes[who];
        else
            ++m_left_out_changes_elsewhere;
        if (!m_config_line_timer->isActive())
            m_config_line_timer->start();
    }
    return invalid.isEmpty();
}

// Writes the owed summary, for example "2 by HTTP API from …, 1 by the service", and then the
// whole configuration in force; the counts are cleared so that the next window starts from
// nothing.
void Service::owedConfigLine()
{
    QStringList origins;
    for (auto it = m_left_out_changes.cbegin(); it != m_left_out_changes.cend(); ++it)
        origins << tr("%1 by %2").arg(it.value()).arg(logExcerpt(it.key()));
    if (m_left_out_changes_elsewhere > 0)
        origins << tr("%1 by other origins").arg(m_left_out_changes_elsewhere);
    m_left_out_changes.clear();
    m_left_out_changes_elsewhere = 0;
    // Each value excerpted: a server list alone may fill kilobytes.
    QStringList members;
    // Each member is written as "key":value in its JSON form, as jsonText gives it.
    const QVariantMap config = getConfig();
    for (auto it = config.cbegin(); it != config.cend(); ++it)
        members << QStringLiteral("\"%1\":%2").arg(it.key(), logExcerpt(jsonText(it.value())));
    qInfo().noquote() << tr("Configuration changes were left out of the log (%1); the "
                            "configuration now in force: {%2}")
                             .arg(origins.join(", "), members.join(','));
}

void Service::setSerialPortConfig(const QVariantMap& map, QList<Change>* changes,
                                  QStringList* invalid)
{
    // A refused value is named with its text; a variant that is not a text may show an empty one.
    const auto refuse = [&](const char* key) {
        *invalid << QStringLiteral("%1 '%2'").arg(key, logExcerpt(map.value(key).toString()));
    };
    // The serial-port module shortens "/dev/ttyS0" to "ttyS0": both name the same port.
    const auto samePort = [](const QString& a, const QString& b) {
        // An empty name matches only another empty name; two non-empty names match when
        // serialPortLocation gives the same location for both.
        if (a.isEmpty() || b.isEmpty())
            return a.isEmpty() && b.isEmpty();
        return serialPortLocation(a) == serialPortLocation(b);
    };

    // A new name or rate is in force at once; the port is closed a little later and opened with
    // whatever is in force by then, so that the latest of several quick changes wins.
    const auto setPort = [&](ManagedSerialPort& port, const char* name_key, const char* rate_key) {
        if (map.contains(name_key)) {
            const QVariant value = map.value(name_key);
            const QString name = value.toString();
            if (value.userType() != QMetaType::QString) {
                refuse(name_key);
            } else if (samePort(name, port.portName())) {
                // Nothing to do, however the port is named.
            } else if (!name.isEmpty() && !mayOpenAsSerialPort(name, m_terminal_watch->recent())) {
                // Only a receiver's line is ever opened: anything else would be reprogrammed
                // and written. A session younger than the latest look at /proc (or one taken
                // while no pseudo-terminal was watched) is found by the look the open waits for.
                refuse(name_key);
            } else {
                // The change carries shownName(name) as its value for the configuration to be
                // saved; the lambda holds a reference to the managed port, which lives as long as
                // the service.
                changes->append({QStringLiteral("%1 '%2'->'%3'")
                                     .arg(name_key, logExcerpt(port.portName()), logExcerpt(name)),
                                 name_key, ManagedSerialPort::shownName(name),
                                 [&port, name] { port.changePortName(name); }});
            }
        }
        // A rate must be a whole number that checkBaudRate accepts; each such rate fits a qint32.
        if (map.contains(rate_key)) {
            const std::optional<qint64> value = wholeNumber(map.value(rate_key));
            if (!value || !checkBaudRate(*value)) {
                refuse(rate_key);
            } else if (const qint32 rate = qint32(*value); rate != port.baudRate()) {
                changes->append({QStringLiteral("%1 '%2'->'%3'")
                                     .arg(rate_key, QStringLiteral("%1 baud").arg(port.baudRate()),
                                          QStringLiteral("%1 baud").arg(rate)),
                                 rate_key, rate, [&port, rate] { port.changeBaudRate(rate); }});
            }
        }
    };
    setPort(*m_gnss_port, config::GNSS_SERIAL_PORT_NAME, config::GNSS_SERIAL_PORT_BAUD_RATE);

    // The 1PPS listener switches lines at once and learns the new line's polarity.
    if (map.contains(config::GNSS_SERIAL_PORT_PPS_PINOUT)) {
        const std::optional<qint64> value =
            wholeNumber(map.value(config::GNSS_SERIAL_PORT_PPS_PINOUT));
        if (!value || (*value != PPSListener::PIN_CTS && *value != PPSListener::PIN_RI)) {
            refuse(config::GNSS_SERIAL_PORT_PPS_PINOUT);
        } else if (const int old = emit m_gnss_receiver->getPpsPinout(); *value != old) {
            const int pinout = int(*value);
            changes->append({QStringLiteral("%1 '%2'->'%3'")
                                 .arg(config::GNSS_SERIAL_PORT_PPS_PINOUT)
                                 .arg(old)
                                 .arg(pinout),
                             config::GNSS_SERIAL_PORT_PPS_PINOUT, pinout,
                             [this, pinout] { emit m_gnss_receiver->setPpsPinout(pinout); }});
        }
    }

    // The sender's port is handled after the pinout, with the same rules as the receiver's.
    setPort(*m_sender_port, config::GNSS_SENDER_SERIAL_PORT_NAME,
            config::GNSS_SENDER_SERIAL_PORT_BAUD_RATE);
}

// Snapshots

StateData Service::state() const
{
    // A snapshot of the state for the HTTP API, the control panel and the old monitor; offsets are
    // given in seconds with the precision nanosec2doubleSmoothPrecision leaves.
    StateData snapshot;
    snapshot.setCorrectionSum(m_time_keeper->correctionSum() / std::chrono::milliseconds(1));
    snapshot.setLastOffsetSec(nanosec2doubleSmoothPrecision(m_time_keeper->referenceOffset()));
    snapshot.setPeakOffsetSec(nanosec2doubleSmoothPrecision(m_time_keeper->maximalOffset()));
    snapshot.setTimeKeeperState(m_time_keeper->state());
    // Until the receiver runs on a configured port it has had no data from it; its own state
    // would read "no port configured".
    int gnss_state = m_gnss_receiver->state();
    if (gnss_state == StateData::GnssStateDisabled && !m_gnss_port->portName().isEmpty())
        gnss_state = StateData::GnssStateErrorNoData;
    snapshot.setGpsState(gnss_state);
    snapshot.setGpsSatelliteCount(m_gnss_receiver->gpsSatelliteCount());
    snapshot.setGpsGlonassSatelliteCount(m_gnss_receiver->glonassSatelliteCount());
    // A port whose bind result has not arrived yet reads as not bound.
    snapshot.setNtpPrimaryPortBound(m_port_bind_result.value(NTP_PRIMARY_PORT, false));
    snapshot.setNtpAdditionalPortBound(m_port_bind_result.value(NTP_ADDITIONAL_PORT, false));
    snapshot.setRemintPortBound(m_port_bind_result.value(OLD_COMMUNICATION_PORT, false));
    const auto [gps_visible, glonass_visible] =
        visibleCounts(m_gnss_receiver->visibleSatteliteList());
    snapshot.setGpsVisibleSatelliteCount(gps_visible);
    snapshot.setGpsGlonassVisibleSatelliteCount(glonass_visible);
    snapshot.setGpsLatitude(m_gnss_receiver->latitude());
    snapshot.setGpsLongitude(m_gnss_receiver->longitude());
    snapshot.setStratum(getStratum());

    // The source named: the GNSS receiver while it is ok, else a valid current server, else
    // "Standalone" when configured so, else "No source".
    const NetAddressData server = m_ntp_client_manager.currentServer();
    if (isGnssStateOk())
        snapshot.setCurrentSource(tr("GPS Receiver"));
    else if (server.isValid())
        snapshot.setCurrentSource(server.toString());
    else if (isConfiguredAsStandAlone())
        snapshot.setCurrentSource(tr("Standalone"));
    else
        snapshot.setCurrentSource(tr("No source"));

    snapshot.setVersion(QCoreApplication::applicationVersion());
    // 0 until onOffset has accepted a first offset.
    snapshot.setLastSyncUptime(msecs(m_last_sync_timepoint - m_start_timepoint));
    snapshot.setSystemTime(m_environment.utc_now().toMSecsSinceEpoch());
    snapshot.setUptime(msecs(m_environment.steady_now() - m_start_timepoint));
    return snapshot;
}

QString Service::getMetrics() const
{
    // The page starts with the receiver's own metrics, and then adds three groups: the service,
    // the time keeper and the receiver, each with its HELP and TYPE lines.
    QString page = m_gnss_receiver->metrics();

    const QString service = QStringLiteral("orb_service");
    page += QStringLiteral("\n# HELP orb_service");
    page += QStringLiteral("\n# TYPE orb_service gauge");
    page += metricLine(service, QStringLiteral("stratum"), QString::number(getStratum()));
    page += metricLine(service, QStringLiteral("root_dispersion_sec"), fixedPoint(getDispersion()));
    page += metricLine(service, QStringLiteral("root_delay_sec"), fixedPoint(getDelay()));
    page += metricLine(service, QStringLiteral("server_changed"),
                       QString::number(m_metrics.server_changed));
    page += metricLine(service, QStringLiteral("stratum_changed"),
                       QString::number(m_metrics.stratum_changed));
    // last_sync_sec is left out until a first offset has been accepted, as the two timepoints are
    // equal until then.
    if (m_last_sync_timepoint != m_start_timepoint) {
        const std::chrono::duration<double> age =
            m_environment.steady_now() - m_last_sync_timepoint;
        page += metricLine(service, QStringLiteral("last_sync_sec"), fixedPoint(age.count()));
    }

    const QString keeper = QStringLiteral("orb_time_keeper");
    const double hour = 3600;
    // The average offset in seconds times 0.0625 times 3600; qualified when that is non-zero and
    // below 1/3600. For example an average offset of 1 µs gives 0.000225, below 0.000278, and so
    // 1; one of 2 µs gives 0.00045, and so 0.
    const double q = double(m_time_keeper->averageOffset().count()) / 1e9 * 0.0625 * hour;
    const bool qualified = q != 0 && std::fabs(q) < 1 / hour;
    const AbstractTimeKeeper::Metrics& sums = m_time_keeper->metrics();
    page += QStringLiteral("\n\n# HELP orb_time_keeper");
    page += QStringLiteral("\n# TYPE orb_time_keeper gauge");
    page += metricLine(keeper, QStringLiteral("offset_sec"),
                       fixedPoint(double(m_time_keeper->referenceOffset().count()) / 1e9));
    page += metricLine(keeper, QStringLiteral("correction_sum_sec"),
                       fixedPoint(double(m_time_keeper->correctionSum().count()) / 1e9));
    page += metricLine(keeper, QStringLiteral("frequency_qualified_offset_sec"), fixedPoint(q));
    page += metricLine(keeper, QStringLiteral("frequency_qualified_requirements_sec"),
                       fixedPoint(1 / hour));
    page += metricLine(keeper, QStringLiteral("frequency_qualified_threshold"),
                       QString::number(qualified ? 1 : 0));
    page += metricLine(keeper, QStringLiteral("state"), QString::number(m_time_keeper->state()));
    page += metricLine(keeper, QStringLiteral("average_offset"),
                       QString::number(sums.sum_average_offset().count()));
    page += metricLine(keeper, QStringLiteral("average_abs_offset"),
                       QString::number(sums.sum_average_abs_offset().count()));
    page += metricLine(keeper, QStringLiteral("time_correction"),
                       QString::number(sums.sum_time_correction().count()));
    page += metricLine(keeper, QStringLiteral("time_abs_correction"),
                       QString::number(sums.sum_time_abs_correction().count()));
    page += metricLine(keeper, QStringLiteral("timespeed_correction"),
                       QString::number(sums.sum_time_speed_correction().count()));
    page += metricLine(keeper, QStringLiteral("timespeed_abs_correction"),
                       QString::number(sums.sum_time_speed_abs_correction().count()));

    const QString receiver = QStringLiteral("orb_gnss_receiver");
    page += QStringLiteral("\n\n# HELP orb_gnss_receiver state GnssState: Ok, ErrorOpen, "
                           "ErrorNoData, ErrorParsing, ErrorInvalidData, ErrorNoOnePPS, Disabled");
    page += QStringLiteral("\n# TYPE orb_gnss_receiver gauge");
    const int receiver_state = m_gnss_receiver->state();
    page += metricLine(receiver, QStringLiteral("state"), QString::number(receiver_state));
    // The satellite counts are left out while the receiver is disabled.
    if (receiver_state != StateData::GnssStateDisabled) {
        const auto [gps_visible, glonass_visible] =
            visibleCounts(m_gnss_receiver->visibleSatteliteList());
        page += metricLine(receiver, QStringLiteral("gps_count"),
                           QString::number(m_gnss_receiver->gpsSatelliteCount()));
        page += metricLine(receiver, QStringLiteral("glonas_count"),
                           QString::number(m_gnss_receiver->glonassSatelliteCount()));
        page += metricLine(receiver, QStringLiteral("gps_visible"), QString::number(gps_visible));
        page += metricLine(receiver, QStringLiteral("glonas_visible"),
                           QString::number(glonass_visible));
    }
    return page;
}

// A 3D solution is told only while GNSS is in use and the absolute reference offset is within just
// under one second; otherwise the sender reports no solution. Position and satellites are passed
// on from the receiver on every tick, whatever the solution status.
void Service::updateGnssSender()
{
    const bool solution = isGnssStateOk() &&
                          absChrono(m_time_keeper->referenceOffset()) <= NMEA_SOLUTION_OFFSET_LIMIT;
    m_gnss_sender->setSolutionStatus(solution ? NmeaGnssSender::SOLUTION_3D_AUTONOMUS
                                              : NmeaGnssSender::SOLUTION_NO);
    m_gnss_sender->setPosition(m_gnss_receiver->latitude(), m_gnss_receiver->longitude());
    QList<SatelliteInfo> satellites;
    const visible_satellite_list visible = m_gnss_receiver->visibleSatteliteList();
    // Each visible satellite is passed with its on-board number, its azimuth cut to a qint16 and
    // its signal-to-noise ratio.
    for (const visible_satellite& satellite : visible)
        satellites.append(SatelliteInfo(satellite.on_board_number, -1,
                                        qint16(satellite.azimuth_degrees),
                                        satellite.signal_noise_ratio, false));
    m_gnss_sender->setSatellites(satellites);
}

} // namespace orb
