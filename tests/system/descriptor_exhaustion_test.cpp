// The real daemon run out of descriptors on purpose: held connections on every TCP port from many
// loopback addresses at once under a limit of 256, and a running daemon whose limit is lowered to
// a few above what it holds and then flooded, each time with a server list sent, which makes it
// start NTP client threads and host look-ups. It must live, stay under its limit where it can,
// and serve every port again afterwards. Figures come from /proc and the log file.

#include "port_flood.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QProcess>

#include <iostream>
#include <vector>

namespace {

using orb::test::DaemonRig;
using orb::test::Descriptor;
using orb::test::ProcessFigures;

constexpr int CONNECT_MS = 10000;
constexpr int SERVE_MS = 15000;
// The log's window per kind of message, and a little more.
constexpr qint64 LOG_WINDOW_MS = 10500;

// The first loopback addresses of the floods; each takes a few of them.
constexpr int FIRST_SOURCE = 20;

QByteArray source(int index)
{
    return "127.0.0." + QByteArray::number(FIRST_SOURCE + index);
}

// Connections opened all at once without waiting, each sending its first bytes once connected,
// and held until it goes.
class HeldConnections
{
public:
    void add(quint16 port, const QByteArray& from, const QByteArray& first = QByteArray())
    {
        Descriptor connection = orb::test::connectTcp(port, from.constData());
        if (connection.isValid())
            m_held.push_back({std::move(connection), first});
    }
    void addUnix(const QString& path)
    {
        Descriptor connection = orb::test::connectUnix(path);
        if (connection.isValid())
            m_held.push_back({std::move(connection), QByteArray()});
    }

    // Sends every first message once its connection is up; one that never comes up is left.
    void sendFirstBytes()
    {
        const QDeadlineTimer deadline(CONNECT_MS);
        for (Held& held : m_held) {
            if (held.first.isEmpty())
                continue;
            pollfd connected{held.connection.fd(), POLLOUT, 0};
            if (::poll(&connected, 1, int(std::max<qint64>(0, deadline.remainingTime()))) > 0)
                ::send(held.connection.fd(), held.first.constData(), size_t(held.first.size()),
                       MSG_NOSIGNAL);
        }
    }

    int size() const { return int(m_held.size()); }
    void clear() { m_held.clear(); }

private:
    struct Held
    {
        Descriptor connection;
        QByteArray first;
    };
    std::vector<Held> m_held;
};

QByteArray serverListBody(const QStringList& servers)
{
    return QJsonDocument(QJsonObject{{"servers", QJsonArray::fromStringList(servers)}})
        .toJson(QJsonDocument::Compact);
}

// An HTTP connection opened while descriptors are plenty and kept alive, on which a request can
// still be sent once the daemon refuses new connections.
class KeptAliveApi
{
public:
    bool open()
    {
        m_connection = orb::test::connectTcp(orb::test::HTTP_PORT, "127.0.0.9");
        // Its first request also starts the connection thread that the later one finds.
        return exchange("GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n") == 200;
    }
    // The status answered, 0 when none came.
    int put(const QByteArray& body)
    {
        return exchange("PUT /api/config HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Content-Length: " +
                        QByteArray::number(body.size()) + "\r\n\r\n" + body);
    }

private:
    int exchange(const QByteArray& request)
    {
        const QDeadlineTimer deadline(SERVE_MS);
        if (!orb::test::sendAll(m_connection.fd(), request, deadline))
            return 0;
        // Whole, so that nothing of it is taken for the next answer.
        const QByteArray answer =
            orb::test::receiveUntil(m_connection.fd(), deadline, [](const QByteArray& bytes) {
                const int end = bytes.indexOf("\r\n\r\n");
                if (end < 0)
                    return false;
                const QByteArray head = bytes.left(end).toLower();
                if (head.contains("transfer-encoding: chunked"))
                    return bytes.endsWith("\r\n0\r\n\r\n");
                const int length = head.indexOf("content-length: ");
                const int size =
                    length < 0 ? 0 : head.mid(length + 16).split('\r').value(0).toInt();
                return bytes.size() >= end + 4 + size;
            });
        return answer.startsWith("HTTP/1.1 ") ? answer.mid(9, 3).toInt() : 0;
    }

    Descriptor m_connection;
};

// The daemon's established connections on a local port (the test shares its network namespace,
// so /proc shows both sides; the daemon's side is the one whose local port it is).
int establishedOn(quint16 port)
{
    const QByteArray hex_port = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    int count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const QList<QByteArray> lines = DaemonRig::readFile(QString::fromLatin1(table)).split('\n');
        for (const QByteArray& line : lines) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            count += fields.size() > 3 && fields[3] == "01" && fields[1].endsWith(hex_port);
        }
    }
    return count;
}

