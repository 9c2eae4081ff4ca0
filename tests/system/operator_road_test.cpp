// What a host's operator meets, checked from outside on one daemon: a settings file written by
// hand, the status while every configured source is out, the answers of the fallback to an
// upstream server while the GNSS port names a missing device (chrony's client among the askers),
// a minimal SNTP client, the log of a burst of changes and the saves of the settings file.

#include "daemon_rig.h"

#include "chrony_client.h"
#include "ntp/fake_ntp_server.h"
#include "replacement_witness.h"

#include <orb_types/ntp_packet.h>
#include <orb_types/time_point.h>

#include <gtest/gtest.h>

#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSettings>
#include <QUdpSocket>

#include <algorithm>
#include <memory>
#include <optional>

namespace {

using orb::NtpPacket;
using orb::TimePoint;
using orb::test::DaemonRig;
using orb::test::FakeNtpServer;
using orb::test::HttpAnswer;
using orb::test::NO_SOURCE_STRATUM;
using orb::test::ReplacementWitness;

constexpr int GNSS_STATE_OFFSET = 5;
constexpr int GNSS_STATE_MASK = 7;
constexpr int NO_PORT_CONFIGURED = 6;
// Long enough for the upstream clients to give up on silent servers and take a new one.
constexpr int SOURCE_TIMEOUT_MS = 30000;
// Letters in labels of 63, 319 characters: a host name but for its length.
const QByteArray TOO_LONG_NAME =
    QByteArrayList{QByteArray(63, 'n'), QByteArray(63, 'n'), QByteArray(63, 'n'),
                   QByteArray(63, 'n'), QByteArray(63, 'n')}
        .join('.');

// The leap indicator of the reply to one client request from `socket`, with a zero transmit
// timestamp when `zero_transmit`; -1 without a reply.
int askLeap(QUdpSocket& socket, quint16 port, bool zero_transmit = false)
{
    NtpPacket request;
    request.setVnFieldValue(4);
    request.setModeFieldValue(3);
    if (!zero_transmit)
        request.transmit = TimePoint::currentTime().toNtpTimeStamp();
    socket.writeDatagram(reinterpret_cast<const char*>(&request), NtpPacket::minimalPacketSize(),
                         QHostAddress::LocalHost, port);
    if (!socket.hasPendingDatagrams() && !socket.waitForReadyRead(3000))
        return -1;
    QByteArray reply(int(socket.pendingDatagramSize()), '\0');
    socket.readDatagram(reply.data(), reply.size());
    return reply.size() < NtpPacket::minimalPacketSize() ? -1 : quint8(reply[0]) >> 6;
}

// Whether one line of the log holds every text.
bool hasLineWith(const QByteArray& log, const QList<QByteArray>& texts)
{
    const QList<QByteArray> lines = log.split('\n');
    return std::any_of(lines.cbegin(), lines.cend(), [&](const QByteArray& line) {
        return std::all_of(texts.cbegin(), texts.cend(),
                           [&](const QByteArray& text) { return line.contains(text); });
    });
}

class OperatorRoadTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // An upstream server of stratum 2 that has this machine's time.
        s_upstream = std::make_unique<FakeNtpServer>([](const NtpPacket& request) {
            const TimePoint now = TimePoint::currentTime();
            return QList<QByteArray>{
                FakeNtpServer::bytes(FakeNtpServer::reply(request, now, now, 2))};
        });
        s_rig = std::make_unique<DaemonRig>();
        // As an operator writes it: blank-separated servers (none answers) and a name too long
        // to be one, flags in words, a misspelt key.
        s_rig->writeSettings("gps_port=/nonexistent/orb-gnss\n"
                             "servers=127.0.0.1:9 127.0.0.1:10 " +
                             TOO_LONG_NAME +
                             "\n"
                             "debug_logging=off\n"
                             "adjtimex_tuning=No\n"
                             "gps_prot=/dev/ttyS0\n");
        s_started = s_rig->startForeground();
        if (s_started)
            s_first_status = DaemonRig::getJson("/api/status");
    }
    static void TearDownTestSuite()
    {
        s_rig.reset();
        s_upstream.reset();
    }

    void SetUp() override { ASSERT_TRUE(s_started) << s_rig->log().constData(); }

    static HttpAnswer put(const QByteArray& body)
    {
        return DaemonRig::request("PUT", "/api/config", body);
    }

    static std::unique_ptr<FakeNtpServer> s_upstream;
    static std::unique_ptr<DaemonRig> s_rig;
    static bool s_started;
    static QJsonObject s_first_status;
};

