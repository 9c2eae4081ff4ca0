#pragma once

// A flood of connections on one port of the detached daemon, held while the test looks at the
// daemon, and the check that the daemon lives through it, keeps serving others and serves every
// port again once the flood has gone. Shared by the programs that run the daemon under different
// descriptor limits.

#include "wire_probes.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <memory>
#include <vector>

namespace orb::test {

enum class FloodedPort { ControlPanel, Http, OldMonitor, ControlSocket };

struct FloodCase
{
    const char* name;
    FloodedPort port;
};

// Whether the kernel holds nothing more of a TCP flood on the port for the daemon: no connection
// of this side still waits for room in the backlog and the listener's accept queue is empty. The
// test shares the daemon's network namespace, so /proc/net shows both sides.
inline bool tcpFloodTaken(quint16 port)
{
    const QByteArray hex_port = QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const QList<QByteArray> lines = DaemonRig::readFile(QString::fromLatin1(table)).split('\n');
        for (const QByteArray& line : lines) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() < 5)
                continue;
            const QByteArray state = fields[3];
            const bool listener = state == "0A" && fields[1].endsWith(':' + hex_port);
            const bool waiting = state == "02" && fields[2].endsWith(':' + hex_port);
            if (waiting || (listener && fields[4].split(':').value(1).toUInt(nullptr, 16) > 0))
                return false;
        }
    }
    return true;
}

// Panels and monitors show their handshake or key, so that the caps of the connections that did
// are met; HTTP and the control socket are flooded with idle connections.
inline const FloodCase FLOOD_CASES[] = {
    {"ControlPanel", FloodedPort::ControlPanel},
    {"Http", FloodedPort::Http},
    {"OldMonitor", FloodedPort::OldMonitor},
    {"ControlSocket", FloodedPort::ControlSocket},
};

inline void PrintTo(const FloodCase& flood_case, std::ostream* out)
{
    *out << flood_case.name;
}

inline std::string floodCaseName(const ::testing::TestParamInfo<FloodCase>& info)
{
    return info.param.name;
}

constexpr int FLOOD_CONNECTIONS = 1100;
// Bounds for a busy machine; a daemon in good order needs a fraction of them.
constexpr int FLOOD_OPEN_MS = 45000;
constexpr int TAKE_FLOOD_MS = 20000;
constexpr int SERVE_AGAIN_MS = 15000;

class PortFlood
{
public:
    PortFlood(FloodedPort port, const QString& control_socket)
        : m_port(port), m_control_socket(control_socket)
    {
    }

    // Opens connections until there are `count` or the time is up; `between` runs after every
    // fifty. A connection the daemon refuses or closes still counts: it was made.
    void open(int count, const std::function<void()>& between)
    {
        const QDeadlineTimer deadline(FLOOD_OPEN_MS);
        while (int(m_connections.size()) < count && !deadline.hasExpired()) {
            Descriptor connection = connectOne(deadline);
            if (!connection.isValid()) {
                // The control socket's backlog is full: let the daemon take some first.
                between();
                continue;
            }
            m_connections.push_back(std::move(connection));
            if (m_connections.size() % 50 == 0)
                between();
        }
    }

    int size() const { return int(m_connections.size()); }

