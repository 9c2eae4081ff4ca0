#include <qtwebapp/http_listener.h>
#include <qtwebapp/http_request.h>
#include <qtwebapp/http_request_handler.h>
#include <qtwebapp/http_response.h>

#include "close_wait_count.h"
#include "descriptor_exhaustion.h"
#include "message_capture.h"
#include "raw_http_client.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSemaphore>
#include <QThread>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

using orb::test::closeWaitCount;
using orb::test::DescriptorExhaustion;
using orb::test::HttpAnswer;
using orb::test::httpExchange;
using orb::test::MessageCapture;
using orb::test::RawHttpConnection;
using qtwebapp::HttpListener;
using qtwebapp::HttpRequest;
using qtwebapp::HttpResponse;
using qtwebapp::HttpServerConfig;

namespace {

constexpr quint16 PORT = 10164;
constexpr int LIMIT = 16000;
// Descriptors left to take once the limit is lowered for an exhaustion: few, so it is quick.
constexpr int EXHAUSTION_HEADROOM = 16;

// Answers by path: "/final" echoes method, path and body as the final part, "/parts" writes two
// non-final parts, "/none" writes nothing, "/status/<n>" sets status n, "/slow" takes 50 ms,
// "/block" waits until the test releases it, "/big" answers a megabyte. Keeps the paths served.
class ScriptedHandler : public qtwebapp::HttpRequestHandler
{
public:
    void service(HttpRequest& request, HttpResponse& response) override
    {
        ++calls;
        {
            QMutexLocker lock(&served_mutex);
            served.append(request.path());
        }
        const QByteArray echo = request.method() + ' ' + request.path() + '\n' + request.body();
        if (request.path().startsWith("/final")) {
            response.setHeader("Content-Type", "text/plain");
            response.write(echo, true);
        } else if (request.path() == "/parts") {
            response.write("a");
            response.write("b");
        } else if (request.path().startsWith("/status/")) {
            response.setStatus(request.path().mid(8).toInt());
            response.write("missing", true);
        } else if (request.path().startsWith("/slow")) {
            QThread::msleep(50);
            response.write(echo);
        } else if (request.path() == "/big") {
            response.write(QByteArray(1 << 20, 'b'), true);
        } else if (request.path() == "/block") {
            entered.release();
            release.acquire();
            response.write("released", true);
            ++finished;
        }
    }

    std::atomic<int> calls{0};
    std::atomic<int> finished{0};
    QSemaphore entered;
    QSemaphore release;
    QMutex served_mutex;
    QList<QByteArray> served;
};

class HttpListenerTest : public ::testing::Test
{
protected:
    // Most tests speak from one address: it may take every connection.
    static HttpServerConfig config()
    {
        HttpServerConfig config;
        config.port = PORT;
        config.maxConnectionsPerAddress = config.maxConnections;
        return config;
    }
    void start(const HttpServerConfig& server_config = config())
    {
        listener = std::make_unique<HttpListener>(server_config, &handler);
        ASSERT_TRUE(listener->isListening());
    }
    void TearDown() override
    {
        // Nothing must stay blocked in the handler when the listener goes.
        handler.release.release(100);
        listener.reset();
    }

    ScriptedHandler handler;
    std::unique_ptr<HttpListener> listener;
};

QByteArray get(const QByteArray& path, const QByteArray& version = "HTTP/1.1")
{
    return "GET " + path + ' ' + version + "\r\nHost: localhost\r\n\r\n";
}

QByteArray withBody(const QByteArray& method, qsizetype size)
{
    return method +
           " /final HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + QByteArray::number(size) +
           "\r\n\r\n" + QByteArray(size, 'x');
}

QByteArray chunkedBody(qsizetype size)
{
    QByteArray request =
        "PUT /final HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (qsizetype left = size; left > 0; left -= 1000) {
        const qsizetype part = std::min<qsizetype>(left, 1000);
        request += QByteArray::number(part, 16) + "\r\n" + QByteArray(part, 'y') + "\r\n";
    }
    return request + "0\r\n\r\n";
}

// Header lines enough that the library grows its read buffer while the head arrives.
QByteArray manyHeaders()
{
    QByteArray headers;
    for (int i = 0; i < 150; ++i)
        headers += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray(85, 'a') + "\r\n";
    return headers;
}

enum class Framing { Length, Chunked, ToClose };

