#include "http_request_mapper.h"
#include "http_server.h"

#include "message_capture.h"
#include "raw_http_client.h"

#include <gtest/gtest.h>

#include <QMutex>
#include <QMutexLocker>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using orb::HttpFunctionMap;
using orb::HttpServer;
using orb::test::HttpAnswer;
using orb::test::httpExchange;
using orb::test::MessageCapture;
using orb::test::RawHttpConnection;

namespace {

constexpr quint16 PORT = 10164;
const QByteArray STATUS_JSON = R"({"sats":7,"source":"gnss"})";
const QByteArray CONFIG_JSON = R"({"offset limit":120000,"servers":["a:123"]})";
// The exact Content-Type that metrics answers must carry.
const QByteArray METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8";

// Stand-ins for the service core's functions, recording what the API hands them.
struct StandIns
{
    // The lambdas capture `this`, so the StandIns must outlive any use of the returned map.
    // `applied` and `peers` are filled under `mutex`, and `accept` is atomic so a test can flip it
    // between requests.
    HttpFunctionMap functions()
    {
        HttpFunctionMap map;
        map.fnGetStatus = [] { return QVariantMap{{"source", "gnss"}, {"sats", 7}}; };
        map.fnGetConfig = [] {
            return QVariantMap{{"offset limit", 120000}, {"servers", QStringList{"a:123"}}};
        };
        map.fnSetConfig = [this](const QVariantMap& config, const QString& peer_address) {
            QMutexLocker lock(&mutex);
            applied.push_back(config);
            peers.push_back(peer_address);
            return accept ? orb::ConfigChange::Applied : orb::ConfigChange::Refused;
        };
        // No trailing newline here, while the expected metrics body ends with one, so the test
        // expects the server to add it.
        map.fnMetrics = [] { return QString("orb_up 1\norb_offset_ns -12"); };
        return map;
    }

    QMutex mutex;
    std::vector<QVariantMap> applied;
    std::vector<QString> peers;
    std::atomic<bool> accept{true};
};

// A null `body` (the default) sends no Content-Type or Content-Length. An empty but non-null body
// such as "" still sends "Content-Length: 0", which is how the no-body case is built.
QByteArray request(const QByteArray& method, const QByteArray& path, const QByteArray& body = {})
{
    QByteArray bytes = method + ' ' + path + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!body.isNull())
        bytes +=
            "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
            "\r\n";
    return bytes + "\r\n" + body;
}

// One request for each function of the map.
QList<QByteArray> apiRequests()
{
    return {request("GET", "/api/status"), request("GET", "/api/config"),
            request("PUT", "/api/config", R"({"offset limit": 5000})"), request("GET", "/metrics")};
}

// Recognises the fallback page by its doctype and a marker paragraph. It must be a single line
// with a Content-Length and no Content-Type.
bool isStatusPage(const HttpAnswer& answer)
{
    return answer.status == 200 && answer.body.startsWith("<!DOCTYPE html>") &&
           answer.body.contains("<p>Common status:</p><p>  TODO </p>") &&
           !answer.body.contains('\n') && !answer.hasHeader("Content-Type") &&
           answer.hasHeader("Content-Length");
}

class HttpServerTest : public ::testing::Test
{
protected:
    HttpServerTest() { server.mapper()->regFunctionMap(stand_ins.functions()); }

    StandIns stand_ins;
    HttpServer server;
};

