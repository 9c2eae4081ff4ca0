// What a single peer can make the real daemon spend, checked from outside under the descriptor
// limit of shells and system services (1024): monitors whose key and call arrive together, a
// stream of bad packets against the log file, a panel that never reads its answers, monitors
// that hold huge unfinished frames and a server list of a thousand entries. Figures come from
// /proc and the log file, never from timing. One daemon serves every check of this program.

#include "wire_probes.h"

#include <orb_types/config_data.h>

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>

#include <functional>
#include <memory>
#include <vector>

namespace {

using orb::test::DaemonRig;
using orb::test::Descriptor;
using orb::test::ProcessFigures;

constexpr int DESCRIPTOR_LIMIT = 1024;
constexpr qint64 MIB_IN_KIB = 1024;
// The sanitizer's allocator keeps freed memory in quarantine (kept small for this daemon) and
// adds shadow memory, so its resident figures say little about ours; there the bounds only catch
// growth without end.
constexpr qint64 SANITIZER_SLACK_KIB = ORB_SANITIZED ? 160 * MIB_IN_KIB : 0;

class PeerLimitsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        orb::test::raiseOwnDescriptorLimit();
        if (ORB_SANITIZED) {
            // Read by the daemon the rig starts; this process has read its options already.
            const QByteArray options = qgetenv("ASAN_OPTIONS");
            qputenv("ASAN_OPTIONS",
                    options + (options.isEmpty() ? "" : ":") + "quarantine_size_mb=32");
        }
        s_rig = std::make_unique<DaemonRig>();
        s_rig->limitDescriptors(DESCRIPTOR_LIMIT);
        // The old monitor's port opens in a thread of its own, which may come after HTTP answers.
        s_started = s_rig->startForeground() &&
                    QTest::qWaitFor([] { return orb::test::monitorServes(); }, 20000);
        if (s_started)
            s_daemon = std::make_unique<ProcessFigures>(s_rig->foregroundPid());
    }
    static void TearDownTestSuite()
    {
        s_daemon.reset();
        s_rig.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_started) << s_rig->log().constData();
        ASSERT_TRUE(s_daemon->isAlive()) << "the daemon ended before";
        m_log_start = s_rig->log().size();
        ASSERT_EQ(s_daemon->descriptorLimit(), DESCRIPTOR_LIMIT);
    }
    void TearDown() override
    {
        if (HasFailure() && m_log_start >= 0)
            std::cerr << "the log's end:\n"
                      << s_rig->log().mid(m_log_start).right(1500).constData() << '\n';
    }

    static qint64 logSize() { return QFileInfo(s_rig->logPath()).size(); }

    // The servers in force, sorted: their order is not what these checks are about.
    static std::string configuredServers()
    {
        QStringList servers =
            DaemonRig::getJson("/api/config").value("servers").toVariant().toStringList();
        servers.sort();
        return servers.join(',').toStdString();
    }

    static std::unique_ptr<DaemonRig> s_rig;
    static std::unique_ptr<ProcessFigures> s_daemon;
    static bool s_started;
    int m_log_start = -1; // what the log held when this check began
};

std::unique_ptr<DaemonRig> PeerLimitsTest::s_rig;
std::unique_ptr<ProcessFigures> PeerLimitsTest::s_daemon;
bool PeerLimitsTest::s_started = false;

TEST_F(PeerLimitsTest, AnswersTwentyFourMonitorsWhoseKeyAndCallArriveTogether)
{
    constexpr int MONITORS = 24;
    const QDeadlineTimer deadline(15000);
    std::vector<Descriptor> monitors;
    // One after the other, each with its key and a call in one segment, as fast as this side
    // can: the daemon meets them together, most of them with their key not yet read.
    for (int i = 0; i < MONITORS; ++i) {
        monitors.push_back(orb::test::connectTcp(orb::OLD_COMMUNICATION_PORT));
        ASSERT_TRUE(orb::test::sendAll(monitors.back().fd(),
                                       orb::test::monitorKey() + orb::test::monitorCallFrame(i + 1),
                                       deadline));
    }
    int answered = 0;
    for (int i = 0; i < MONITORS; ++i) {
        SCOPED_TRACE(i);
        const QByteArray bytes = orb::test::receiveUntil(
            monitors[size_t(i)].fd(), deadline, [](const QByteArray& received) {
                return received.size() >= 4 &&
                       quint32(received.size()) - 4 >= qFromBigEndian<quint32>(received.data());
            });
        if (bytes.size() < 12)
            continue;
        QDataStream in(bytes.mid(4));
        in.setVersion(QDataStream::Qt_4_6);
        qint32 tag = 0;
        QByteArray payload;
        in >> tag >> payload;
        const auto answer = orb::test::RemintClient::readAnswer(payload);
        EXPECT_EQ(tag, orb::test::RemintClient::ACTIVATE_METHOD_ANSWER);
        EXPECT_EQ(answer.id, i + 1);
        answered += tag == orb::test::RemintClient::ACTIVATE_METHOD_ANSWER && answer.id == i + 1;
    }
    EXPECT_EQ(answered, MONITORS);
}