bool waitFor(const std::function<bool()>& condition, int timeout_ms = 5000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Threads of this process.
int threadCount()
{
    return QDir(QStringLiteral("/proc/self/task"))
        .entryList(QDir::Dirs | QDir::NoDotAndDotDot)
        .size();
}

// Lets this process hold the connections of both sides of a flood.
void raiseDescriptorLimit()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Idle connections from `addresses` loopback addresses (127.0.<first>.1 and on), `each` from
// every one, opened in turns so that every address is there from the start.
std::vector<std::unique_ptr<RawHttpConnection>> idleConnections(int addresses, int each,
                                                                int first = 0)
{
    std::vector<std::unique_ptr<RawHttpConnection>> connections;
    for (int round = 0; round < each; ++round) {
        for (int i = 0; i < addresses; ++i) {
            const QByteArray source = "127.0." + QByteArray::number(first + i / 250) + '.' +
                                      QByteArray::number(1 + i % 250);
            connections.push_back(std::make_unique<RawHttpConnection>(PORT, source.constData()));
        }
    }
    return connections;
}

TEST_F(HttpListenerTest, AnswersRawRequestsAsTheHandlerWritesThem)
{
    start();
    struct Case
    {
        const char* name;
        QByteArray request;
        int status;
        QByteArray body;
        Framing framing;
        bool closes;
        int calls;
    };
    const Case cases[] = {
        {"final part", get("/final"), 200, "GET /final\n", Framing::Length, false, 1},
        {"query left out of the path", get("/final?a=1"), 200, "GET /final\n", Framing::Length,
         false, 1},
        {"method passed as sent", "get /final HTTP/1.1\r\nHost: h\r\n\r\n", 200, "get /final\n",
         Framing::Length, false, 1},
        {"non-final parts", get("/parts"), 200, "ab", Framing::Chunked, false, 1},
        {"nothing written", get("/none"), 200, "", Framing::Length, false, 1},
        {"status set", get("/status/404"), 404, "missing", Framing::Length, false, 1},
        {"invalid status set", get("/status/42"), 500, "missing", Framing::Length, false, 1},
        {"body with length", "POST /final HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
         200, "POST /final\nhello", Framing::Length, false, 1},
        {"length padded before its value",
         "POST /final HTTP/1.1\r\nHost: h\r\nContent-Length: \t  5\r\n\r\nhello", 200,
         "POST /final\nhello", Framing::Length, false, 1},
        {"chunked body", chunkedBody(5), 200, "PUT /final\nyyyyy", Framing::Length, true, 1},
        {"body at the limit", withBody("POST", LIMIT), 200,
         "POST /final\n" + QByteArray(LIMIT, 'x'), Framing::Length, false, 1},
        {"chunked body at the limit", chunkedBody(LIMIT), 200,
         "PUT /final\n" + QByteArray(LIMIT, 'y'), Framing::Length, true, 1},
        {"announced body over the limit", withBody("POST", LIMIT + 1), 413, "", Framing::Length,
         true, 0},
        {"announced body over the limit, waiting for 100 Continue",
         "PUT /final HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: "
         "1000000\r\n\r\n",
         413, "", Framing::Length, true, 0},
        {"chunked body over the limit", chunkedBody(LIMIT + 1), 413, "", Framing::Length, true, 0},
        {"HTTP/1.0, non-final parts", get("/parts", "HTTP/1.0"), 200, "ab", Framing::ToClose, true,
         1},
        {"HTTP/1.0 asking for keep-alive", "GET /final HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
         200, "GET /final\n", Framing::Length, true, 1},
        {"client asks to close", "GET /final HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", 200,
         "GET /final\n", Framing::Length, true, 1},
        {"absolute target, as a proxy sends it",
         "PUT http://127.0.0.1:10164/final HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}", 200,
         "PUT /final\n{}", Framing::Length, false, 1},
        {"absolute target, scheme in capitals, another host named",
         "GET HTTPS://example.org/final/x?a=1 HTTP/1.1\r\nHost: h\r\n\r\n", 200, "GET /final/x\n",
         Framing::Length, false, 1},
        {"absolute target naming no path", "GET http://h:1 HTTP/1.1\r\nHost: h\r\n\r\n", 200, "",
         Framing::Length, false, 1},
        {"asterisk target of OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 200, "",
         Framing::Length, false, 1},
        {"head that outgrows the first read buffer",
         "PUT /final?a=%41 HTTP/1.1\r\nHost: h\r\n" + manyHeaders() + "Content-Length: 2\r\n\r\n{}",
         200, "PUT /final\n{}", Framing::Length, false, 1},
        {"absolute target without a host",
         "PUT http:///final HTTP/1.1\r\nHost: h\r\n\r\n",
         400,
         {},
         Framing::Length,
         true,
         0},
        {"target that is neither a path nor absolute",
         "PUT final HTTP/1.1\r\nHost: h\r\n\r\n",
         400,
         {},
         Framing::Length,
         true,
         0},
        {"length with a sign",
         "POST /final HTTP/1.1\r\nHost: h\r\nContent-Length: +5\r\n\r\nhello",
         400,
         {},
         Framing::Length,
         true,
         0},
        {"length in hexadecimal",
         "POST /final HTTP/1.1\r\nHost: h\r\nContent-Length: 0x5\r\n\r\nhello",
         400,
         {},
         Framing::Length,
         true,
         0},
        {"two lengths in one line",
         "POST /final HTTP/1.1\r\nHost: h\r\nContent-Length: 5, 5\r\n\r\nhello",
         400,
         {},
         Framing::Length,
         true,
         0},
        {"request line without version", "GET /final\r\n\r\n", 400, {}, Framing::Length, true, 0},
        {"header line without colon",
         "GET /final HTTP/1.1\r\nHost: h\r\nno colon\r\n\r\n",
         400,
         {},
         Framing::Length,
         true,
         0},
        {"malformed length",
         "POST /final HTTP/1.1\r\nHost: h\r\nContent-Length: x\r\n\r\n",
         400,
         {},
         Framing::Length,
         true,
         0},
        {"malformed chunk",
         "POST /final HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
         400,
         {},
         Framing::Length,
         true,
         0},
        {"headers over the memory limit",
         "GET /final HTTP/1.1\r\nHost: h\r\nX: " + QByteArray(40000, 'a') + "\r\n\r\n",
         431,
         {},
         Framing::Length,
         true,
         0},
        {"garbage", "GARBAGE\r\n\r\n", 0, {}, Framing::Length, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageCapture capture;
        handler.calls = 0;
        RawHttpConnection connection(PORT);
        ASSERT_TRUE(connection.send(c.request));
        const HttpAnswer answer = connection.read();
        EXPECT_EQ(answer.status, c.status);
        if (!c.body.isNull()) {
            EXPECT_EQ(answer.body, c.body);
        }
        if (answer.status != 0) {
            EXPECT_EQ(answer.chunked, c.framing == Framing::Chunked);
            EXPECT_EQ(answer.hasHeader("Content-Length"), c.framing == Framing::Length);
        }
        EXPECT_EQ(handler.calls, c.calls);
        if (c.calls == 0 && c.status >= 400) {
            // Refused input leaves a trace in the log.
            EXPECT_TRUE(capture.contains(QtWarningMsg, QString::number(c.status)));
        }
        if (c.closes) {
            EXPECT_TRUE(connection.waitForClose());
        } else {
            // Kept alive: the same connection serves the next request.
            ASSERT_TRUE(connection.send(get("/final")));
            EXPECT_EQ(connection.read().body, "GET /final\n");
        }
    }
}

TEST_F(HttpListenerTest, AnswersPipelinedRequestsInOrder)
{
    start();
    RawHttpConnection connection(PORT);
    ASSERT_TRUE(connection.send(get("/final/1") + get("/parts") + get("/final/2")));
    EXPECT_EQ(connection.read().body, "GET /final/1\n");
    EXPECT_EQ(connection.read().body, "ab");
    EXPECT_EQ(connection.read().body, "GET /final/2\n");
}

TEST_F(HttpListenerTest, AnswersCompleteRequestsOfAClientThatHalfClosedAfterThem)
{
    start();
    struct Case
    {
        const char* name;
        QByteArray requests;
        QList<QByteArray> bodies;
    };
    const Case cases[] = {
        {"GET", get("/final"), {"GET /final\n"}},
        {"PUT with a length", withBody("PUT", 5), {"PUT /final\nxxxxx"}},
        {"PUT, chunked", chunkedBody(3), {"PUT /final\nyyy"}},
        {"HTTP/1.0", get("/final", "HTTP/1.0"), {"GET /final\n"}},
        {"two at once",
         get("/final/1") + withBody("POST", 2),
         {"GET /final/1\n", "POST /final\nxx"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        handler.calls = 0;
        RawHttpConnection connection(PORT);
        ASSERT_TRUE(connection.send(c.requests));
        ASSERT_TRUE(connection.shutdownWrite());
        for (const QByteArray& body : c.bodies) {
            const HttpAnswer answer = connection.read();
            EXPECT_EQ(answer.status, 200);
            EXPECT_EQ(answer.body, body);
        }
        EXPECT_EQ(handler.calls, c.bodies.size());
        // Nothing more can come: the server closes its side too.
        EXPECT_TRUE(connection.waitForClose());
    }
}

TEST_F(HttpListenerTest, ClosesConnectionsThatDoNotDeliverARequestInTimeButWaitsForHandlers)
{
    HttpServerConfig short_timeout = config();
    short_timeout.readTimeout = 1000;
    start(short_timeout);
    RawHttpConnection served_slowly(PORT);
    ASSERT_TRUE(served_slowly.send(get("/block")));
    ASSERT_TRUE(handler.entered.tryAcquire(1, 5000));
    const QByteArray partial[] = {
        "",
        "GET /final HTTP/1.1\r\nHost:",
        "POST /final HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc",
    };
    std::vector<std::unique_ptr<RawHttpConnection>> stalled;
    for (const QByteArray& bytes : partial) {
        stalled.push_back(std::make_unique<RawHttpConnection>(PORT));
        ASSERT_TRUE(stalled.back()->send(bytes));
    }
    // Others are served while those hang.
    EXPECT_EQ(httpExchange(PORT, get("/final")).status, 200);
    for (const auto& connection : stalled)
        EXPECT_TRUE(connection->waitForClose(5000));
    EXPECT_EQ(handler.calls, 2);

    // The time-out has passed for the request in the handler too; it is still answered.
    handler.release.release();
    EXPECT_EQ(served_slowly.read().body, "released");
    ASSERT_TRUE(served_slowly.send(get("/final")));
    EXPECT_EQ(served_slowly.read().status, 200);
}

TEST_F(HttpListenerTest, LetsGoAtOnceOfConnectionsWhosePeersHangUpMidRequest)
{
    raiseDescriptorLimit();
    // "At once" is measured against the read time-out: one far beyond the bound below, so that
    // a loaded machine may stretch the wait without the time-out ever doing the closing.
    HttpServerConfig long_timeout = config();
    long_timeout.readTimeout = 120000;
    start(long_timeout);
    constexpr int ADDRESSES = 200;
    // As many as the cap: held until the read time-out, they would shut everyone else out.
    static_assert(ADDRESSES == HttpServerConfig().maxConnections);
    const QByteArray incomplete[] = {
        "G",
        "GET /final HTTP/1.1\r\nHost: h\r\nX-Note: a",
        "POST /final HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc",
    };
    MessageCapture capture;
    for (const QByteArray& bytes : incomplete) {
        SCOPED_TRACE(bytes.constData());
        for (int i = 0; i < ADDRESSES; ++i) {
            const QByteArray source = "127.0.1." + QByteArray::number(1 + i);
            RawHttpConnection connection(PORT, source.constData());
            ASSERT_TRUE(connection.send(bytes));
        }
        // Well within the read time-out.
        EXPECT_TRUE(waitFor([] { return closeWaitCount(PORT) == 0; }, 30000))
            << closeWaitCount(PORT);
        EXPECT_EQ(httpExchange(PORT, get("/final")).status, 200);
        // With the exchange's connection still held, the next round's last peer would end its
        // first to make room, and that hang-up would never be seen.
        EXPECT_TRUE(waitFor([] { return orb::test::heldCount(PORT) == 0; }, 30000));
    }
    EXPECT_EQ(handler.calls, int(std::size(incomplete)));
    // The library says so for each.
    EXPECT_EQ(capture.count(QtWarningMsg, "closed by remote side with incomplete request"),
              ADDRESSES * int(std::size(incomplete)));
}

TEST_F(HttpListenerTest, AnswersParallelConnectionsEachWithItsOwnBody)
{
    start();
    constexpr int CLIENTS = 50;
    std::vector<HttpAnswer> answers(CLIENTS);
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.emplace_back([i, &answers] {
            answers[i] = httpExchange(PORT, get("/slow/" + QByteArray::number(i)), 10000);
        });
    }
    for (std::thread& client : clients)
        client.join();
    for (int i = 0; i < CLIENTS; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(answers[i].status, 200);
        EXPECT_EQ(answers[i].body, "GET /slow/" + QByteArray::number(i) + '\n');
    }
}

TEST_F(HttpListenerTest, Answers503WhileEveryThreadIsBusyAndServesOnceOneIsFree)
{
    HttpServerConfig few_threads = config();
    few_threads.maxThreads = 3;
    start(few_threads);
    std::vector<HttpAnswer> blocked(3);
    std::vector<std::thread> clients;
    for (HttpAnswer& answer : blocked)
        clients.emplace_back([&answer] { answer = httpExchange(PORT, get("/block"), 10000); });
    ASSERT_TRUE(handler.entered.tryAcquire(3, 5000));

    MessageCapture capture;
    RawHttpConnection extra(PORT);
    ASSERT_TRUE(extra.send(get("/final")));
    EXPECT_EQ(extra.read().status, 503);
    EXPECT_TRUE(capture.contains(QtWarningMsg, "503"));
    EXPECT_EQ(handler.calls, 3);

    handler.release.release(3);
    for (std::thread& client : clients)
        client.join();
    for (const HttpAnswer& answer : blocked)
        EXPECT_EQ(answer.body, "released");
    ASSERT_TRUE(extra.send(get("/final")));
    EXPECT_EQ(extra.read().body, "GET /final\n");
}

TEST_F(HttpListenerTest, StopWaitsForRunningHandlersAndCallsNoOther)
{
    start();
    RawHttpConnection observer(PORT);
    ASSERT_TRUE(observer.send(get("/final")));
    ASSERT_EQ(observer.read().status, 200);
    std::thread blocked([] { httpExchange(PORT, get("/block"), 10000); });
    ASSERT_TRUE(handler.entered.tryAcquire(1, 5000));

    // Released only once the stop is seen: from then on a new request gets 503 untouched.
    std::atomic<int> calls_at_stop{-1};
    std::thread releaser([&] {
        for (int i = 0; i < 500; ++i) {
            if (!observer.send(get("/final")))
                break;
            if (observer.read().status == 503) {
                calls_at_stop = handler.calls.load();
                break;
            }
        }
        handler.release.release();
    });
    listener.reset();
    releaser.join();
    blocked.join();

    EXPECT_EQ(handler.finished, 1);
    EXPECT_GE(calls_at_stop, 0);
    EXPECT_EQ(handler.calls, calls_at_stop);
}

TEST_F(HttpListenerTest, CloseRefusesLaterRequestsAtOnceWhileRunningOnesFinish)
{
    start();
    RawHttpConnection observer(PORT);
    ASSERT_TRUE(observer.send(get("/final")));
    ASSERT_EQ(observer.read().status, 200);
    HttpAnswer blocked_answer;
    std::thread blocked([&] { blocked_answer = httpExchange(PORT, get("/block"), 10000); });
    ASSERT_TRUE(handler.entered.tryAcquire(1, 5000));

    // The close must not wait for the handler: the owner may have to serve what it waits for.
    listener->close();
    EXPECT_FALSE(listener->isListening());
    ASSERT_TRUE(observer.send(get("/final")));
    EXPECT_EQ(observer.read().status, 503);
    EXPECT_EQ(handler.calls, 2);

    handler.release.release();
    blocked.join();
    EXPECT_EQ(blocked_answer.status, 200);
    EXPECT_EQ(blocked_answer.body, "released");
    listener.reset();
}

TEST_F(HttpListenerTest, ReportsAPortThatCannotBeBound)
{
    start();
    MessageCapture capture;
    HttpListener second(config(), &handler);
    EXPECT_FALSE(second.isListening());
    EXPECT_TRUE(capture.contains(QtCriticalMsg, "HTTP listener not started on port 10164."));
    EXPECT_EQ(httpExchange(PORT, get("/final")).status, 200);
}

TEST_F(HttpListenerTest, ServesRequestsThatNeedNewThreadsWhileNoDescriptorIsLeft)
{
    start();
    constexpr int CLIENTS = 4;
    std::vector<std::unique_ptr<RawHttpConnection>> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.push_back(std::make_unique<RawHttpConnection>(PORT));
        // One at a time: one connection thread serves them all, and the connection is taken.
        ASSERT_TRUE(clients.back()->send(get("/final")));
        ASSERT_EQ(clients.back()->read().status, 200);
    }

    DescriptorExhaustion exhaustion(EXHAUSTION_HEADROOM);
    ASSERT_TRUE(exhaustion.takeAll());
    // At once, so that the listener must start threads for them now.
    for (const auto& client : clients)
        ASSERT_TRUE(client->send(get("/block")));
    ASSERT_TRUE(handler.entered.tryAcquire(CLIENTS, 5000));
    handler.release.release(CLIENTS);
    for (const auto& client : clients)
        EXPECT_EQ(client->read().body, "released");
}

TEST_F(HttpListenerTest, ResumesAcceptingOnItsOwnAfterRunningOutOfDescriptors)
{
    start();
    constexpr int CLIENTS = 4;
    std::vector<std::unique_ptr<RawHttpConnection>> late;
    for (int i = 0; i < CLIENTS; ++i)
        late.push_back(std::make_unique<RawHttpConnection>(PORT, nullptr, false));
    MessageCapture capture;
    {
        DescriptorExhaustion exhaustion(EXHAUSTION_HEADROOM);
        ASSERT_TRUE(exhaustion.takeAll());
        for (const auto& connection : late)
            ASSERT_TRUE(connection->connect());
        ASSERT_TRUE(waitFor([&] { return capture.contains(QtWarningMsg, "accept"); }));
        // However many times it tries meanwhile, the episode is one line.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (const auto& connection : late) {
        ASSERT_TRUE(connection->send(get("/final")));
        EXPECT_EQ(connection->read().body, "GET /final\n");
    }
    EXPECT_EQ(capture.count(QtWarningMsg, "accept"), 1);
    EXPECT_EQ(capture.count(QtWarningMsg,
                            "HTTP listener on port 10164 cannot accept connections for now"),
              1);
}

TEST_F(HttpListenerTest, ClosesConnectionsOverAnAddressShareAndMakesRoomForNewPeers)
{
    HttpServerConfig capped = config();
    capped.maxConnections = 5;
    capped.maxConnectionsPerAddress = 3;
    start(capped);
    struct Case
    {
        const char* source;
        bool served;
    };
    const Case cases[] = {
        {"127.0.0.1", true},  {"127.0.0.1", true}, {"127.0.0.1", true},
        {"127.0.0.1", false}, {"127.0.0.2", true}, {"127.0.0.2", true},
    };
    MessageCapture capture;
    std::vector<std::unique_ptr<RawHttpConnection>> held;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        auto connection = std::make_unique<RawHttpConnection>(PORT, c.source);
        ASSERT_TRUE(connection->isConnected());
        if (c.served) {
            ASSERT_TRUE(connection->send(get("/final")));
            EXPECT_EQ(connection->read().status, 200);
            held.push_back(std::move(connection));
        } else {
            // Closed before any request.
            EXPECT_TRUE(connection->waitForClose());
        }
    }
    EXPECT_TRUE(capture.contains(QtWarningMsg,
                                 "HTTP listener on port 10164 closed a connection from 127.0.0.1 "
                                 "at once: its connection limit per address (3) is reached."));

    // Every place is taken: a new peer gets the place of the connection answered longest ago,
    // the first one, whose peer sees it closed; the others go on.
    RawHttpConnection newcomer(PORT, "127.0.0.3");
    ASSERT_TRUE(newcomer.send(get("/final")));
    EXPECT_EQ(newcomer.read().status, 200);
    EXPECT_TRUE(held.front()->waitForClose());
    for (std::size_t i = 1; i < held.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(held[i]->send(get("/final")));
        EXPECT_EQ(held[i]->read().status, 200);
    }
    // A connection whose request is being served keeps its place: with all of them busy, the
    // cap holds.
    held.erase(held.begin());
    for (const auto& connection : held)
        ASSERT_TRUE(connection->send(get("/block")));
    ASSERT_TRUE(newcomer.send(get("/block")));
    ASSERT_TRUE(handler.entered.tryAcquire(5, 5000));
    RawHttpConnection turned_away(PORT, "127.0.0.4");
    EXPECT_TRUE(turned_away.waitForClose());
    handler.release.release(5);
    for (const auto& connection : held)
        EXPECT_EQ(connection->read().body, "released");
    EXPECT_TRUE(capture.contains(QtWarningMsg, "that waited longest for a request"));
}

TEST_F(HttpListenerTest, ServesANewPeerWhileOthersHoldEveryConnectionIdleOrTrickling)
{
    raiseDescriptorLimit();
    HttpServerConfig shared = config();
    shared.maxConnectionsPerAddress = HttpServerConfig().maxConnectionsPerAddress;
    start(shared);
    constexpr int CAP = 200;
    struct Case
    {
        const char* name;
        int addresses;
        int each;
        bool trickle;
    };
    const Case cases[] = {
        {"200 idle from 2 addresses", 2, 100, false},
        {"200 trickling from 200 addresses", 200, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageCapture capture;
        auto holders = idleConnections(c.addresses, c.each, 5);
        std::atomic<bool> done{false};
        std::thread trickler;
        if (c.trickle) {
            // One byte of a request from each, every second.
            trickler = std::thread([&] {
                const QByteArray request = "GET /final HTTP/1.1\r\nHost: h\r\nX-Slow: ";
                for (int i = 0; !done; ++i) {
                    for (const auto& holder : holders)
                        holder->send(request.mid(i % request.size(), 1));
                    for (int wait = 0; wait < 10 && !done; ++wait)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
        }
        // What the listener holds of them: no more than an address's share from each. Seen well
        // before the read time-out (10 s) lets go of idle ones.
        const int held = std::min(CAP, c.addresses * std::min(c.each, 16));
        EXPECT_TRUE(waitFor([&] { return orb::test::tcpStateCount(PORT, "01") == held; }, 5000))
            << orb::test::tcpStateCount(PORT, "01");

        // A new peer is served, again and again, each time on a connection of its own.
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            const auto asked = std::chrono::steady_clock::now();
            const HttpAnswer answer = httpExchange(PORT, get("/final"), 10000);
            const auto took = std::chrono::steady_clock::now() - asked;
            EXPECT_EQ(answer.status, 200);
            std::cout << c.name << ": answered " << answer.status << " after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms\n";
        }
        EXPECT_TRUE(capture.contains(QtWarningMsg, held == CAP
                                                       ? "that waited longest for a request"
                                                       : "its connection limit per address (16)"));
        done = true;
        if (trickler.joinable())
            trickler.join();
        holders.clear();
        EXPECT_TRUE(waitFor([] { return orb::test::heldCount(PORT) == 0; }, 20000));
    }
}

TEST_F(HttpListenerTest, EndsARequestThatTricklesInPastTheReadTimeout)
{
    HttpServerConfig short_timeout = config();
    short_timeout.readTimeout = 1000;
    start(short_timeout);
    MessageCapture capture;
    // Each byte comes well within the read time-out; the request as a whole never does.
    RawHttpConnection trickling(PORT);
    const QByteArray request = "GET /final HTTP/1.1\r\nHost: h\r\nX-Slow: " + QByteArray(500, 'a');
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    for (int i = 0; i < request.size() && !closed; ++i) {
        if (!trickling.send(request.mid(i, 1)))
            break;
        closed = trickling.waitForClose(100);
    }
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(closed);
    std::cout << "closed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    // The read time-out and a turn of the check (a quarter of it), so that merely idle
    // connections are the library's to close.
    EXPECT_TRUE(capture.contains(QtWarningMsg, "no complete request within 1250 ms"));
    EXPECT_EQ(handler.calls, 0);
    // A request that arrives whole in time is served as ever.
    EXPECT_EQ(httpExchange(PORT, get("/final")).status, 200);
}

TEST_F(HttpListenerTest, StopsPromptlyWhileKeptAliveAndBusyClientsGoOnAsking)
{
    start();
    std::vector<std::unique_ptr<RawHttpConnection>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<RawHttpConnection>(PORT));
        ASSERT_TRUE(idle.back()->send(get("/final")));
        ASSERT_EQ(idle.back()->read().status, 200);
    }
    std::atomic<bool> done{false};
    std::atomic<int> served{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> busy;
    for (int i = 0; i < 40; ++i) {
        busy.emplace_back([&] {
            RawHttpConnection connection(PORT);
            while (!done && connection.send(get("/slow"))) {
                const HttpAnswer answer = connection.read();
                if (answer.status == 200)
                    ++served;
                else if (answer.status == 0)
                    break;
                else if (answer.status != 503)
                    ++wrong;
            }
        });
    }
    ASSERT_TRUE(waitFor([&] { return served >= 200; }, 20000));

    // Requests in flight finish or get 503; nothing waits for the clients to go.
    const auto started = std::chrono::steady_clock::now();
    listener.reset();
    const auto took = std::chrono::steady_clock::now() - started;
    done = true;
    for (std::thread& client : busy)
        client.join();
    std::cout << "stop under load took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(wrong, 0);
    for (const auto& connection : idle)
        EXPECT_TRUE(connection->waitForClose());
}

TEST_F(HttpListenerTest, LetsGoOfConnectionsOverTheCapFromManyAddressesAndStillStopsPromptly)
{
    raiseDescriptorLimit();
    start();
    constexpr int ADDRESSES = 58;
    constexpr int EACH = 5;
    constexpr int CAP = 200;
    MessageCapture capture;
    const auto flood_start = std::chrono::steady_clock::now();
    auto flood = idleConnections(ADDRESSES, EACH);
    for (const auto& connection : flood)
        ASSERT_TRUE(connection->isConnected());

    // As many as are over the cap are closed at once: the oldest make room for the newest.
    constexpr int OVER = ADDRESSES * EACH - CAP;
    EXPECT_TRUE(waitFor([] { return closeWaitCount(PORT, true) >= OVER; }, 20000))
        << closeWaitCount(PORT, true);
    const auto flood_took = std::chrono::steady_clock::now() - flood_start;
    EXPECT_TRUE(capture.contains(QtWarningMsg, "its connection limit (200) is reached."));
    // One line of each kind (closed at once, closed to make room) at most every ten seconds, not
    // one per connection; and the library never had to refuse one itself.
    const int report_bound =
        2 * (1 + int(std::chrono::duration_cast<std::chrono::seconds>(flood_took).count() / 10));
    EXPECT_LE(capture.count(QtWarningMsg, "limit"), report_bound);
    EXPECT_FALSE(capture.contains(QtWarningMsg, "Server reached connection limit"));
    // Those held are served; the others were closed without a word.
    int served = 0;
    for (const auto& connection : flood) {
        if (connection->send(get("/final")) && connection->read().status == 200)
            ++served;
    }
    EXPECT_EQ(served, CAP);

    // The peers go: the listener closes its side of every one and serves again.
    flood.clear();
    EXPECT_TRUE(waitFor([] { return closeWaitCount(PORT) == 0; }, 20000)) << closeWaitCount(PORT);
    EXPECT_EQ(httpExchange(PORT, get("/final")).status, 200);
    EXPECT_TRUE(waitFor([] { return orb::test::heldCount(PORT) == 0; }, 20000));

    // Every place came free: the cap is met again exactly, and one more takes the place of one.
    auto again = idleConnections(CAP / 2, 2, 1);
    EXPECT_TRUE(waitFor([] { return orb::test::tcpStateCount(PORT, "01") == CAP; }, 20000))
        << orb::test::tcpStateCount(PORT, "01");
    RawHttpConnection extra(PORT, "127.0.3.1");
    ASSERT_TRUE(extra.send(get("/final")));
    EXPECT_EQ(extra.read().status, 200);
    served = 0;
    for (const auto& connection : again) {
        if (connection->send(get("/final")) && connection->read(1000).status == 200)
            ++served;
    }
    EXPECT_EQ(served, CAP - 1);

    // The stop waits for none of them. Bounded, so that a hung stop fails instead of hanging.
    auto stopped = std::async(std::launch::async, [this] { listener.reset(); });
    if (stopped.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the listener did not stop";
        std::_Exit(EXIT_FAILURE);
    }
}

TEST_F(HttpListenerTest, RefusesARequestFramedTwoWaysOrFoldedOrMalformedBeforeTheHandlerSeesIt)
{
    start();
    const QByteArray smuggled =
        "PUT /final/smuggled HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\n{}";
    const QByteArray smuggled_length = QByteArray::number(smuggled.size());
    struct Case
    {
        const char* name;
        QByteArray head;
        QByteArray headers;
        QByteArray body;
        const char* reason;
    };
    // Enough header lines after a fold that the library moves its read buffer past where it put
    // the folded header's name.
    QByteArray filler;
    for (int i = 0; i < 170; ++i)
        filler += "X-Filler-" + QByteArray::number(i) + ": " + QByteArray(85, 'a') + "\r\n";
    const QByteArray put = "PUT /final HTTP/1.1\r\nHost: h\r\n";
    const QByteArray get = "GET /final HTTP/1.1\r\nHost: h\r\n";
    const QByteArray zero(1, '\0');
    const Case cases[] = {
        {"a second, longer length hiding a request", put,
         "Content-Length: 2\r\nContent-Length: " + QByteArray::number(2 + smuggled.size()) + "\r\n",
         "{}" + smuggled, "its length more than once"},
        {"the same length twice", put, "Content-Length: 2\r\ncontent-length: 2\r\n", "{}",
         "its length more than once"},
        {"a length, then chunked", put, "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n",
         "2\r\n{}\r\n0\r\n\r\n", "both a length and a transfer encoding"},
        {"chunked, then a length", put, "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n",
         "2\r\n{}\r\n0\r\n\r\n", "both a length and a transfer encoding"},
        {"chunked twice", put, "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
         "2\r\n{}\r\n0\r\n\r\n", "transfer encoding more than once"},
        {"an encoding the body is not read by", put, "Transfer-Encoding: gzip, chunked\r\n",
         "2\r\n{}\r\n0\r\n\r\n", "not chunked alone"},
        // A proxy that joins the folded line reads a length that covers the request behind.
        {"a length folded with a blank", get, "Content-Length: 0\r\n " + smuggled_length + "\r\n",
         smuggled, "folds a header"},
        {"a length folded with a tab", get, "Content-Length: 0\r\n\t" + smuggled_length + "\r\n",
         smuggled, "folds a header"},
        {"a length folded into a list", get, "Content-Length: 0\r\n ," + smuggled_length + "\r\n",
         smuggled, "folds a header"},
        {"another header folded twice", put, "X-Note: a\r\n b\r\n\t c\r\nContent-Length: 2\r\n",
         "{}", "folds a header"},
        {"a fold, then headers that outgrow the read buffer", get,
         "Content-Length: 0\r\n " + smuggled_length + "\r\n" + filler, smuggled, "folds a header"},
        {"a fold right after the request line", "GET /final HTTP/1.1\r\n",
         " Host: h\r\nContent-Length: 0\r\n", smuggled, "folds a header"},
        // The library takes no length from a name that is not "Content-Length" exactly; a reader
        // that trims the name, or the blanks around it, reads the length and the request behind.
        {"a blank before the colon", get, "Content-Length : " + smuggled_length + "\r\n", smuggled,
         "not a token"},
        {"a tab before the colon", get, "Content-Length\t: " + smuggled_length + "\r\n", smuggled,
         "not a token"},
        {"a vertical tab leading the name", get, "\vContent-Length: " + smuggled_length + "\r\n",
         smuggled, "not a token"},
        {"a form feed leading the name", get, "\fContent-Length: " + smuggled_length + "\r\n",
         smuggled, "not a token"},
        // The library ends a value at a zero byte, a reader that takes it for a blank does not.
        {"a zero byte in the length", get,
         "Content-Length: 0" + QByteArray(1, '\0') + ' ' + smuggled_length + "\r\n", smuggled,
         "zero byte"},
        {"two zero bytes in the last header", put,
         "Content-Length: 2\r\nX-Note: a" + QByteArray(2, '\0') + "b\r\n", "{}", "zero byte"},
        {"a zero byte in a header amid others", put,
         "X-Note: a" + QByteArray(1, '\0') + "b\r\nContent-Length: 2\r\n", "{}", "zero byte"},
        // A lone carriage return ends the line to some readers, not to the library.
        {"a length behind a lone carriage return", get,
         "X-Note: a\rContent-Length: " + smuggled_length + "\r\n", smuggled, "control character"},
        // The library reads the body of "chunked " to the connection's close: a hang, then nothing.
        {"chunked with a trailing blank", put, "Transfer-Encoding: chunked \r\n",
         "2\r\n{}\r\n0\r\n\r\n", "not chunked alone"},
        {"chunked with a trailing tab", put, "Transfer-Encoding: chunked\t\r\n",
         "2\r\n{}\r\n0\r\n\r\n", "not chunked alone"},
        // The library ends the method and the target at a zero byte; a reader that takes it for a
        // blank, or drops it, reads another method or another path.
        {"a zero byte in the method", "PUT" + zero + "X /final HTTP/1.1\r\nHost: h\r\n",
         "Content-Length: 2\r\n", "{}", "request line holds a zero byte"},
        {"a zero byte between two methods", "PUT" + zero + "GET /final HTTP/1.1\r\nHost: h\r\n",
         "Content-Length: 2\r\n", "{}", "request line holds a zero byte"},
        {"a zero byte in the target", "PUT /final" + zero + "/x HTTP/1.1\r\nHost: h\r\n",
         "Content-Length: 2\r\n", "{}", "request line holds a zero byte"},
        {"a control character in the method", "P\x01UT /final HTTP/1.1\r\nHost: h\r\n",
         "Content-Length: 2\r\n", "{}", "method is not a token"},
        {"a lone carriage return in the target", "PUT /final\rX HTTP/1.1\r\nHost: h\r\n",
         "Content-Length: 2\r\n", "{}", "target holds a control character"},
        {"a tab in the target", "PUT /final\tX HTTP/1.1\r\nHost: h\r\n", "Content-Length: 2\r\n",
         "{}", "target holds a control character"},
        // A reader of URIs takes the path for the fragment here, and the authority for the path.
        {"a fragment in an absolute target",
         "PUT http://127.0.0.1:10164#/final HTTP/1.1\r\nHost: h\r\n", "Content-Length: 2\r\n", "{}",
         "target holds a fragment"},
        {"a fragment after the path", "PUT /final#x HTTP/1.1\r\nHost: h\r\n",
         "Content-Length: 2\r\n", "{}", "target holds a fragment"},
        // Trailer lines as header lines.
        {"a trailer name that is not a token", put, "Transfer-Encoding: chunked\r\n",
         "2\r\n{}\r\n0\r\nX-Note : a\r\n\r\n", "trailer name is not a token"},
        {"a lone carriage return in a trailer", put, "Transfer-Encoding: chunked\r\n",
         "2\r\n{}\r\n0\r\nX-Note: a\rContent-Length: 5\r\n\r\n", "trailer X-Note holds a control"},
        {"a zero byte in a trailer amid others", put, "Transfer-Encoding: chunked\r\n",
         "2\r\n{}\r\n0\r\nX-Note: a" + zero + "b\r\nX-Other: c\r\n\r\n",
         "trailer holds a zero byte"},
        {"a zero byte in the last trailer", put, "Transfer-Encoding: chunked\r\n",
         "2\r\n{}\r\n0\r\nX-Note: a" + zero + "b\r\n\r\n", "trailer holds a zero byte"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageCapture capture;
        handler.calls = 0;
        RawHttpConnection connection(PORT);
        ASSERT_TRUE(connection.send(c.head + c.headers + "\r\n" + c.body));
        EXPECT_EQ(connection.read().status, 400);
        EXPECT_TRUE(connection.waitForClose());
        // Nothing after the refusal is taken for a request of its own.
        EXPECT_EQ(connection.read(100).status, 0);
        EXPECT_EQ(handler.calls, 0);
        EXPECT_TRUE(capture.contains(QtWarningMsg, "answered 400"));
        EXPECT_TRUE(capture.contains(QtWarningMsg, c.reason));
    }
}

TEST_F(HttpListenerTest, ReadsNothingAfterAChunkedBodyOnItsConnection)
{
    start();
    const QByteArray chunked_put =
        "PUT /final HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n";
    const QByteArray smuggled = get("/final/smuggled");
    const QByteArray zero(1, '\0');
    // The library ends the trailer at a line that is a zero byte, a reader in front reads on.
    const struct
    {
        const char* name;
        QByteArray request;
    } cases[] = {
        {"a request after the empty line", chunked_put + "\r\n" + smuggled},
        {"a zero byte as the trailer's last line", chunked_put + zero + "\r\n" + smuggled},
        {"a zero byte and a bare line feed", chunked_put + zero + "\n" + smuggled},
        {"a trailer, then a zero byte", chunked_put + "X-Note: a\r\n" + zero + "\r\n" + smuggled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            QMutexLocker lock(&handler.served_mutex);
            handler.served.clear();
        }
        RawHttpConnection connection(PORT);
        ASSERT_TRUE(connection.send(c.request));
        const HttpAnswer answer = connection.read();
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.body, "PUT /final\n{}");
        EXPECT_EQ(answer.header("Connection"), "close");
        EXPECT_TRUE(connection.waitForClose());
        EXPECT_EQ(connection.read(100).status, 0);
        QMutexLocker lock(&handler.served_mutex);
        EXPECT_EQ(handler.served, QList<QByteArray>{"/final"});
    }
}

TEST_F(HttpListenerTest, EndsAConnectionWhoseAnswerThePeerTakesTooSlowly)
{
    HttpServerConfig short_timeout = config();
    short_timeout.readTimeout = 1000;
    start(short_timeout);
    MessageCapture capture;
    // A small window, requests pipelined, and a few hundred bytes taken now and then: each write
    // of the library makes progress, so its own time-out never strikes.
    RawHttpConnection slow(PORT, nullptr, false);
    ASSERT_TRUE(slow.setReceiveBuffer(1024));
    ASSERT_TRUE(slow.connect());
    QByteArray pipelined;
    for (int i = 0; i < 20; ++i)
        pipelined += get("/big");
    ASSERT_TRUE(slow.send(pipelined));
    const auto started = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
        slow.drop(600);
        closed = slow.waitForClose(200);
    }
    EXPECT_TRUE(closed);
    std::cout << "closed after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms, " << handler.calls << " requests served\n";
    EXPECT_TRUE(capture.contains(QtWarningMsg, "its answer not taken within 1250 ms"));
    EXPECT_EQ(httpExchange(PORT, get("/final")).status, 200);
}

TEST_F(HttpListenerTest, GivesANewPeerThePlaceOfAConnectionWhoseAnswerIsNotTaken)
{
    // The read time-out far away: only the new peer can make room.
    HttpServerConfig capped = config();
    capped.maxConnections = 3;
    capped.readTimeout = 120000;
    start(capped);
    MessageCapture capture;
    std::vector<std::unique_ptr<RawHttpConnection>> stalled;
    for (int i = 0; i < capped.maxConnections; ++i) {
        stalled.push_back(std::make_unique<RawHttpConnection>(PORT, nullptr, false));
        ASSERT_TRUE(stalled.back()->setReceiveBuffer(1024));
        ASSERT_TRUE(stalled.back()->connect());
        ASSERT_TRUE(stalled.back()->send(get("/big") + get("/big")));
        // Its answer has begun.
        ASSERT_TRUE(stalled.back()->waitReadable());
    }
    // Once the answers have had their second to go out, a new peer is served.
    EXPECT_TRUE(waitFor(
        [] {
            RawHttpConnection fresh(PORT, "127.0.0.2");
            return fresh.send(get("/final")) && fresh.read(1000).status == 200;
        },
        10000));
    EXPECT_TRUE(capture.contains(QtWarningMsg, "that waited longest for its answer to be taken"));
    EXPECT_TRUE(stalled.front()->waitForClose(10000));
}

TEST_F(HttpListenerTest, ServesNoRequestOnAConnectionEndedBeforeItsTurn)
{
    // One place: each new connection ends the one before it, now and then in the turn between
    // its request's arrival and its hand-over to the handler.
    HttpServerConfig one_place = config();
    one_place.maxConnections = 1;
    start(one_place);
    constexpr int CLIENTS = 8;
    constexpr int TRIALS = 200;
    std::vector<std::vector<QByteArray>> answered(CLIENTS);
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([c, &answered] {
            for (int i = 0; i < TRIALS; ++i) {
                const QByteArray path =
                    "/final/" + QByteArray::number(c) + '/' + QByteArray::number(i);
                RawHttpConnection connection(PORT);
                if (connection.send("PUT " + path +
                                    " HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n") &&
                    connection.read(5000).status == 200)
                    answered[c].push_back(path);
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    QMutexLocker lock(&handler.served_mutex);
    std::cout << handler.served.size() << " of " << CLIENTS * TRIALS << " served\n";
    // Whatever the handler served was answered.
    for (const QByteArray& path : handler.served) {
        SCOPED_TRACE(path.constData());
        const std::vector<QByteArray>& of_client = answered[path.split('/').at(2).toInt()];
        EXPECT_NE(std::find(of_client.begin(), of_client.end(), path), of_client.end());
    }
}

TEST_F(HttpListenerTest, EndsConnectionThreadsThatStayIdleAndStartsNewOnesWhenAsked)
{
    HttpServerConfig short_idle = config();
    short_idle.idleThreadTimeout = 200;
    start(short_idle);
    const int before = threadCount();

    // A burst that needs a thread for each request.
    constexpr int BURST = 20;
    std::vector<std::unique_ptr<RawHttpConnection>> clients;
    for (int i = 0; i < BURST; ++i) {
        clients.push_back(std::make_unique<RawHttpConnection>(PORT));
        ASSERT_TRUE(clients.back()->send(get("/block")));
    }
    ASSERT_TRUE(handler.entered.tryAcquire(BURST, 5000));
    EXPECT_GE(threadCount(), before + BURST);
    handler.release.release(BURST);
    for (const auto& client : clients)
        EXPECT_EQ(client->read().body, "released");

    EXPECT_TRUE(waitFor([&] { return threadCount() <= before; }, 10000)) << threadCount();
    EXPECT_EQ(httpExchange(PORT, get("/final")).status, 200);
}

TEST_F(HttpListenerTest, ServesEveryRequestWhileIdleThreadsEndAllTheTime)
{
    HttpServerConfig no_idle = config();
    // Threads end between almost any two requests, also between a request's reservation of a
    // thread and its hand-over.
    no_idle.idleThreadTimeout = 1;
    start(no_idle);
    constexpr int CLIENTS = 16;
    constexpr int REQUESTS = 40;
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.emplace_back([&served] {
            RawHttpConnection connection(PORT);
            for (int r = 0; r < REQUESTS; ++r) {
                if (!connection.send(get("/final")) || connection.read(10000).status != 200)
                    return;
                ++served;
                if (r % 8 == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    }
    for (std::thread& client : clients)
        client.join();
    EXPECT_EQ(served, CLIENTS * REQUESTS);
}

} // namespace