// Sets the soft descriptor limit of a running process, keeping its hard limit.
bool setSoftLimit(pid_t pid, int soft, int hard)
{
    return QProcess::execute(QStringLiteral("/usr/bin/prlimit"),
                             {QStringLiteral("--pid"), QString::number(pid),
                              QStringLiteral("--nofile=%1:%2").arg(soft).arg(hard)}) == 0;
}

class DescriptorExhaustionTest : public ::testing::Test
{
protected:
    void SetUp() override { orb::test::raiseOwnDescriptorLimit(); }

    void startDaemon(int limit)
    {
        rig.limitDescriptors(limit);
        // Detached, as an operator runs it: only then does it have its control socket.
        ASSERT_TRUE(rig.startDetached()) << rig.log().constData();
        daemon = std::make_unique<ProcessFigures>(rig.detachedPid());
        ASSERT_EQ(daemon->descriptorLimit(), limit);
        controlSocket = rig.folder() + "/tmp/orb.root";
    }

    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "the log's end:\n" << rig.log().right(3000).constData() << '\n';
    }

    int sample()
    {
        peak = std::max(peak, daemon->openDescriptors());
        return peak;
    }

    // Every port serves again, one after the other, while the daemon lives.
    void expectEveryPortServes()
    {
        struct Port
        {
            const char* name;
            std::function<bool()> serves;
        };
        const Port ports[] = {
            {"control panel", [] { return orb::test::panelServes(); }},
            {"HTTP", [] { return orb::test::statusCodeFrom(nullptr) == 200; }},
            {"old monitor", [] { return orb::test::monitorServes(); }},
            {"control socket",
             [this] { return orb::test::controlAnswer(controlSocket, "alive") == "true"; }},
            {"NTP", [] { return orb::test::ntpAnswers(); }},
        };
        for (const Port& port : ports) {
            SCOPED_TRACE(port.name);
            EXPECT_TRUE(orb::test::holdsWhileAlive(*daemon, port.serves, SERVE_MS));
            ASSERT_TRUE(daemon->isAlive());
        }
    }

    DaemonRig rig;
    std::unique_ptr<ProcessFigures> daemon;
    QString controlSocket;
    int peak = 0;
};

TEST_F(DescriptorExhaustionTest, HeldConnectionsOnEveryPortLeaveRoomForANewServerUnderLimit256)
{
    constexpr int LIMIT = 256;
    startDaemon(LIMIT);
    EXPECT_TRUE(rig.log().contains("Connection caps in force: HTTP 129 (10 per address)"));
    KeptAliveApi api;
    ASSERT_TRUE(api.open());
    sample();

    // As reproduced: 99 idle HTTP connections from each of two addresses, 48 monitors (32 with
    // the key) and 32 panels with their handshake, here from many addresses and all at once.
    HeldConnections held;
    for (int i = 0; i < 99; ++i) {
        held.add(orb::test::HTTP_PORT, source(0));
        held.add(orb::test::HTTP_PORT, source(1));
        if (i < 48)
            held.add(orb::OLD_COMMUNICATION_PORT, source(2 + i % 8),
                     i < 32 ? orb::test::monitorKey() : QByteArray());
        if (i < 32)
            held.add(orb::COMMUNICATION_PORT, source(10 + i % 8), orb::test::panelHandshakeBytes());
    }
    held.sendFirstBytes();
    for (const quint16 port :
         {orb::test::HTTP_PORT, orb::OLD_COMMUNICATION_PORT, orb::COMMUNICATION_PORT})
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                sample();
                return orb::test::tcpFloodTaken(port);
            },
            CONNECT_MS));
    sample();
    // The caps fitted to the limit hold: 10 from each HTTP address (and the kept-alive one), 10
    // panels and 10 waiting, 20 monitors with the key and 10 waiting.
    EXPECT_LE(establishedOn(orb::test::HTTP_PORT), 2 * 10 + 1);
    EXPECT_LE(establishedOn(orb::COMMUNICATION_PORT), 10 + 10);
    EXPECT_LE(establishedOn(orb::OLD_COMMUNICATION_PORT), 20 + 10);

    // A new server: its client needs a thread, and the unresolvable one look-ups.
    const int status = api.put(serverListBody({"192.0.2.1", "no-such-host.invalid"}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return sample() && !daemon->isAlive(); }, 3000) == false);
    ASSERT_TRUE(daemon->isAlive()) << "ended at the server list";
    EXPECT_EQ(status, 200);
    EXPECT_LT(peak, LIMIT);
    std::cout << "peak " << peak << " of " << LIMIT << " descriptors, " << held.size()
              << " connections held\n";

    held.clear();
    expectEveryPortServes();
    EXPECT_LT(sample(), LIMIT);
    EXPECT_EQ(DaemonRig::getJson("/api/config").value("servers").toArray().size(), 2);
}