// A stream of bad input that the daemon refuses line by line; the last step proves that the
// daemon has read all of it.
struct BadStream
{
    const char* name;
    bool debug_logging;
    std::function<void()> send;
};

void sendUnknownIdsAsAuthorisedPanel()
{
    const QDeadlineTimer deadline(20000);
    const Descriptor panel = orb::test::connectTcp(orb::COMMUNICATION_PORT);
    QByteArray stream = orb::test::panelHandshakeBytes();
    for (int i = 0; i < 5000; ++i)
        stream += orb::test::panelMessage(0x0BADF00D);
    ASSERT_TRUE(orb::test::sendAll(panel.fd(), stream, deadline));
    // Either the state answer after the stream, or the daemon closes a panel that sends
    // nonsense: both come only once the stream was read.
    orb::test::sendAll(panel.fd(), orb::test::panelMessage(orb::RequestStateMsg), deadline);
    bool closed = false;
    const QByteArray answer = orb::test::receiveUntil(
        panel.fd(), deadline,
        [](const QByteArray& bytes) {
            return bytes.contains(orb::test::panelMessage(orb::StateMsg).left(4));
        },
        &closed);
    EXPECT_TRUE(closed || answer.contains(orb::test::panelMessage(orb::StateMsg).left(4)));
}

void sendUnknownIdsBeforeTheHandshake()
{
    for (int i = 0; i < 500; ++i) {
        const Descriptor stranger = orb::test::connectTcp(orb::COMMUNICATION_PORT);
        ASSERT_TRUE(orb::test::sendAll(stranger.fd(), orb::test::panelMessage(0x0BADF00D),
                                       QDeadlineTimer(3000)));
        ASSERT_TRUE(orb::test::waitForClose(stranger.fd(), 3000)) << i;
    }
}

void sendUnknownTagsAsKeyedMonitor()
{
    const QDeadlineTimer deadline(20000);
    orb::test::RemintClient monitor;
    ASSERT_TRUE(monitor.connectTo(orb::OLD_COMMUNICATION_PORT, orb::test::monitorKey()));
    for (int i = 0; i < 5000; ++i)
        if (!monitor.sendPacket(0x11223344, "x"))
            return; // closed by the daemon: that is an answer too
    EXPECT_TRUE(monitor.call("service_controller", "is_gps_valid()", "bool") ||
                monitor.waitForDisconnected(1000));
}

void sendNtpGarbage()
{
    QUdpSocket socket;
    for (int i = 0; i < 5000; ++i)
        socket.writeDatagram(QByteArray(1 + i % 40, char(i)), QHostAddress::LocalHost, 123);
    // Datagrams are read in their order: an answer to a request after them means they were read.
    EXPECT_TRUE(QTest::qWaitFor([] { return orb::test::ntpAnswers(); }, 10000));
}

TEST_F(PeerLimitsTest, KeepsTheLogSmallUnderAStreamOfBadPackets)
{
    // Thousands of refusals from one call site leave a few dozen lines.
    constexpr qint64 MAX_GROWTH = 64 * 1024;
    const BadStream streams[] = {
        {"unknown ids from an authorised panel", false, sendUnknownIdsAsAuthorisedPanel},
        {"unknown ids before the handshake", false, sendUnknownIdsBeforeTheHandshake},
        {"unknown tags from a keyed monitor", false, sendUnknownTagsAsKeyedMonitor},
        {"NTP garbage with debug logging on", true, sendNtpGarbage},
    };
    for (const BadStream& stream : streams) {
        SCOPED_TRACE(stream.name);
        if (stream.debug_logging) {
            ASSERT_EQ(DaemonRig::request("PUT", "/api/config", R"({"debug logging": true})").status,
                      200);
        }
        const qint64 before = logSize();
        stream.send();
        const qint64 growth = logSize() - before;
        if (stream.debug_logging) {
            ASSERT_EQ(
                DaemonRig::request("PUT", "/api/config", R"({"debug logging": false})").status,
                200);
        }
        ASSERT_TRUE(s_daemon->isAlive());
        EXPECT_LT(growth, MAX_GROWTH);
    }
}