// The cases pin down the routing. Paths match by a case-sensitive prefix ("/api/statusxyz/1?q=2"
// is status, "/API/STATUS" and "/api" are not). Methods must match exactly in upper case, and a
// wrong method on a known prefix gets 200 with an empty body. An oversized body is 6 + 16000 + 2 =
// 16008 bytes and gets 413. An empty object is answered empty and never applied.
TEST_F(HttpServerTest, RoutesRequestsByPathPrefixAndExactMethod)
{
    enum Kind { Json, Metrics, Empty, Page, Refused };
    struct Case
    {
        const char* name;
        QByteArray request;
        int status;
        Kind kind;
        QByteArray body;
        int applied;
    };
    const QByteArray metrics = "orb_up 1\norb_offset_ns -12\n";
    const Case cases[] = {
        {"status", request("GET", "/api/status"), 200, Json, STATUS_JSON, 0},
        {"status prefix", request("GET", "/api/statusxyz/1?q=2"), 200, Json, STATUS_JSON, 0},
        {"status, other method", request("POST", "/api/status", "{}"), 200, Empty, "", 0},
        {"status, lower-case method", request("get", "/api/status"), 200, Empty, "", 0},
        {"config", request("GET", "/api/config"), 200, Json, CONFIG_JSON, 0},
        {"config prefix", request("GET", "/api/configuration"), 200, Json, CONFIG_JSON, 0},
        {"config change", request("PUT", "/api/config", R"({"offset limit": 5000})"), 200, Json,
         CONFIG_JSON, 1},
        {"config change, empty object", request("PUT", "/api/config", "{}"), 200, Empty, "", 0},
        {"config change, array", request("PUT", "/api/config", "[1, 2]"), 400, Empty, "", 0},
        {"config change, malformed JSON", request("PUT", "/api/config", R"({"offset limit": )"),
         400, Empty, "", 0},
        {"config change, no body", request("PUT", "/api/config", ""), 400, Empty, "", 0},
        {"config change, body over the limit",
         request("PUT", "/api/config", R"({"k":")" + QByteArray(16000, 'v') + R"("})"), 413,
         Refused, "", 0},
        {"config, other method", request("POST", "/api/config", R"({"debug logging": true})"), 200,
         Empty, "", 0},
        {"metrics", request("GET", "/metrics"), 200, Metrics, metrics, 0},
        {"metrics prefix", request("GET", "/metrics.txt"), 200, Metrics, metrics, 0},
        {"metrics, other method", request("DELETE", "/metrics"), 200, Empty, "", 0},
        {"root", request("GET", "/"), 200, Page, {}, 0},
        {"unknown path, any method", request("DELETE", "/index.html"), 200, Page, {}, 0},
        {"shorter than a prefix", request("GET", "/api"), 200, Page, {}, 0},
        {"prefix in other case", request("GET", "/API/STATUS"), 200, Page, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case so `applied` counts only what this request handed to set-config.
        stand_ins.applied.clear();
        const HttpAnswer answer = httpExchange(PORT, c.request);
        EXPECT_EQ(answer.status, c.status);
        switch (c.kind) {
        case Json:
        case Metrics:
            EXPECT_EQ(answer.header("Content-Type"),
                      c.kind == Json ? "application/json" : METRICS_TYPE);
            EXPECT_EQ(answer.body, c.body);
            break;
        case Empty:
        case Refused:
            EXPECT_FALSE(answer.hasHeader("Content-Type"));
            EXPECT_EQ(answer.body, "");
            break;
        case Page:
            EXPECT_TRUE(isStatusPage(answer)) << answer.body.constData();
            break;
        }
        EXPECT_EQ(stand_ins.applied.size(), size_t(c.applied));
    }
}

TEST_F(HttpServerTest, HandsTheConfigurationObjectOverAsAMapWithTheClientsAddress)
{
    const HttpAnswer answer = httpExchange(
        PORT, request("PUT", "/api/config",
                      R"({"offset limit": 5000, "servers": ["b:123"], "debug logging": true})"));
    EXPECT_EQ(answer.status, 200);
    ASSERT_EQ(stand_ins.applied.size(), 1u);
    // JSON numbers arrive as doubles (5000.0) and arrays as QVariantList, not QStringList.
    EXPECT_EQ(stand_ins.applied[0], (QVariantMap{{"offset limit", 5000.0},
                                                 {"servers", QVariantList{"b:123"}},
                                                 {"debug logging", true}}));
    // The log of the change names who asked.
    ASSERT_EQ(stand_ins.peers.size(), 1u);
    // The client connects over loopback, so the peer handed over is 127.0.0.1.
    EXPECT_EQ(stand_ins.peers[0], "127.0.0.1");
}

// A refused change still answers with the configuration in force, with a 400 status.
TEST_F(HttpServerTest, AnswersARefusedConfigurationWith400AndTheConfigurationInForce)
{
    stand_ins.accept = false;
    const HttpAnswer answer =
        httpExchange(PORT, request("PUT", "/api/config", R"({"offset limit": -1})"));
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    EXPECT_EQ(answer.body, CONFIG_JSON);
}

TEST_F(HttpServerTest, LogsAConfigurationBodyThatIsNotJson)
{
    MessageCapture capture;
    EXPECT_EQ(httpExchange(PORT, request("PUT", "/api/config", "offset=5")).status, 400);
    EXPECT_TRUE(capture.contains(QtWarningMsg, "HTTP configuration change refused"));
}

// With an empty map, every API path answers 200 with an empty body while the fallback page is
// still served.
TEST_F(HttpServerTest, AnswersEmptyWhereAFunctionIsMissing)
{
    server.mapper()->regFunctionMap({});
    for (const QByteArray& bytes : apiRequests()) {
        SCOPED_TRACE(bytes.constData());
        const HttpAnswer answer = httpExchange(PORT, bytes);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "");
    }
    EXPECT_TRUE(isStatusPage(httpExchange(PORT, request("GET", "/"))));
}

