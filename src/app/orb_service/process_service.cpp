#include "process_service.h"

#include "http_function_map.h"
#include "http_request_mapper.h"
#include "http_server.h"
#include "service.h"

#include <orb_core/logger.h>
#include <orb_core/translation.h>
#include <orb_time_keeper/hw_clock_copier.h>
#include <orb_types/config_data.h>
#include <orb_types/protocol.h>
#include <orb_types/state_data.h>

#include <net_accept/descriptor_budget.h>
#include <net_accept/listener_caps.h>

#include <QDebug>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cerrno>
#include <climits>
#include <optional>
#include <sys/resource.h>

namespace {

constexpr char SERVICE_NAME[] = "ORB";
constexpr char SERVICE_DESCRIPTION[] =
    "ORB time server: GNSS and NTP time for the system clock, NTP, NMEA and HTTP";
constexpr char ORGANIZATION_NAME[] = "KARVO";
constexpr char MAIN_THREAD_NAME[] = "main";
constexpr char LOG_DIRECTORY[] = "/var/log/orb";
constexpr char DEBUG_SWITCH[] = "--debug";
constexpr char NO_DEBUG_SWITCH[] = "--no-debug";
// A running copy answers at once; one that does not must not hold up this start.
constexpr int DEBUG_REQUEST_TIMEOUT_MS = 3000;

// What became of a debug switch sent to a running copy.
enum class DebugSwitchRequest {
    // No running copy took it: the start goes on.
    NotPassedOn,
    // The running copy has it in force and in its settings file.
    Saved,
    // The running copy could not write its settings file, and so did not switch.
    NotSaved,
};

// Carries a debug switch of the command line to a copy of the service that already runs, through
// its HTTP API. Passed on when a running copy answers with the switch in force: nothing is left
// for this copy to do then. No answer, or any other, leaves the start to go on.
DebugSwitchRequest sendDebugLoggingEnableRequest(bool enable)
{
    QNetworkRequest request(
        QUrl(QStringLiteral("http://127.0.0.1:%1/api/config").arg(orb::COMMUNICATION_PORT_JSON)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
    const QByteArray body =
        QJsonDocument(QJsonObject{{QLatin1String(orb::config::DEBUG_LOGGING), enable}}).toJson();

    QNetworkAccessManager manager;
    QNetworkReply* reply = manager.put(request, body);
    QEventLoop loop;
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timeout.start(DEBUG_REQUEST_TIMEOUT_MS);
    if (!reply->isFinished())
        loop.exec();
    if (!reply->isFinished()) {
        reply->abort();
        return DebugSwitchRequest::NotPassedOn;
    }
    // The API answers a change with the configuration now in force: with 200 once it is in the
    // settings file, with 500 when the file could not be written and nothing was changed.
    const QJsonValue inForce = QJsonDocument::fromJson(reply->readAll())
                                   .object()
                                   .value(QLatin1String(orb::config::DEBUG_LOGGING));
    if (!inForce.isBool())
        return DebugSwitchRequest::NotPassedOn;
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 500)
        return DebugSwitchRequest::NotSaved;
    return status == 200 && inForce.toBool() == enable ? DebugSwitchRequest::Saved
                                                       : DebugSwitchRequest::NotPassedOn;
}

void logDebugLoggingEnableRequest(bool enable)
{
    qInfo().noquote() << QCoreApplication::translate(
                             "orb::Service", "Request for %1 debug logging on has been sent to the "
                                             "local service what is already started.")
                             .arg(enable
                                      ? QCoreApplication::translate("orb::Service", "enabling")
                                      : QCoreApplication::translate("orb::Service", "disabling"));
}

void startLogging()
{
    orb::initLogger(QCoreApplication::translate("QObject", "ORB Service"),
                    QLatin1String(LOG_DIRECTORY));
}

// Every connection, thread and serial port costs a descriptor, and a shell or service manager
// often starts the daemon with a soft limit far below what the system allows it. Returns the
// limit in force, -1 when it cannot be read.
int raiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == -1) {
        qWarning() << "Cannot read the limit of open descriptors:" << qt_error_string(errno);
        return -1;
    }
    if (limit.rlim_cur != limit.rlim_max) {
        const rlim_t soft = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) == -1) {
            qWarning() << "Cannot raise the limit of open descriptors:" << qt_error_string(errno);
            limit.rlim_cur = soft;
        }
    }
    qInfo() << "Open descriptors limit:" << quint64(limit.rlim_cur);
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > rlim_t(INT_MAX)
               ? INT_MAX
               : int(limit.rlim_cur);
}

} // namespace

Service::Service(int argc, char** argv)
    : QtService<QCoreApplication>(argc, argv, QLatin1String(SERVICE_NAME))
{
    setServiceDescription(QLatin1String(SERVICE_DESCRIPTION));
    setServiceFlags(QtServiceBase::Default);
    setStartupType(QtServiceController::AutoStartup);
}

Service::~Service()
{
    shutDown();
}

