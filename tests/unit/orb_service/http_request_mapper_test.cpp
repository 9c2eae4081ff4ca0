/*
 * Checks how a PUT of the configuration is answered, given what the registered set-config function
 * reports and what shape of JSON the body has. The fixture registers a get-config function with a
 * fixed map and a set-config function that counts its calls and returns whatever `outcome` holds.
 * Each test sends raw requests to the fixture's server at PORT and compares status, headers and
 * body.
 */
#include "http_function_map.h"
#include "http_request_mapper.h"
#include "http_server.h"

#include "message_capture.h"
#include "raw_http_client.h"

#include <gtest/gtest.h>

#include <atomic>

using orb::ConfigChange;
using orb::HttpFunctionMap;
using orb::HttpServer;
using orb::test::HttpAnswer;
using orb::test::httpExchange;
using orb::test::MessageCapture;

namespace {

constexpr quint16 PORT = 10164;
// The compact JSON of the map the fixture's get-config function returns, which every answer below
// must carry.
const QByteArray CONFIG_JSON = R"({"offset limit":120000})";

// Builds a whole HTTP/1.1 request whose Content-Length is the byte size of `body`; for example,
// `{"offset limit": 5000}` is 22 bytes, giving "Content-Length: 22".
QByteArray put(const QByteArray& body)
{
    return "PUT /api/config HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// What a configuration change request is answered, by what the service core made of it.
class ConfigChangeAnswerTest : public ::testing::Test
{
protected:
    ConfigChangeAnswerTest()
    {
        HttpFunctionMap functions;
        functions.fnGetConfig = [] { return QVariantMap{{"offset limit", 120000}}; };
        // The map and peer address are ignored: only the number of calls and the returned outcome
        // matter to these tests.
        functions.fnSetConfig = [this](const QVariantMap&, const QString&) {
            ++calls;
            return outcome.load();
        };
        server.mapper()->regFunctionMap(functions);
    }

    // Declared before `server`, so the server is destroyed first and no late call reaches these
    // members after they are gone.
    std::atomic<ConfigChange> outcome{ConfigChange::Applied};
    std::atomic<int> calls{0};
    HttpServer server;
};

// Each outcome maps to its own status, and the body is always the configuration in force, whatever
// became of the change.
TEST_F(ConfigChangeAnswerTest, AnswersWhatBecameOfTheChangeWithTheConfigurationInForce)
{
    struct Case
    {
        const char* name;
        ConfigChange outcome;
        int status;
    };
    const Case cases[] = {
        {"applied and saved", ConfigChange::Applied, 200},
        {"a value refused", ConfigChange::Refused, 400},
        // The client must learn that the change will not survive a restart.
        {"in force but not saved", ConfigChange::NotSaved, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        outcome = c.outcome;
        const HttpAnswer answer = httpExchange(PORT, put(R"({"offset limit": 5000})"));
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("Content-Type"), "application/json");
        EXPECT_EQ(answer.body, CONFIG_JSON);
    }
    // One call per case, so a PUT with an object body calls set-config exactly once.
    EXPECT_EQ(calls, 3);
}

// Arrays, including one wrapping a valid object, and bare numbers are refused with 400 and an
// empty body. Each logs exactly one warning and never reaches set-config.
TEST_F(ConfigChangeAnswerTest, RefusesJsonThatIsNoObjectWithoutApplyingIt)
{
    const QByteArray bodies[] = {"[1, 2]", "[]", R"([{"offset limit": 5000}])", "5000"};
    for (const QByteArray& body : bodies) {
        SCOPED_TRACE(body.constData());
        MessageCapture capture;
        const HttpAnswer answer = httpExchange(PORT, put(body));
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(answer.body, "");
        EXPECT_EQ(capture.count(QtWarningMsg, "HTTP configuration change refused"), 1);
    }
    EXPECT_EQ(calls, 0);
}

} // namespace