std::unique_ptr<FakeNtpServer> OperatorRoadTest::s_upstream;
std::unique_ptr<DaemonRig> OperatorRoadTest::s_rig;
bool OperatorRoadTest::s_started = false;
QJsonObject OperatorRoadTest::s_first_status;

TEST_F(OperatorRoadTest, ReadsASettingsFileWrittenByHand)
{
    const QJsonObject config = DaemonRig::getJson("/api/config");
    QStringList servers;
    for (const QJsonValue& server : config.value("servers").toArray())
        servers << server.toString();
    servers.sort();
    EXPECT_EQ(servers, (QStringList{"127.0.0.1:10", "127.0.0.1:9"}));
    EXPECT_FALSE(config.value("debug logging").toBool());
    EXPECT_FALSE(config.value("adjtimex tuning").toBool());
    EXPECT_EQ(s_rig->log().count("they are ignored: gps_prot"), 1) << s_rig->log().constData();
    // Ignored, and quoted only in part.
    EXPECT_TRUE(hasLineWith(
        s_rig->log(), {"servers that are no addresses", "nnn.nnn", "... (65 more characters)"}))
        << s_rig->log().constData();
    EXPECT_FALSE(s_rig->log().contains(TOO_LONG_NAME));

    // Written back in the daemon's own form, which reads the same.
    EXPECT_TRUE(QTest::qWaitFor(
        [] { return DaemonRig::readFile(s_rig->settingsPath()).contains("gps_port_pps_pinout"); },
        5000));
    QSettings settings(s_rig->settingsPath(), QSettings::IniFormat);
    EXPECT_EQ(settings.value("servers").toStringList().size(), 2);
    EXPECT_EQ(settings.value("adjtimex_tuning").toString(), "false");
    EXPECT_EQ(settings.value("debug_logging").toString(), "false");
}

// From the start's first line on, each says of what kind it is and when.
TEST_F(OperatorRoadTest, EveryLineOfTheLogHasItsTypeAndTime)
{
    static const QRegularExpression line_start(
        QStringLiteral("^\\[(Debug|Info|Warn\\.|Warning|Error|Fatal) \\d{4}-\\d{2}-\\d{2} "
                       "\\d{2}:\\d{2}:\\d{2}\\.\\d{9}\\] "));
    const QList<QByteArray> lines = s_rig->log().split('\n');
    ASSERT_GT(lines.size(), 2);
    for (const QByteArray& line : lines) {
        if (!line.isEmpty()) {
            EXPECT_TRUE(line_start.match(QString::fromUtf8(line)).hasMatch()) << line.constData();
        }
    }
}

TEST_F(OperatorRoadTest, StatusTellsTheOutageOfEveryConfiguredSourceFromTheFirstAnswer)
{
    // The first answer came right after the HTTP API opened.
    EXPECT_NE((s_first_status.value("errors").toInt() >> GNSS_STATE_OFFSET) & GNSS_STATE_MASK,
              NO_PORT_CONFIGURED);
    const QJsonObject status = DaemonRig::getJson("/api/status");
    EXPECT_EQ(status.value("current_source").toString(), "No source");
    EXPECT_EQ(status.value("stratum").toInt(), NO_SOURCE_STRATUM);
    EXPECT_NE((status.value("errors").toInt() >> GNSS_STATE_OFFSET) & GNSS_STATE_MASK,
              NO_PORT_CONFIGURED);
    // No usable source while a GNSS port is set: clients are told not to trust the time.
    QUdpSocket socket;
    EXPECT_EQ(askLeap(socket, 123), 3);
}