void Service::start()
{
    QCoreApplication::setOrganizationName(QLatin1String(ORGANIZATION_NAME));
    QCoreApplication::setApplicationName(serviceName());
    QThread::currentThread()->setObjectName(QLatin1String(MAIN_THREAD_NAME));

    // The switch goes first: a copy started only to pass it on to a running copy leaves that
    // copy's log alone and reports on its own standard error.
    const QStringList arguments = QCoreApplication::arguments();
    std::optional<bool> debugSwitch;
    if (arguments.contains(QLatin1String(DEBUG_SWITCH)))
        debugSwitch = true;
    else if (arguments.contains(QLatin1String(NO_DEBUG_SWITCH)))
        debugSwitch = false;
    DebugSwitchRequest passedOn = DebugSwitchRequest::NotPassedOn;
    if (debugSwitch) {
        orb::setDebugLoggingEnabled(*debugSwitch);
        passedOn = sendDebugLoggingEnableRequest(*debugSwitch);
    }
    if (passedOn != DebugSwitchRequest::NotPassedOn) {
        logDebugLoggingEnableRequest(*debugSwitch);
        if (passedOn == DebugSwitchRequest::NotSaved)
            qCritical().noquote() << "The running service could not save the switch in its "
                                     "settings file and has not switched debug logging; its log "
                                     "tells why.";
        QCoreApplication::exit(passedOn == DebugSwitchRequest::Saved ? 0 : 1);
        return;
    }

    startLogging();
    if (debugSwitch)
        logDebugLoggingEnableRequest(*debugSwitch);
    // The listeners' caps are fitted to the limit once, here; a limit lowered later is met by
    // the listeners' refusals while the descriptors left are the reserve.
    const int limit = raiseDescriptorLimit();
    orb::ListenerCaps caps;
    if (limit >= 0) {
        if (limit < orb::DescriptorBudget::MIN_LIMIT) {
            qCritical().noquote()
                << QStringLiteral("The limit of open descriptors, %1, is below %2: too few to "
                                  "serve peers and keep %3 for the service's own files and "
                                  "threads. The service does not start; raise the limit "
                                  "(ulimit -n, LimitNOFILE=).")
                       .arg(limit)
                       .arg(orb::DescriptorBudget::MIN_LIMIT)
                       .arg(orb::DescriptorBudget::MIN_RESERVE);
            QCoreApplication::exit(1);
            return;
        }
        caps = orb::ListenerCaps::forLimit(limit, orb::DescriptorBudget::MIN_RESERVE);
    }
    qInfo().noquote() << QStringLiteral("Connection caps in force: %1.").arg(caps.describe());
    setMaxControlConnections(caps.controlConnections);
    orb::setHwClockCopyThreadCheck([] { return orb::DescriptorBudget().canStartThread(); });

    // However the event loop ends ("terminate" or otherwise), the service core goes at its end,
    // while the thread can still serve the HTTP requests that wait for it.
    QObject::connect(application(), &QCoreApplication::aboutToQuit, application(),
                     [this] { shutDown(); });

    orb::loadTranslation();

    orb::Service::Environment environment;
    environment.listener_caps = caps;
    m_worker.reset(new orb::Service(environment));
    m_httpserver.reset(new orb::HttpServer(caps));
    m_core_gate.open();

    orb::HttpFunctionMap functions;
    functions.fnGetStatus = [this] {
        orb::StateData state;
        const bool served = callServiceCore([&state](orb::Service& core) { state = core.state(); });
        return served ? state.toVM() : QVariantMap();
    };
    functions.fnGetConfig = [this] {
        QVariantMap config;
        callServiceCore([&config](orb::Service& core) { config = core.getConfig(); });
        return config;
    };
    functions.fnSetConfig = [this](const QVariantMap& map, const QString& peer_address) {
        bool accepted = false;
        bool saved = false;
        const QString origin = QStringLiteral("HTTP API from %1").arg(peer_address);
        const bool served = callServiceCore([&accepted, &saved, &map, &origin](orb::Service& core) {
            accepted = core.setConfig(map, origin, &saved);
        });
        // A change is written before it is put in force and answered: a 200 means that the file
        // holds it, a 500 that it was not made.
        if (served && !saved)
            return orb::ConfigChange::NotSaved;
        return accepted ? orb::ConfigChange::Applied : orb::ConfigChange::Refused;
    };
    functions.fnMetrics = [this] {
        QString metrics;
        callServiceCore([&metrics](orb::Service& core) { metrics = core.getMetrics(); });
        return metrics;
    };
    m_httpserver->mapper()->regFunctionMap(functions);
    // The start is over: from here on errors go to the log file alone.
    orb::endStartupEcho();
}

void Service::startRefused(const QString& message)
{
    QThread::currentThread()->setObjectName(QLatin1String(MAIN_THREAD_NAME));
    startLogging();
    qCritical().noquote() << message;
}

void Service::stop()
{
    // Only shut the doors here: serving events while this control connection's command is being
    // handled could end that connection under it. The rest follows once the event loop is over.
    refuseRequests();
}

void Service::refuseRequests()
{
    if (m_httpserver)
        m_httpserver->close();
    m_core_gate.close();
}

void Service::shutDown()
{
    refuseRequests();
    // Without an application there is no event loop left to serve waiting requests, and none
    // can be waiting: the loop's end has shut down already.
    if (QCoreApplication::instance())
        m_core_gate.waitUntilEmpty();
    m_worker.reset();
    m_httpserver.reset();
    orb::releaseLogger();
}

bool Service::callServiceCore(const std::function<void(orb::Service&)>& work)
{
    if (!m_core_gate.enter())
        return false;
    orb::Service* core = m_worker.data();
    core->blcallInThread([core, &work] { work(*core); });
    m_core_gate.leave();
    return true;
}