TEST_F(PeerLimitsTest, ClosesAPanelThatNeverReadsItsAnswers)
{
    const qint64 idle_kib = s_daemon->residentKiB();
    const qint64 bound_kib = idle_kib + 64 * MIB_IN_KIB + SANITIZER_SLACK_KIB;
    // A small receive window, so that the daemon's own buffer fills soon.
    const Descriptor panel = orb::test::connectTcp(orb::COMMUNICATION_PORT, nullptr, 4096);
    ASSERT_TRUE(
        orb::test::sendAll(panel.fd(), orb::test::panelHandshakeBytes(), QDeadlineTimer(3000)));
    QByteArray requests;
    for (int i = 0; i < 1000; ++i)
        requests += orb::test::panelMessage(orb::RequestStateMsg);

    // Requests without reading until the daemon closes the connection, its memory passes the
    // bound or the time is up.
    bool closed = false;
    qint64 peak_kib = 0;
    const QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired() && peak_kib <= bound_kib) {
        peak_kib = std::max(peak_kib, s_daemon->residentKiB());
        pollfd ready{panel.fd(), POLLOUT, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        if (ready.revents & (POLLERR | POLLHUP) ||
            (::send(panel.fd(), requests.constData(), size_t(requests.size()), MSG_NOSIGNAL) < 0 &&
             errno != EAGAIN)) {
            closed = true;
            break;
        }
    }
    peak_kib = std::max(peak_kib, s_daemon->residentKiB());
    EXPECT_TRUE(closed);
    EXPECT_LE(peak_kib, bound_kib) << "idle " << idle_kib << " KiB";
    ASSERT_TRUE(s_daemon->isAlive());
    EXPECT_TRUE(orb::test::panelServes());
}

