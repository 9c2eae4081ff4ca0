/*
 * Serves the HTTP API by matching the path prefix and method to the functions registered in an
 * HttpFunctionMap, and answers every other path with a fixed page. Each request takes a copy of
 * the map under the mutex, so a registration made meanwhile only affects later requests. A wrong
 * method or an unregistered function leaves the response untouched. An empty map or text from a
 * function means the service core is gone and becomes 503.
 */
#include "http_request_mapper.h"

#include <qtwebapp/http_request.h>
#include <qtwebapp/http_response.h>

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QMutexLocker>

namespace orb {

namespace {

constexpr char JSON_CONTENT_TYPE[] = "application/json";
constexpr char METRICS_CONTENT_TYPE[] = "text/plain; version=0.0.4; charset=utf-8";
constexpr char STATUS_PAGE[] =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<title>Veltra time server</title>"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"></head>"
    "<body><h1>Veltra time server</h1><p>Common status:</p><p>  TODO </p></body></html>";

// A live service core never gives an empty state, configuration or metrics page: an empty one
// comes from a function that found the service core gone.
constexpr int SERVICE_UNAVAILABLE = 503;

void writeJson(qtwebapp::HttpResponse& response, int status, const QVariantMap& map)
{
    // An empty map sets only the status: no content type and no body are written.
    if (map.isEmpty()) {
        response.setStatus(SERVICE_UNAVAILABLE);
        return;
    }
    response.setHeader("Content-Type", JSON_CONTENT_TYPE);
    response.setStatus(status);
    response.write(QJsonDocument::fromVariant(map).toJson(QJsonDocument::Compact));
}

// A refused value is the client's fault; a change that did not last is the server's.
int statusOf(ConfigChange change)
{
    // NotSaved, and any value outside the three, falls through to 500 after the switch.
    switch (change) {
    case ConfigChange::Applied:
        return 200;
    case ConfigChange::Refused:
        return 400;
    case ConfigChange::NotSaved:
        break;
    }
    return 500;
}

} // namespace

HttpRequestMapper::HttpRequestMapper(QObject* parent) : qtwebapp::HttpRequestHandler(parent) {}

void HttpRequestMapper::regFunctionMap(const HttpFunctionMap& function_map)
{
    QMutexLocker lock(&m_mutex);
    m_function_map = function_map;
}

HttpFunctionMap HttpRequestMapper::functionMap() const
{
    QMutexLocker lock(&m_mutex);
    return m_function_map;
}

void HttpRequestMapper::service(qtwebapp::HttpRequest& request, qtwebapp::HttpResponse& response)
{
    const QByteArray& path = request.path();
    const QByteArray& method = request.method();
    // Prefix match: "/api/status/x" and "/api/statusx" take this route as well.
    if (path.startsWith("/api/status")) {
        // The copy is taken once, so the function runs without the mutex held and a slow call does
        // not hold up a registration.
        const HttpFunctionMap functions = functionMap();
        if (method == "GET" && functions.fnGetStatus)
            writeJson(response, 200, functions.fnGetStatus());
    } else if (path.startsWith("/api/config")) {
        const HttpFunctionMap functions = functionMap();
        if (method == "GET" && functions.fnGetConfig) {
            writeJson(response, 200, functions.fnGetConfig());
        } else if (method == "PUT" && functions.fnSetConfig) {
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(request.body(), &error);
            // Malformed JSON is refused with 400 before any registered function runs; the log
            // gives the parser's error and byte offset.
            if (error.error != QJsonParseError::NoError) {
                qWarning().noquote()
                    << QString("HTTP configuration change refused: the body is not JSON (%1 at "
                               "offset %2).")
                           .arg(error.errorString())
                           .arg(error.offset);
                response.setStatus(400);
                return;
            }
            if (!document.isObject()) {
                qWarning() << "HTTP configuration change refused: the body is not a JSON object.";
                response.setStatus(400);
                return;
            }
            const QVariantMap map = document.object().toVariantMap();
            // An empty object such as {} leaves the response untouched, and fnSetConfig is never
            // called.
            if (map.isEmpty())
                return;
            const ConfigChange change = functions.fnSetConfig(map, request.peerAddress());
            // The body is the configuration in force afterwards. A Refused change answers 400 with
            // that configuration, and an empty map from fnGetConfig gives 503 whatever the change
            // was.
            if (functions.fnGetConfig)
                writeJson(response, statusOf(change), functions.fnGetConfig());
        }
    } else if (path.startsWith("/metrics")) {
        const HttpFunctionMap functions = functionMap();
        if (method == "GET" && functions.fnMetrics) {
            const QString metrics = functions.fnMetrics();
            if (metrics.isEmpty()) {
                response.setStatus(SERVICE_UNAVAILABLE);
                return;
            }
            response.setHeader("Content-Type", METRICS_CONTENT_TYPE);
            response.setStatus(200);
            // The exposition text is sent with a trailing newline appended.
            response.write(metrics.toUtf8() + '\n');
        }
    } else {
        // Every unmatched path gets this page, including the root and any method.
        response.write(STATUS_PAGE, true);
    }
}

} // namespace orb