TEST_F(OperatorRoadTest, AnswersAMinimalSntpClientFromOnePortEveryTime)
{
    for (const quint16 port : {quint16(123), quint16(53822)}) {
        SCOPED_TRACE(port);
        QUdpSocket socket;
        ASSERT_TRUE(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            EXPECT_NE(askLeap(socket, port, true), -1);
        }
    }
}

TEST_F(OperatorRoadTest, FollowingAnUpstreamServerWithTheGnssPortLostServesChronysClient)
{
    const QString upstream = QStringLiteral("127.0.0.1:%1").arg(s_upstream->port());
    ASSERT_EQ(put(QStringLiteral(R"({"servers": ["%1"]})").arg(upstream).toUtf8()).status, 200);
    // The fake server answers from this thread's event loop, which the wait turns.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const QJsonObject status = DaemonRig::getJson("/api/status");
            return status.value("current_source").toString() == upstream &&
                   status.value("stratum").toInt() == 3;
        },
        SOURCE_TIMEOUT_MS))
        << DaemonRig::get("/api/status").body.constData();
    QUdpSocket socket;
    EXPECT_TRUE(QTest::qWaitFor([&] { return askLeap(socket, 123) == 0; }, 10000));

    const QString chronyd = ORB_CHRONYD;
    if (!QFileInfo(chronyd).isExecutable())
        GTEST_SKIP() << "chronyd is not unpacked at " << chronyd.toStdString();
    QProcess process;
    ASSERT_TRUE(orb::test::startChronyClient(process, chronyd, s_rig->folder() + "/chrony", 123));
    // Not a blocking wait: the upstream server must go on answering the daemon.
    ASSERT_TRUE(QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 40000));
    const QString output = QString::fromLocal8Bit(process.readAll());
    EXPECT_EQ(process.exitCode(), 0) << output.toStdString();
    const std::optional<double> offset = orb::test::chronyVerdict(output);
    ASSERT_TRUE(offset) << output.toStdString();
    EXPECT_LT(std::abs(*offset), 0.5) << output.toStdString();
}

TEST_F(OperatorRoadTest, LogShowsWhatTheConfigurationBecameAfterABurstOfChanges)
{
    // Enough changes to make the log cut the lines of this kind, then one that matters.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(put(QStringLiteral(R"({"offset limit": %1})").arg(60000 + i).toUtf8()).status,
                  200);
    ASSERT_EQ(put(R"({"servers": ["192.0.2.66"]})").status, 200);
    // The change itself, or the whole configuration once the cut is over: either way a line that
    // shows the server in the configuration (the upstream client's own lines name it too).
    EXPECT_TRUE(QTest::qWaitFor(
        [] {
            const QByteArray log = s_rig->log();
            return hasLineWith(log, {"192.0.2.66:123", "have been changed"}) ||
                   hasLineWith(log, {"192.0.2.66:123", "now in force"});
        },
        SOURCE_TIMEOUT_MS))
        << s_rig->log().right(3000).constData();
    EXPECT_TRUE(s_rig->log().contains("have been changed (HTTP API from 127.0.0.1):"));
}

TEST_F(OperatorRoadTest, WritesTheSettingsFileOnlyWhenWhatItHoldsChanges)
{
    const QString path = s_rig->settingsPath();
    // The last change of a burst is written within a second.
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return DaemonRig::readFile(path).contains("192.0.2.66"); }, 5000));
    const ReplacementWitness witness(path);
    ASSERT_TRUE(witness.isValid());

    const HttpAnswer config = DaemonRig::get("/api/config");
    ASSERT_EQ(config.status, 200);
    EXPECT_EQ(put(config.body).status, 200);
    EXPECT_EQ(put(R"({"correction step ms": 600})").status, 400);
    EXPECT_FALSE(witness.replaced());

    EXPECT_EQ(put(R"({"offset limit": 70000})").status, 200);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return DaemonRig::readFile(path).contains("offset_limit=70000"); }, 5000));
    EXPECT_TRUE(witness.replaced());
}

} // namespace