TEST_F(PeerLimitsTest, ClosesMonitorsBeyondTheBudgetForUnfinishedFrames)
{
    constexpr int MONITORS = 4;
    constexpr quint32 ANNOUNCED = 100 * 1024 * 1024;
    // Four of these pass the budget of 128 MiB by half, so that holding them all shows in the
    // resident figure beyond any slack.
    constexpr qint64 SENT = 48 * 1024 * 1024;
    const qint64 idle_kib = s_daemon->residentKiB();
    const qint64 bound_kib = idle_kib + 128 * MIB_IN_KIB + 32 * MIB_IN_KIB + SANITIZER_SLACK_KIB;

    struct Monitor
    {
        Descriptor socket;
        qint64 sent = 0;
        bool closed = false;
    };
    std::vector<Monitor> monitors(MONITORS);
    QByteArray opening = orb::test::monitorKey() + QByteArray(4, '\0');
    qToBigEndian<quint32>(ANNOUNCED, opening.data() + opening.size() - 4);
    for (Monitor& monitor : monitors) {
        monitor.socket = orb::test::connectTcp(orb::OLD_COMMUNICATION_PORT);
        ASSERT_TRUE(orb::test::sendAll(monitor.socket.fd(), opening, QDeadlineTimer(3000)));
    }

    // Round robin, so that the four frames grow together.
    const QByteArray chunk(256 * 1024, 'x');
    qint64 peak_kib = 0;
    const QDeadlineTimer deadline(60000);
    const auto busy = [&] {
        return std::any_of(monitors.begin(), monitors.end(),
                           [](const Monitor& m) { return !m.closed && m.sent < SENT; });
    };
    while (busy() && !deadline.hasExpired() && peak_kib <= bound_kib) {
        peak_kib = std::max(peak_kib, s_daemon->residentKiB());
        for (Monitor& monitor : monitors) {
            if (monitor.closed || monitor.sent >= SENT)
                continue;
            pollfd ready{monitor.socket.fd(), POLLOUT, 0};
            if (::poll(&ready, 1, 10) <= 0)
                continue;
            const ssize_t n = ::send(monitor.socket.fd(), chunk.constData(), size_t(chunk.size()),
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if ((ready.revents & (POLLERR | POLLHUP)) || (n < 0 && errno != EAGAIN))
                monitor.closed = true;
            else
                monitor.sent += std::max<ssize_t>(n, 0);
        }
    }
    // A close that comes while the last bytes are read.
    const QDeadlineTimer settle(1000);
    for (Monitor& monitor : monitors)
        if (!monitor.closed)
            monitor.closed = orb::test::waitForClose(
                monitor.socket.fd(), int(std::max<qint64>(0, settle.remainingTime())));
    peak_kib = std::max(peak_kib, s_daemon->residentKiB());

    const int closed = int(
        std::count_if(monitors.begin(), monitors.end(), [](const Monitor& m) { return m.closed; }));
    EXPECT_GE(closed, 1);
    EXPECT_LE(peak_kib, bound_kib) << "idle " << idle_kib << " KiB";
    ASSERT_TRUE(s_daemon->isAlive());
    monitors.clear();
    EXPECT_TRUE(orb::test::monitorServes());
}

TEST_F(PeerLimitsTest, RefusesAServerListOverSixteenAsAWholeWithoutStartingClients)
{
    // Short entries, so that a thousand of them stay under the HTTP body limit; the default port
    // is added to each.
    const auto servers = [](int count) {
        QStringList list;
        for (int i = 0; i < count; ++i)
            list << QStringLiteral("10.0.%1.%2").arg(i / 250).arg(1 + i % 250);
        return list;
    };
    const auto withPorts = [](QStringList list) {
        for (QString& server : list)
            server += QLatin1String(":123");
        list.sort();
        return list.join(',').toStdString();
    };
    const auto putBody = [](const QStringList& list) {
        return QJsonDocument(QJsonObject{{"servers", QJsonArray::fromStringList(list)}})
            .toJson(QJsonDocument::Compact);
    };
    ASSERT_EQ(DaemonRig::request("PUT", "/api/config", putBody({})).status, 200);
    // Sixteen clients and what serves them stay well inside this; a thousand would not.
    const int max_threads = s_daemon->threads() + 48;
    struct Case
    {
        int count;
        int status;
        bool applied;
    };
    for (const Case c : {Case{1000, 400, false}, Case{17, 400, false}, Case{16, 200, true}}) {
        SCOPED_TRACE(c.count);
        const std::string before = configuredServers();
        EXPECT_EQ(DaemonRig::request("PUT", "/api/config", putBody(servers(c.count))).status,
                  c.status);
        ASSERT_TRUE(s_daemon->isAlive());
        EXPECT_EQ(configuredServers(), c.applied ? withPorts(servers(c.count)) : before);
        EXPECT_LE(s_daemon->threads(), max_threads);
        EXPECT_LT(s_daemon->openDescriptors(), DESCRIPTOR_LIMIT / 4);
    }

    // The same list from a control panel is not applied either. Panels get a configuration
    // message echoed as it was sent, refused values and all; the answer to the request that
    // follows it holds the sixteen servers still in force.
    QTcpSocket panel;
    panel.connectToHost(QHostAddress::LocalHost, orb::COMMUNICATION_PORT);
    ASSERT_TRUE(panel.waitForConnected(3000));
    orb::ConfigData config;
    orb::NetAddressDataList list;
    for (const QString& text : servers(1000))
        list.append(orb::NetAddressData::fromString(text, 123));
    config.setServerList(list);
    orb::writeHandshake(&panel, orb::cpanelHandshake());
    orb::writeConfig(&panel, config);
    orb::writeRequestConfig(&panel);
    panel.flush();
    // The greeting and anything else between the configurations is passed over.
    const auto nextConfig = [&] {
        qint32 id = 0;
        int size = -1;
        while ((size = orb::test::nextPanelMessage(&panel, &id)) >= 0 && id != orb::ConfigMsg)
            panel.read(8 + size);
        bool ok = size >= 0;
        const orb::ConfigData config = ok ? orb::readConfig(&panel, size, &ok) : orb::ConfigData();
        EXPECT_TRUE(ok);
        return config;
    };
    EXPECT_EQ(nextConfig().serverList().size(), 1000);
    EXPECT_EQ(nextConfig().serverList().size(), 16);
    EXPECT_EQ(configuredServers(), withPorts(servers(16)));
    EXPECT_LE(s_daemon->threads(), max_threads);

    ASSERT_EQ(DaemonRig::request("PUT", "/api/config", putBody({})).status, 200);
}

// `count` labels of 63 letters joined by dots: a host name but for its length.
QString labels(int count, char letter)
{
    QStringList list;
    for (int i = 0; i < count; ++i)
        list.append(QString(63, QLatin1Char(letter)));
    return list.join(QLatin1Char('.'));
}

// A server name that no resolver takes would be looked up, and complained of, once a second for
// as long as it stays configured, and it would be saved: one request must not buy that.
TEST_F(PeerLimitsTest, RefusesAServerNameThatIsNoHostNameFromEitherDoorWithTheLogKeptShort)
{
    // As long as HTTP's body limit lets it through.
    const QString long_name = labels(250, 'a').left(15950);
    ASSERT_EQ(long_name.size(), 15950);
    // Lines of the refusals, and whatever the names would cost in the seconds that follow.
    constexpr qint64 MAX_GROWTH = 8 * 1024;
    constexpr int MAX_LINE = 2 * 1024;
    // The look-up of a configured name and the open of a configured port are tried every second.
    constexpr int WATCH_MS = 30000;
    const std::string before = configuredServers();
    const auto put = [](const char* key, const QJsonValue& value) {
        return DaemonRig::request(
                   "PUT", "/api/config",
                   QJsonDocument(QJsonObject{{key, value}}).toJson(QJsonDocument::Compact))
            .status;
    };

    qint64 start = logSize();
    EXPECT_EQ(put("servers", QJsonArray{long_name}), 400);
    // A port that is not there may be taken or refused; either way it is logged in part.
    put("gps serial port", QStringLiteral("/dev/") + QString(3995, 'x'));
    // Not EXPECT_EQ: a failure would print the whole name.
    EXPECT_TRUE(configuredServers() == before);
    EXPECT_LT(logSize() - start, MAX_GROWTH);
    EXPECT_TRUE(s_rig->log().mid(int(start)).contains("more characters"));
    start = logSize();
    QTest::qWait(WATCH_MS);
    EXPECT_LT(logSize() - start, MAX_GROWTH);
    EXPECT_EQ(put("gps serial port", QString()), 200);

    // The panel's message carries host and port apart, and a longer name still.
    start = logSize();
    QTcpSocket panel;
    panel.connectToHost(QHostAddress::LocalHost, orb::COMMUNICATION_PORT);
    ASSERT_TRUE(panel.waitForConnected(3000));
    orb::NetAddressData server;
    server.setHost(labels(1000, 'b'));
    server.setPort(123);
    orb::ConfigData config;
    config.setServerList({server});
    orb::writeHandshake(&panel, orb::cpanelHandshake());
    orb::writeConfig(&panel, config);
    orb::writeRequestConfig(&panel);
    panel.flush();
    // Refused as it is read, the message gets no echo: the first configuration that comes is
    // the answer to the request, the servers in force.
    qint32 id = 0;
    int size = -1;
    while ((size = orb::test::nextPanelMessage(&panel, &id, 10000)) >= 0 && id != orb::ConfigMsg)
        panel.read(8 + size);
    bool ok = size >= 0;
    const orb::ConfigData answer = ok ? orb::readConfig(&panel, size, &ok) : orb::ConfigData();
    ASSERT_TRUE(ok);
    EXPECT_FALSE(answer.serverList().contains(server));
    EXPECT_TRUE(configuredServers() == before);
    QTest::qWait(3000);
    EXPECT_LT(logSize() - start, MAX_GROWTH);
    ASSERT_TRUE(s_daemon->isAlive());

    // Every line of the log, the first of the start included, comes through the logger.
    static const QRegularExpression FORMATTED(
        QStringLiteral(R"(^\[(Debug|Info|Warn\.|Error|Fatal) \d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"));
    const QList<QByteArray> lines = s_rig->log().split('\n');
    QList<int> unformatted;
    QList<int> long_lines;
    for (int i = 0; i < lines.size(); ++i) {
        const QByteArray& line = lines.at(i);
        if (!line.isEmpty() && !FORMATTED.match(QString::fromUtf8(line)).hasMatch())
            unformatted << i;
        if (line.size() > MAX_LINE)
            long_lines << i;
    }
    for (const QList<int>& found : {unformatted, long_lines}) {
        EXPECT_TRUE(found.isEmpty())
            << found.size()
            << " lines, the first: " << lines.at(found.value(0)).left(200).constData();
    }
}

} // namespace