TEST_F(DescriptorExhaustionTest, LivesWhenItsLimitIsLoweredUnderItAndServesOnceItIsRaised)
{
    constexpr int HARD = 1024;
    startDaemon(HARD);
    const pid_t pid = rig.detachedPid();

    // The listeners' refusals share one call site, of which the log writes 10 lines in 10 s: each
    // round starts in a window of its own, so that its own lines show.
    QElapsedTimer round;
    for (const int above : {1, 2, 3, 4, 6, 8}) {
        SCOPED_TRACE(above);
        if (round.isValid())
            QTest::qWait(int(std::max<qint64>(0, LOG_WINDOW_MS - round.elapsed())));
        round.start();
        const qint64 log_start = rig.log().size();
        KeptAliveApi api;
        ASSERT_TRUE(api.open());
        const int limit = daemon->openDescriptors() + above;
        ASSERT_TRUE(setSoftLimit(pid, limit, HARD));
        ASSERT_EQ(daemon->descriptorLimit(), limit);

        // Every TCP port and the control socket at once, from many addresses.
        HeldConnections flood;
        for (int i = 0; i < 40; ++i) {
            flood.add(orb::test::HTTP_PORT, source(i % 16));
            flood.add(orb::OLD_COMMUNICATION_PORT, source(i % 16), orb::test::monitorKey());
            flood.add(orb::COMMUNICATION_PORT, source(i % 16), orb::test::panelHandshakeBytes());
            if (i % 4 == 0)
                flood.addUnix(controlSocket);
        }
        flood.sendFirstBytes();
        // A change of servers; it may be answered or not, but must not end the daemon.
        api.put(serverListBody({QStringLiteral("192.0.2.%1").arg(above),
                                QStringLiteral("no-such-host-%1.invalid").arg(above)}));
        // The limit is met: the listeners refuse for it, or cannot accept at all and pause.
        const QByteArray refused = " of " + QByteArray::number(limit) + " descriptors are open";
        EXPECT_TRUE(orb::test::holdsWhileAlive(
            *daemon,
            [&] {
                const QByteArray log = rig.log().mid(log_start);
                return log.contains(refused) || log.contains("(Too many open files)");
            },
            CONNECT_MS));
        // It is still short of descriptors while the flood waits, and lives.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !daemon->isAlive(); }, 1000) == false);
        ASSERT_TRUE(daemon->isAlive()) << "ended under the lowered limit";
        std::cout << "limit " << limit << ": " << daemon->openDescriptors() << " open\n";

        flood.clear();
        ASSERT_TRUE(setSoftLimit(pid, HARD, HARD));
        expectEveryPortServes();
    }
    // Every change of servers asked for is in force once descriptors are back.
    EXPECT_TRUE(QTest::qWaitFor(
        [] {
            return DaemonRig::getJson("/api/config")
                .value("servers")
                .toArray()
                .contains(QStringLiteral("192.0.2.8:123"));
        },
        SERVE_MS));
}

TEST_F(DescriptorExhaustionTest, RefusesToStartUnderALimitTooSmallToServe)
{
    struct Case
    {
        int limit;
        bool starts;
    };
    for (const Case& c : {Case{127, false}, Case{128, true}}) {
        SCOPED_TRACE(c.limit);
        DaemonRig run;
        run.limitDescriptors(c.limit);
        if (c.starts) {
            // Every cap at its smallest share, and every port serving.
            ASSERT_TRUE(run.startDetached()) << run.log().constData();
            EXPECT_TRUE(run.log().contains("Connection caps in force: HTTP 43 (3 per address)"));
            EXPECT_TRUE(orb::test::panelServes());
            EXPECT_TRUE(orb::test::monitorServes());
            continue;
        }
        const orb::test::ProgramRun start = run.run({QStringLiteral("-e")});
        EXPECT_EQ(start.exitCode, 1);
        EXPECT_TRUE(run.log().contains("The limit of open descriptors, 127, is below 128"))
            << run.log().constData();
        EXPECT_FALSE(run.log().contains("Connection caps in force"));
    }
}

} // namespace