    // Whether the daemon has taken the whole flood, and a new connection with a request of its
    // own is answered or closed at once.
    bool isTaken(int timeout_ms, const std::function<void()>& between) const
    {
        const QDeadlineTimer deadline(timeout_ms);
        const quint16 ports[] = {COMMUNICATION_PORT, HTTP_PORT, OLD_COMMUNICATION_PORT, 0};
        const quint16 port = ports[int(m_port)];
        const auto taken = [&] {
            between();
            return tcpFloodTaken(port);
        };
        if (port != 0 && !QTest::qWaitFor(taken, int(deadline.remainingTime())))
            return false;
        Descriptor connection;
        if (port != 0)
            connection = connectWith(port, QByteArray(), deadline);
        // A full backlog of the control socket refuses the connection rather than queueing it.
        while (port == 0 && !(connection = connectUnix(m_control_socket)).isValid() &&
               !deadline.hasExpired())
            QTest::qWait(10);
        const QByteArray requests[] = {
            QByteArray(), // the daemon speaks first
            "GET /api/status HTTP/1.1\r\nHost: x\r\n\r\n",
            monitorKey() + monitorCallFrame(1),
            "alive\r\n",
        };
        const QByteArray& request = requests[int(m_port)];
        if (!request.isEmpty())
            ::send(connection.fd(), request.constData(), size_t(request.size()), MSG_NOSIGNAL);
        bool closed = false;
        const QByteArray answer = receiveUntil(
            connection.fd(), deadline, [](const QByteArray& bytes) { return !bytes.isEmpty(); },
            &closed);
        return closed || !answer.isEmpty();
    }

private:
    // One connection waits for the daemon at most two seconds, so that a daemon that has
    // stopped taking connections still meets the whole flood.
    static QDeadlineTimer stepDeadline(const QDeadlineTimer& deadline)
    {
        return QDeadlineTimer(
            std::min<qint64>(2000, std::max<qint64>(0, deadline.remainingTime())));
    }

    // A panel answers the greeting with its handshake and a monitor waits for the answer to its
    // first call, as real ones do, so that each is authorised or keyed before the next comes
    // (or closed for a cap); HTTP and control-socket connections stay idle. One that the
    // backlog has no room for until the deadline stays silent.
    Descriptor connectOne(const QDeadlineTimer& deadline) const
    {
        const auto firstAnswer = [&](const Descriptor& connection) {
            receiveUntil(connection.fd(), stepDeadline(deadline),
                         [](const QByteArray& bytes) { return !bytes.isEmpty(); });
        };
        switch (m_port) {
        case FloodedPort::ControlPanel: {
            Descriptor panel = connectWith(COMMUNICATION_PORT, QByteArray(), deadline);
            firstAnswer(panel);
            const QByteArray handshake = panelHandshakeBytes();
            ::send(panel.fd(), handshake.constData(), size_t(handshake.size()), MSG_NOSIGNAL);
            return panel;
        }
        case FloodedPort::Http:
            return connectWith(HTTP_PORT, QByteArray(), deadline);
        case FloodedPort::OldMonitor: {
            Descriptor monitor =
                connectWith(OLD_COMMUNICATION_PORT, monitorKey() + monitorCallFrame(1), deadline);
            firstAnswer(monitor);
            return monitor;
        }
        case FloodedPort::ControlSocket:
            return connectUnix(m_control_socket);
        }
        return Descriptor();
    }

    // Waits until the backlog took the connection, so that the flood goes at the pace at which
    // the daemon takes connections rather than overflowing its backlog.
    static Descriptor connectWith(quint16 port, const QByteArray& first,
                                  const QDeadlineTimer& deadline)
    {
        Descriptor connection = connectTcp(port);
        pollfd connected{connection.fd(), POLLOUT, 0};
        if (connection.isValid() &&
            ::poll(&connected, 1,
                   int(std::max<qint64>(0, stepDeadline(deadline).remainingTime()))) > 0)
            ::send(connection.fd(), first.constData(), size_t(first.size()), MSG_NOSIGNAL);
        return connection;
    }

    FloodedPort m_port;
    QString m_control_socket;
    std::vector<Descriptor> m_connections;
};

// Polls until `check` holds, giving up early once the daemon has ended.
inline bool holdsWhileAlive(const ProcessFigures& daemon, const std::function<bool()>& check,
                            int timeout_ms = 10000)
{
    bool holds = false;
    return QTest::qWaitFor([&] { return (holds = check()) || !daemon.isAlive(); }, timeout_ms) &&
           holds;
}