// Every function here returns empty, and the set-config function refuses. Even the PUT then gets
// 503 rather than the 400 a refusal gets when the configuration in force is non-empty.
TEST_F(HttpServerTest, Answers503WhenTheFunctionsFindNoServiceCore)
{
    // What the entry point's functions give once the service core is gone.
    HttpFunctionMap gone;
    gone.fnGetStatus = [] { return QVariantMap(); };
    gone.fnGetConfig = [] { return QVariantMap(); };
    gone.fnSetConfig = [](const QVariantMap&, const QString&) {
        return orb::ConfigChange::Refused;
    };
    gone.fnMetrics = [] { return QString(); };
    server.mapper()->regFunctionMap(gone);
    for (const QByteArray& bytes : apiRequests()) {
        SCOPED_TRACE(bytes.constData());
        const HttpAnswer answer = httpExchange(PORT, bytes);
        EXPECT_EQ(answer.status, 503);
        EXPECT_EQ(answer.body, "");
    }
}

// The same kept-alive connection is used before and after close, so the second answer shows that
// requests on open connections still get a 503.
TEST_F(HttpServerTest, AnswersLaterRequestsWith503OnceClosed)
{
    RawHttpConnection connection(PORT);
    ASSERT_TRUE(connection.send(request("GET", "/api/status")));
    ASSERT_EQ(connection.read().body, STATUS_JSON);
    server.close();
    ASSERT_TRUE(connection.send(request("GET", "/api/status")));
    EXPECT_EQ(connection.read().status, 503);
}

// The registrar thread alternates between a full map and an empty one for as long as the requests
// run. Each answer must be 200 and either empty or the whole status, never a mix.
TEST_F(HttpServerTest, ServesWhileTheFunctionsAreRegistered)
{
    // A scraper may ask while the entry point registers; every answer is whole or empty.
    std::atomic<bool> done{false};
    std::thread registrar([&] {
        for (int i = 0; !done; ++i)
            server.mapper()->regFunctionMap(i % 2 ? stand_ins.functions() : HttpFunctionMap{});
    });
    for (int i = 0; i < 100; ++i) {
        const HttpAnswer answer = httpExchange(PORT, request("GET", "/api/status"));
        EXPECT_EQ(answer.status, 200);
        EXPECT_TRUE(answer.body.isEmpty() || answer.body == STATUS_JSON) << answer.body.constData();
    }
    // Stops the registrar and joins it before the final registration, so nothing replaces the full
    // map after it is set.
    done = true;
    registrar.join();
    server.mapper()->regFunctionMap(stand_ins.functions());
    EXPECT_EQ(httpExchange(PORT, request("GET", "/api/status")).body, STATUS_JSON);
}

TEST_F(HttpServerTest, LetsOneAddressHoldItsShareOfConnectionsWhileAnotherIsServed)
{
    const int share = orb::ListenerCaps().httpConnectionsPerAddress;
    std::vector<std::unique_ptr<RawHttpConnection>> held;
    for (int i = 0; i < share; ++i) {
        held.push_back(std::make_unique<RawHttpConnection>(PORT));
        ASSERT_TRUE(held.back()->send(request("GET", "/api/status")));
        ASSERT_EQ(held.back()->read().status, 200);
    }
    MessageCapture capture;
    RawHttpConnection one_more(PORT);
    EXPECT_TRUE(one_more.waitForClose());
    EXPECT_TRUE(capture.contains(
        QtWarningMsg,
        QStringLiteral("its connection limit per address (%1) is reached").arg(share)));

    RawHttpConnection other(PORT, "127.0.0.2");
    ASSERT_TRUE(other.send(request("GET", "/api/status")));
    EXPECT_EQ(other.read().body, STATUS_JSON);
}

} // namespace