// Floods the port while checking the daemon, then checks that every port serves again. With
// `bounded`, the daemon must also keep under three quarters of its descriptor limit and answer
// HTTP from another address during the flood; under a limit too small for all its caps together
// it need only take the flood, live through it and recover.
inline void floodAndRecover(FloodedPort port, pid_t daemon_pid, const QString& control_socket,
                            bool bounded)
{
    const ProcessFigures daemon(daemon_pid);
    const int limit = daemon.descriptorLimit();
    ASSERT_GT(limit, 0);
    int peak = daemon.openDescriptors();
    const auto sample = [&] { peak = std::max(peak, daemon.openDescriptors()); };
    {
        PortFlood flood(port, control_socket);
        flood.open(FLOOD_CONNECTIONS, sample);
        ASSERT_TRUE(daemon.isAlive()) << "ended during the flood";
        // Every connection over a cap is closed at once (or after a brief pause in accepting),
        // so the daemon takes the whole flood.
        EXPECT_EQ(flood.size(), FLOOD_CONNECTIONS);
        EXPECT_TRUE(flood.isTaken(TAKE_FLOOD_MS, sample));
        sample();

        EXPECT_TRUE(holdsWhileAlive(daemon, [&] {
            sample();
            return ntpAnswers();
        })) << "NTP during the flood";
        // Other clients go on asking during a flood; under the small limit they may be refused,
        // but they must not end the daemon.
        const bool served = holdsWhileAlive(daemon, [&] {
            sample();
            return statusCodeFrom("127.0.0.2") == 200;
        });
        EXPECT_TRUE(served || !bounded) << "HTTP from another address during the flood";
        sample();
        ASSERT_TRUE(daemon.isAlive()) << "ended during the flood";
        if (bounded) {
            EXPECT_LT(peak, limit * 3 / 4) << "descriptor limit " << limit;
        }
    }

    struct Service
    {
        const char* name;
        std::function<bool()> serves;
    };
    const Service services[] = {
        {"control panel", [] { return panelServes(); }},
        {"HTTP", [] { return statusCodeFrom(nullptr) == 200; }},
        {"old monitor", [] { return monitorServes(); }},
        {"control socket", [&] { return controlAnswer(control_socket, "alive") == "true"; }},
    };
    for (const Service& service : services) {
        SCOPED_TRACE(service.name);
        const bool served = holdsWhileAlive(daemon, service.serves, SERVE_AGAIN_MS);
        ASSERT_TRUE(daemon.isAlive()) << "ended after the flood";
        EXPECT_TRUE(served);
    }
}

// Runs the detached daemon under the descriptor limit for every case of a program.
class FloodFixture : public ::testing::TestWithParam<FloodCase>
{
protected:
    static void startDaemon(int descriptor_limit)
    {
        raiseOwnDescriptorLimit();
        s_rig = std::make_unique<DaemonRig>();
        s_rig->limitDescriptors(descriptor_limit);
        s_started = s_rig->startDetached();
    }
    static void TearDownTestSuite() { s_rig.reset(); }

    void SetUp() override
    {
        ASSERT_TRUE(s_started) << s_rig->log().constData();
        ASSERT_TRUE(ProcessFigures(s_rig->detachedPid()).isAlive()) << s_rig->log().constData();
    }

    void checkFlood(int descriptor_limit, bool bounded)
    {
        ASSERT_EQ(ProcessFigures(s_rig->detachedPid()).descriptorLimit(), descriptor_limit);
        floodAndRecover(GetParam().port, s_rig->detachedPid(), s_rig->folder() + "/tmp/orb.root",
                        bounded);
        if (::testing::Test::HasFailure())
            std::cerr << "the log's end:\n" << s_rig->log().right(1500).constData();
    }

    static std::unique_ptr<DaemonRig> s_rig;
    static bool s_started;
};

inline std::unique_ptr<DaemonRig> FloodFixture::s_rig;
inline bool FloodFixture::s_started = false;

} // namespace orb::test
