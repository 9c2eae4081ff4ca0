// The main road of the real daemon, checked from outside: the BINR receiver simulator on a pty
// (1PPS from the pps shim), the NMEA output read by pynmea2 on a second pty, the NTP ports asked by
// chrony's client and by a plain request, the HTTP API, the control-panel port and the old
// monitor's port. One daemon serves every check of this program.

#include "chrony_client.h"
#include "daemon_rig.h"
#include "serial_devices.h"
#include "wire_probes.h"

#include <remint_client/remint_client.h>

#include <orb_types/config_data.h>
#include <orb_types/protocol.h>
#include <orb_types/state_data.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>
#include <QSysInfo>
#include <QTcpSocket>
#include <QUdpSocket>

#include <QTemporaryDir>

#include <cstring>
#include <memory>
#include <optional>

#include <grp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using orb::test::DaemonRig;
using orb::test::HttpAnswer;
using orb::test::PtyTool;

// The position the simulator reports.
constexpr double LATITUDE = 55.75;
constexpr double LONGITUDE = 37.6167;
constexpr int GNSS_STATE_BITS = 224;
constexpr int GOOD_ORDER_TIMEOUT_MS = 60000;

struct NtpAnswer
{
    bool received = false;
    int leap = 0;
    int mode = 0;
    int stratum = 0;
    QByteArray reference_id;
};

// One client request (version 4, mode 3) to a port on loopback.
NtpAnswer askNtp(quint16 port)
{
    QUdpSocket socket;
    QByteArray request(48, '\0');
    request[0] = char((4 << 3) | 3);
    socket.writeDatagram(request, QHostAddress::LocalHost, port);
    NtpAnswer answer;
    if (!socket.waitForReadyRead(3000))
        return answer;
    QByteArray reply(int(socket.pendingDatagramSize()), '\0');
    socket.readDatagram(reply.data(), reply.size());
    if (reply.size() < 48)
        return answer;
    answer.received = true;
    answer.leap = quint8(reply[0]) >> 6;
    answer.mode = quint8(reply[0]) & 7;
    answer.stratum = quint8(reply[1]);
    answer.reference_id = reply.mid(12, 4);
    return answer;
}

// The receiver in good order, the service at stratum 1 and a GNSS offset handed to the time
// keeper: the main road runs.
bool waitForGoodOrder()
{
    return QTest::qWaitFor(
        [] {
            const QJsonObject state = DaemonRig::getJson("/api/status");
            return state.value("current_source").toString() == "GPS Receiver" &&
                   state.value("stratum").toInt() == 1 &&
                   (state.value("errors").toInt() & GNSS_STATE_BITS) == 0 &&
                   state.value("last_sync_uptime_sec").toDouble() > 0.0;
        },
        GOOD_ORDER_TIMEOUT_MS);
}

class MainRoadTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_simulator =
            std::make_unique<PtyTool>(ORB_BINR_SIMULATOR, QStringList{"--duration", "600"});
        s_nmea = std::make_unique<PtyTool>(ORB_NMEA_LISTENER, QStringList{"--json"});
        s_rig = std::make_unique<DaemonRig>();
        if (s_simulator->ptyPath().isEmpty() || s_nmea->ptyPath().isEmpty())
            return;
        s_rig->writeSettings("gps_port=" + s_simulator->ptyPath().toUtf8() +
                             "\ngps_sender_port=" + s_nmea->ptyPath().toUtf8() + '\n');
        s_rig->preloadPpsShim();
        s_started = s_rig->startForeground();
    }
    static void TearDownTestSuite()
    {
        s_rig.reset();
        s_nmea.reset();
        s_simulator.reset();
    }

    void SetUp() override
    {
        ASSERT_TRUE(s_started) << "simulator pty: " << s_simulator->ptyPath().toStdString()
                               << ", NMEA pty: " << s_nmea->ptyPath().toStdString() << '\n'
                               << s_rig->log().constData();
        ASSERT_TRUE(waitForGoodOrder()) << DaemonRig::get("/api/status").body.constData();
    }

    static std::unique_ptr<PtyTool> s_simulator;
    static std::unique_ptr<PtyTool> s_nmea;
    static std::unique_ptr<DaemonRig> s_rig;
    static bool s_started;
};

std::unique_ptr<PtyTool> MainRoadTest::s_simulator;
std::unique_ptr<PtyTool> MainRoadTest::s_nmea;
std::unique_ptr<DaemonRig> MainRoadTest::s_rig;
bool MainRoadTest::s_started = false;

TEST_F(MainRoadTest, ReportsTheReceiverInGoodOrderWithItsPositionAndVersion)
{
    const HttpAnswer answer = DaemonRig::get("/api/status");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "application/json");
    const QJsonObject state = QJsonDocument::fromJson(answer.body).object();
    EXPECT_EQ(state.value("version").toString(), orb::test::versionText());
    EXPECT_NEAR(state.value("gnss").toObject().value("latitude").toDouble(), LATITUDE, 1e-3);
    EXPECT_NEAR(state.value("gnss").toObject().value("longitude").toDouble(), LONGITUDE, 1e-3);
    // No right to set the clock in the sandbox: the time keeper says so once it tries, and the
    // daemon goes on.
    EXPECT_TRUE(QTest::qWaitFor(
        [] { return (DaemonRig::getJson("/api/status").value("errors").toInt() & 3) == 1; },
        10000));
}

TEST_F(MainRoadTest, ServesStratumOneGnssOnBothNtpPorts)
{
    for (const quint16 port : {quint16(123), quint16(53822)}) {
        SCOPED_TRACE(port);
        NtpAnswer answer;
        // The advertised values reach the responders' threads shortly after the state changes.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                answer = askNtp(port);
                return answer.stratum == 1;
            },
            5000));
        EXPECT_TRUE(answer.received);
        EXPECT_EQ(answer.mode, 4);
        EXPECT_EQ(answer.stratum, 1);
        EXPECT_EQ(answer.reference_id, "GNSS");
        EXPECT_NE(answer.leap, 3);
    }
}

TEST_F(MainRoadTest, ChronysClientTakesBothNtpPortsAsATimeSource)
{
    const QString chronyd = ORB_CHRONYD;
    if (!QFileInfo(chronyd).isExecutable())
        GTEST_SKIP() << "chronyd is not unpacked at " << chronyd.toStdString();
    struct Run
    {
        quint16 port;
        std::unique_ptr<QProcess> process;
    };
    std::vector<Run> runs;
    for (const quint16 port : {quint16(123), quint16(53822)}) {
        auto process = std::make_unique<QProcess>();
        ASSERT_TRUE(orb::test::startChronyClient(
            *process, chronyd, s_rig->folder() + QStringLiteral("/chrony%1").arg(port), port));
        runs.push_back({port, std::move(process)});
    }
    for (Run& run : runs) {
        SCOPED_TRACE(run.port);
        ASSERT_TRUE(run.process->waitForFinished(40000));
        const QString output = QString::fromLocal8Bit(run.process->readAll());
        EXPECT_EQ(run.process->exitCode(), 0) << output.toStdString();
        const std::optional<double> offset = orb::test::chronyVerdict(output);
        ASSERT_TRUE(offset) << output.toStdString();
        // The simulator's time is this machine's: the offset is the daemon's own error.
        EXPECT_LT(std::abs(*offset), 0.01) << output.toStdString();
    }
}

TEST_F(MainRoadTest, SendsNmeaThatAnOutsideParserReads)
{
    QList<QJsonObject> sentences;
    QSet<QString> types;
    QString rmc_status;
    // What came before the receiver was in good order carries no position.
    s_nmea->newLines();
    // Every sentence of a whole second, with the receiver in good order.
    const bool whole_second = QTest::qWaitFor(
        [&] {
            for (const QByteArray& line : s_nmea->newLines()) {
                const QJsonObject sentence = QJsonDocument::fromJson(line).object();
                sentences.append(sentence);
                types.insert(sentence.value("type").toString());
                if (sentence.value("type").toString() == "RMC")
                    rmc_status = sentence.value("fields").toObject().value("status").toString();
            }
            return types.size() >= 6 && !rmc_status.isEmpty();
        },
        10000);
    ASSERT_TRUE(whole_second) << sentences.size();
    for (const QJsonObject& sentence : sentences) {
        SCOPED_TRACE(sentence.value("raw").toString().toStdString());
        EXPECT_TRUE(sentence.value("ok").toBool())
            << sentence.value("error").toString().toStdString();
        if (sentence.contains("latitude") && sentence.value("type").toString() != "GSV") {
            EXPECT_NEAR(sentence.value("latitude").toDouble(), LATITUDE, 1e-3);
            EXPECT_NEAR(sentence.value("longitude").toDouble(), LONGITUDE, 1e-3);
        }
    }
    for (const char* type : {"RMC", "VTG", "ZDA", "GGA", "GLL", "GSV"})
        EXPECT_TRUE(types.contains(type)) << type;
    EXPECT_EQ(rmc_status, "A");
}

TEST_F(MainRoadTest, AnswersTheApiRoutes)
{
    const HttpAnswer config = DaemonRig::get("/api/config");
    EXPECT_EQ(config.status, 200);
    const QJsonObject values = QJsonDocument::fromJson(config.body).object();
    EXPECT_EQ(values.size(), 10) << config.body.constData();
    EXPECT_EQ(values.value("correction step ms").toInt(), 25);
    EXPECT_EQ(values.value("gps serial port pps pinout").toInt(), 9);

    const HttpAnswer metrics = DaemonRig::get("/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_TRUE(metrics.body.contains("orb_binr_receiver{name=\"sessions\"} 1\n"));
    EXPECT_TRUE(metrics.body.endsWith("\n") && !metrics.body.endsWith("\n\n"));

    const HttpAnswer page = DaemonRig::get("/");
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.body.startsWith("<!DOCTYPE html>"));
}

TEST_F(MainRoadTest, KeepsItsPortsNamedAgainRefusesAFileAndSwitchesThePpsLine)
{
    struct Case
    {
        const char* name;
        const char* key;
        QJsonValue value;
        int status;
    };
    // A terminal of another user, which the daemon running as root could otherwise take over.
    orb::test::Device foreign;
    ASSERT_EQ(::chown(QFile::encodeName(foreign.path()).constData(), 65534, 65534), 0);
    const Case cases[] = {
        {"the receiver's port by its path", "gps serial port", s_simulator->ptyPath(), 200},
        {"the NMEA port by its path", "gps sender serial port", s_nmea->ptyPath(), 200},
        {"a file as the receiver's port", "gps serial port", s_rig->settingsPath(), 400},
        {"another user's terminal as the receiver's port", "gps serial port", foreign.path(), 400},
        {"another user's terminal as the NMEA port", "gps sender serial port", foreign.path(), 400},
        {"the pty multiplexer as the receiver's port", "gps serial port", "/dev/ptmx", 400},
        {"the controlling terminal as the NMEA port", "gps sender serial port", "/dev/tty", 400},
        {"the clear-to-send line", "gps serial port pps pinout", 8, 200},
        {"the ring-indicator line again", "gps serial port pps pinout", 9, 200},
    };
    const QJsonObject before = DaemonRig::getJson("/api/config");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpAnswer answer = DaemonRig::request(
            "PUT", "/api/config", QJsonDocument(QJsonObject{{c.key, c.value}}).toJson());
        EXPECT_EQ(answer.status, c.status);
        QJsonObject expected = before;
        if (c.value.isDouble())
            expected.insert(c.key, c.value);
        EXPECT_EQ(QJsonDocument::fromJson(answer.body).object(), expected);
        // A port taken for a new one would have stopped the receiver at once.
        EXPECT_EQ(DaemonRig::getJson("/api/status").value("current_source").toString(),
                  "GPS Receiver");
    }
    EXPECT_TRUE(foreign.read().isEmpty());
}

// The daemon's descriptors that are open on `path`.
int daemonDescriptorsOn(pid_t daemon, const QString& path)
{
    int count = 0;
    const QFileInfoList fds =
        QDir(QStringLiteral("/proc/%1/fd").arg(daemon)).entryInfoList(QDir::System | QDir::Files);
    for (const QFileInfo& fd : fds)
        count += fd.symLinkTarget() == path;
    return count;
}

// Waits until the daemon's thread that looks at the sessions in /proc has looked again since the
// call: it sleeps between looks, which begin at most once a second, and the kernel counts its
// sleeps. Two sleeps and a second: the second sleep ends a look begun after the first.
bool waitForTwoLooksAtTheSessions(pid_t daemon)
{
    const auto sleeps = [daemon]() -> qint64 {
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(daemon));
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            if (DaemonRig::readFile(tasks.filePath(task + "/comm")).trimmed() != "terminal watch")
                continue;
            const QList<QByteArray> lines =
                DaemonRig::readFile(tasks.filePath(task + "/status")).split('\n');
            for (const QByteArray& line : lines)
                if (line.startsWith("voluntary_ctxt_switches:"))
                    return line.mid(24).trimmed().toLongLong();
        }
        return -1;
    };
    const qint64 before = sleeps();
    QElapsedTimer elapsed;
    elapsed.start();
    return before >= 0 &&
           QTest::qWaitFor([&] { return sleeps() >= before + 2 && elapsed.elapsed() > 1000; },
                           10000);
}

// The devices of this machine's consoles: /dev/console and those the kernel lists.
QStringList consoleDevices()
{
    QStringList devices = {"/dev/console"};
    const QList<QByteArray> lines = DaemonRig::readFile("/proc/consoles").split('\n');
    for (const QByteArray& line : lines) {
        const QString node = "/dev/" + QString::fromLatin1(line).section(' ', 0, 0);
        if (!line.isEmpty() && QFileInfo::exists(node))
            devices << node;
    }
    return devices;
}

// Run as root with an HTTP API that has no login, the daemon would otherwise read what is typed
// on a login's terminal or on the console and write into it. A daemon that took one anyway would
// find it locked by this test: the serial-port module takes the lock before it opens.
TEST_F(MainRoadTest, RefusesTheTerminalOfASessionAConsoleAndANameWithAControlCharacter)
{
    const pid_t daemon = s_rig->foregroundPid();
    ASSERT_GT(daemon, 0);
    orb::test::Device login;
    const orb::test::Session session(login.path());
    ASSERT_TRUE(session.started());
    // A peer's name is checked against the daemon's latest look at the sessions; a session younger
    // than that is found by the look that the open waits for.
    ASSERT_TRUE(waitForTwoLooksAtTheSessions(daemon));
    // Written afresh before each offer: the serial-port module takes a lock over 30 s old as
    // stale.
    const QByteArray holder =
        QByteArray::number(::getpid()) + '\n' +
        QFileInfo(QFile::symLinkTarget("/proc/self/exe")).fileName().toUtf8() + '\n' +
        QSysInfo::machineHostName().toUtf8() + '\n';
    const QStringList consoles = consoleDevices();
    const auto holdConsoleLocks = [&] {
        for (const QString& console : consoles) {
            QFile lock(s_rig->folder() + "/lock/LCK.." + console.mid(5).replace('/', '_'));
            ASSERT_TRUE(lock.open(QIODevice::WriteOnly | QIODevice::Truncate));
            lock.write(holder);
        }
    };

    QStringList names = consoles;
    names << login.path() << login.path().mid(5) << "/dev/./" + login.path().mid(5)
          << s_simulator->ptyPath() + QChar(0) + "junk" << s_simulator->ptyPath() + "\n"
          << s_simulator->ptyPath() + "\x01";
    const QJsonObject before = DaemonRig::getJson("/api/config");
    for (const char* key : {"gps serial port", "gps sender serial port"}) {
        for (const QString& name : qAsConst(names)) {
            SCOPED_TRACE(QString("%1 %2").arg(key, name).toStdString());
            holdConsoleLocks();
            const HttpAnswer answer = DaemonRig::request(
                "PUT", "/api/config", QJsonDocument(QJsonObject{{key, name}}).toJson());
            EXPECT_EQ(answer.status, 400);
            EXPECT_EQ(QJsonDocument::fromJson(answer.body).object(), before);
        }
    }

    // The control panel sends the receiver's port with the rest of the configuration.
    QTcpSocket panel;
    panel.connectToHost(QHostAddress::LocalHost, orb::COMMUNICATION_PORT);
    ASSERT_TRUE(panel.waitForConnected(3000));
    orb::writeHandshake(&panel, orb::cpanelHandshake());
    for (const QString& name : {login.path(), consoles.last()}) {
        holdConsoleLocks();
        orb::ConfigData config = orb::ConfigData::fromVariantMap(before.toVariantMap());
        config.setGpsSerialPort(name);
        orb::writeConfig(&panel, config);
    }
    orb::writeRequestConfig(&panel);
    panel.flush();
    qint32 id = 0;
    int size = -1;
    int configs = 0;
    while (configs < 3 && (size = orb::test::nextPanelMessage(&panel, &id)) >= 0) {
        panel.read(8 + size);
        configs += id == orb::ConfigMsg;
    }
    EXPECT_EQ(configs, 3);

    // A moment for a port taken anyway to be opened: the receiver's is tried a second after a
    // change.
    QTest::qWait(1500);
    EXPECT_EQ(DaemonRig::getJson("/api/config"), before);
    // The receiver's port is still the one open.
    EXPECT_GE(daemonDescriptorsOn(daemon, s_simulator->ptyPath()), 1);
    EXPECT_EQ(daemonDescriptorsOn(daemon, login.path()), 0);
    for (const QString& console : consoles)
        EXPECT_EQ(daemonDescriptorsOn(daemon, console), 0) << console.toStdString();
    EXPECT_TRUE(login.read().isEmpty());
    // A daemon that took a console leaves it before the lock grows old.
    holdConsoleLocks();
    const QJsonObject ports{{"gps serial port", before.value("gps serial port")},
                            {"gps sender serial port", before.value("gps sender serial port")}};
    EXPECT_EQ(DaemonRig::request("PUT", "/api/config", QJsonDocument(ports).toJson()).status, 200);
}

// A port name is the peer's text: the log quotes an excerpt of it.
TEST_F(MainRoadTest, QuotesALongPortNameInTheLogInAnExcerpt)
{
    QString absent = "/nonexistent";
    while (absent.size() < 4000)
        absent += "/" + QString(200, 'x');
    const qint64 start = QFileInfo(s_rig->logPath()).size();
    const QJsonObject before = DaemonRig::getJson("/api/config");
    const QByteArray nmea_port = before.value("gps sender serial port").toString().toUtf8();
    EXPECT_EQ(
        DaemonRig::request("PUT", "/api/config",
                           QJsonDocument(QJsonObject{{"gps sender serial port", absent}}).toJson())
            .status,
        200);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return s_rig->log().mid(start).contains("gnss sender: Unable to open serial port"); },
        5000));
    EXPECT_EQ(DaemonRig::request("PUT", "/api/config",
                                 R"({"gps sender serial port": ")" + nmea_port + R"("})")
                  .status,
              200);
    EXPECT_EQ(DaemonRig::getJson("/api/config"), before);
    const QList<QByteArray> lines = s_rig->log().mid(start).split('\n');
    for (const QByteArray& line : lines)
        EXPECT_LT(line.size(), 2048) << line.left(120).constData();
    EXPECT_TRUE(s_rig->log().mid(start).contains(absent.left(256).toUtf8() + "... (" +
                                                 QByteArray::number(absent.size() - 256) +
                                                 " more characters)"));
}

TEST_F(MainRoadTest, AppliesAndSavesAConfigurationChangeAndRefusesABadOne)
{
    struct Case
    {
        const char* name;
        QByteArray body;
        int status;
        int offset_limit; // in force afterwards; 0: no body expected
    };
    const Case cases[] = {
        {"accepted", R"({"offset limit": 60000})", 200, 60000},
        {"one value refused, the other applied",
         R"({"correction step ms": 600, "offset limit": 90000})", 400, 90000},
        {"not JSON", "offset limit=1", 400, 0},
        {"empty object", "{}", 200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HttpAnswer answer = DaemonRig::request("PUT", "/api/config", c.body);
        EXPECT_EQ(answer.status, c.status);
        if (c.offset_limit == 0) {
            EXPECT_EQ(answer.body, "");
            continue;
        }
        const QJsonObject values = QJsonDocument::fromJson(answer.body).object();
        EXPECT_EQ(values.value("offset limit").toInt(), c.offset_limit);
        EXPECT_EQ(values.value("correction step ms").toInt(), 25);
        // Saved within a second (changes closer together are saved once): a restart would come
        // up with it.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                const QByteArray saved = DaemonRig::readFile(s_rig->settingsPath());
                return saved.contains("\noffset_limit=" + QByteArray::number(c.offset_limit)) &&
                       saved.contains("\ncorrection_max_step_msecs=25\n");
            },
            5000));
    }
    EXPECT_EQ(DaemonRig::getJson("/api/config").value("offset limit").toInt(), 90000);
}

TEST_F(MainRoadTest, GreetsAControlPanelFirstAndAnswersItsStateRequest)
{
    QTcpSocket panel;
    panel.connectToHost(QHostAddress::LocalHost, orb::COMMUNICATION_PORT);
    ASSERT_TRUE(panel.waitForConnected(5000)) << panel.errorString().toStdString();

    // A whole message of the wanted kind, waiting for its bytes with a bound.
    const auto nextMessage = [&panel](qint32 id) {
        bool whole = false;
        orb::MessageHeader header;
        const bool arrived = QTest::qWaitFor(
            [&] {
                panel.waitForReadyRead(100);
                header = orb::peekMessageHeader(&panel, &whole);
                return whole;
            },
            5000);
        return arrived && header.id == id ? header.size : -1;
    };

    // The service speaks first, before the panel has sent anything.
    const int greeting = nextMessage(orb::HandshakeMsg);
    ASSERT_GE(greeting, 0);
    bool ok = false;
    EXPECT_EQ(orb::readHandshake(&panel, greeting, &ok), orb::serverHandshake());
    EXPECT_TRUE(ok);

    orb::writeHandshake(&panel, orb::cpanelHandshake());
    orb::writeRequestState(&panel);
    const int state_size = nextMessage(orb::StateMsg);
    ASSERT_GE(state_size, 0);
    const orb::StateData state = orb::readState(&panel, state_size, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(state.stratum(), 1);
    EXPECT_EQ(state.gpsState(), orb::StateData::GnssStateOk);
}

TEST_F(MainRoadTest, AnswersTheOldMonitorWithTheKeyAndTurnsAWrongKeyAway)
{
    using orb::test::RemintClient;
    const QByteArray key = "{b669ab5b-1d54-430f-9d62-97eb6b335259}";
    RemintClient monitor;
    ASSERT_TRUE(monitor.connectTo(orb::OLD_COMMUNICATION_PORT, key));
    // The monitor is answered from a cache the service refreshes every 500 ms.
    std::optional<RemintClient::Answer> valid;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            valid = monitor.call("service_controller", "is_gps_valid()", "bool");
            return valid && valid->value.toHex() == "01";
        },
        5000));
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->type, "bool");
    const auto time = monitor.call("service_controller", "currentTime()", "QByteArray");
    ASSERT_TRUE(time);
    EXPECT_EQ(time->type, "QByteArray");

    QByteArray wrong = key;
    wrong[1] = wrong[1] == 'b' ? 'c' : 'b';
    RemintClient stranger;
    ASSERT_TRUE(stranger.connectTo(orb::OLD_COMMUNICATION_PORT, wrong));
    EXPECT_TRUE(stranger.waitForDisconnected());
}

TEST_F(MainRoadTest, TellsAChangeThatWasRefusedOrCouldNotBeSaved)
{
    const auto put = [](const QByteArray& body) {
        return DaemonRig::request("PUT", "/api/config", body);
    };
    const auto servers = [](const HttpAnswer& answer) {
        return QJsonDocument::fromJson(answer.body).object().value("servers").toArray();
    };
    ASSERT_EQ(put(R"({"servers": ["192.0.2.2"]})").status, 200);
    const auto savedServers = [](const QByteArray& line) {
        return QTest::qWaitFor(
            [&] { return DaemonRig::readFile(s_rig->settingsPath()).contains(line); }, 5000);
    };
    ASSERT_TRUE(savedServers("\nservers=192.0.2.2:123\n"));

    // One entry that is no address refuses the whole list.
    const HttpAnswer refused = put(R"({"servers": ["127.0.0.3:99999", "127.0.0.4"]})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(servers(refused), QJsonArray{"192.0.2.2:123"});
    EXPECT_EQ(put("[1, 2]").status, 400);

    // The settings folder made unwritable: a plain file where it should be.
    const QString folder = s_rig->folder() + "/config/KARVO";
    ASSERT_TRUE(QDir().rename(folder, folder + ".away"));
    {
        QFile blocker(folder);
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    const HttpAnswer unsaved = put(R"({"servers": []})");
    EXPECT_TRUE(QFile::remove(folder));
    ASSERT_TRUE(QDir().rename(folder + ".away", folder));
    // Not made: what runs is what the file holds.
    EXPECT_EQ(unsaved.status, 500);
    EXPECT_EQ(servers(unsaved), QJsonArray{"192.0.2.2:123"});
    EXPECT_TRUE(DaemonRig::readFile(s_rig->settingsPath()).contains("\nservers=192.0.2.2:123\n"));

    EXPECT_EQ(put(R"({"servers": []})").status, 200);
    EXPECT_TRUE(savedServers("\nservers=\n"));
}

// Three changes of the receiver's port within 100 ms, to B, A and B, with a daemon of its own: it
// ends on B with the 1PPS listener reading B's lines, so that A's device going away leaves the
// main road running on B.
TEST(MainRoadPortChangeTest, FollowsTheLatestOfQuickPortChangesWithItsPpsListener)
{
    auto a = std::make_unique<PtyTool>(ORB_BINR_SIMULATOR, QStringList{"--duration", "600"});
    PtyTool b(ORB_BINR_SIMULATOR, QStringList{"--duration", "600"});
    ASSERT_FALSE(a->ptyPath().isEmpty());
    ASSERT_FALSE(b.ptyPath().isEmpty());
    DaemonRig rig;
    rig.writeSettings("gps_port=" + a->ptyPath().toUtf8() + '\n');
    rig.preloadPpsShim();
    ASSERT_TRUE(rig.startForeground()) << rig.log().constData();
    ASSERT_TRUE(waitForGoodOrder()) << DaemonRig::get("/api/status").body.constData();

    for (const QString& name : {b.ptyPath(), a->ptyPath(), b.ptyPath()}) {
        const HttpAnswer answer = DaemonRig::request(
            "PUT", "/api/config", QJsonDocument(QJsonObject{{"gps serial port", name}}).toJson());
        EXPECT_EQ(answer.status, 200);
        QTest::qWait(30);
    }
    a.reset();
    EXPECT_TRUE(waitForGoodOrder()) << DaemonRig::get("/api/status").body.constData();
    // Shown as the serial-port module names it, without "/dev/".
    EXPECT_EQ(DaemonRig::getJson("/api/config").value("gps serial port").toString(),
              b.ptyPath().mid(5));
}

// A pseudo-terminal that the daemon has open and that a login then makes its controlling
// terminal is let go at once: its descriptor closed, nothing more written, its name kept. One that
// is not there when it is named is refused: its number goes to the next login that asks for one.
TEST(MainRoadTerminalTest, LetsGoOfAPortThatBecomesALoginsTerminalAndRefusesAnAbsentOne)
{
    DaemonRig rig;
    ASSERT_TRUE(rig.startForeground()) << rig.log().constData();
    const pid_t daemon = rig.foregroundPid();
    ASSERT_GT(daemon, 0);

    struct Case
    {
        const char* key;
        QString warning;
    };
    const Case cases[] = {
        {"gps serial port", "The GNSS receiver's serial port %1 has become the controlling "
                            "terminal of a session. The port is closed and will not be opened "
                            "while a session holds it."},
        {"gps sender serial port", "gnss sender: Serial port %1 has become the controlling "
                                   "terminal of a session. The port is closed and will not be "
                                   "opened while a session holds it."},
    };
    // Both at once: a freed number would be the next one's.
    orb::test::Device logins[2];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        orb::test::Device& login = logins[&c - cases];
        const HttpAnswer named = DaemonRig::request(
            "PUT", "/api/config", QJsonDocument(QJsonObject{{c.key, login.path()}}).toJson());
        ASSERT_EQ(named.status, 200) << named.body.constData();
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return daemonDescriptorsOn(daemon, login.path()) > 0; }, 10000));

        const orb::test::Session session(login.path());
        ASSERT_TRUE(session.started());
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return daemonDescriptorsOn(daemon, login.path()) == 0; }, 5000));
        login.read();
        // Three of the NMEA sender's seconds, and three retries of the receiver's port.
        QTest::qWait(3000);
        EXPECT_TRUE(login.read().isEmpty());
        EXPECT_EQ(daemonDescriptorsOn(daemon, login.path()), 0);
        EXPECT_EQ(DaemonRig::getJson("/api/config").value(c.key).toString(), login.path().mid(5));
        EXPECT_EQ(rig.log().count(c.warning.arg(login.path().mid(5)).toUtf8()), 1)
            << rig.log().constData();
    }

    QString absent;
    for (int number = 4000; absent.isEmpty(); ++number)
        if (!QFileInfo::exists(QString("/dev/pts/%1").arg(number)))
            absent = QString("/dev/pts/%1").arg(number);
    const QJsonObject before = DaemonRig::getJson("/api/config");
    for (const Case& c : cases) {
        for (const QString& name : {absent, absent.mid(5)}) {
            SCOPED_TRACE(QString("%1 %2").arg(c.key, name).toStdString());
            const HttpAnswer answer = DaemonRig::request(
                "PUT", "/api/config", QJsonDocument(QJsonObject{{c.key, name}}).toJson());
            EXPECT_EQ(answer.status, 400);
            EXPECT_EQ(QJsonDocument::fromJson(answer.body).object(), before);
        }
    }
}

// Another user's login on a pseudo-terminal of its own devpts instance, of the number `number`:
// a child that, as uid 1001 in a user and mount namespace of its own, mounts its own devpts on
// /dev/pts, takes pseudo-terminals up to that number, covers /dev with a tmpfs and makes its own
// terminal of that number its controlling terminal. It answers 'u' where a user without
// privileges may not make a user namespace.
orb::test::Session foreignInstanceSession(int number)
{
    constexpr uid_t user = 1001;
    const QByteArray terminal = "/dev/pts/" + QByteArray::number(number);
    return orb::test::Session([&terminal, number]() -> char {
        // Dumpable again after the change of user, so that it may write its own maps.
        if (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0 ||
            ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0 ||
            ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return 'u';
        const auto put = [](const char* path, const char* text) {
            const int fd = ::open(path, O_WRONLY);
            const bool done =
                fd >= 0 && ::write(fd, text, std::strlen(text)) == ssize_t(std::strlen(text));
            if (fd >= 0)
                ::close(fd);
            return done;
        };
        int got = -1;
        bool done = put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", "0 1001 1") &&
                    put("/proc/self/gid_map", "0 1001 1") &&
                    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::mount("devpts", "/dev/pts", "devpts", 0,
                            "newinstance,ptmxmode=0666,mode=620") == 0;
        // Its masters stay open: a freed number would be handed out again.
        while (done && got < number) {
            int unlock = 0;
            const int master = ::open("/dev/pts/ptmx", O_RDWR | O_NOCTTY);
            done = master >= 0 && ::ioctl(master, TIOCSPTLCK, &unlock) == 0 &&
                   ::ioctl(master, TIOCGPTN, &got) == 0 && got <= number;
        }
        const int fd = done ? ::open(terminal.constData(), O_RDWR | O_NOCTTY) : -1;
        return fd >= 0 && ::mount("tmpfs", "/dev", "tmpfs", 0, nullptr) == 0 &&
                       ::setsid() >= 0 && ::ioctl(fd, TIOCSCTTY, 0) == 0
                   ? 'y'
                   : 'n';
    });
}

// Names `login` as the NMEA output's port and waits until the daemon writes to it.
void nameTheNmeaPort(pid_t daemon, orb::test::Device& login)
{
    const HttpAnswer named =
        DaemonRig::request("PUT", "/api/config",
                           QJsonDocument(QJsonObject{{"gps sender serial port", login.path()}})
                               .toJson());
    ASSERT_EQ(named.status, 200) << named.body.constData();
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return daemonDescriptorsOn(daemon, login.path()) > 0; }, 10000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return login.read().contains('$'); }, 10000));
}

// A daemon of its own whose NMEA output goes to a pseudo-terminal the test holds, written.
class MainRoadNmeaPtyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(rig.startForeground()) << rig.log().constData();
        daemon = rig.foregroundPid();
        ASSERT_GT(daemon, 0);
        nameTheNmeaPort(daemon, login);
    }

    DaemonRig rig;
    pid_t daemon = 0;
    orb::test::Device login;
};

const char NMEA_PORT_TAKEN[] = "gnss sender: Serial port %1 has become the controlling terminal of "
                               "a session. The port is closed and will not be opened while a "
                               "session holds it.";

// A session that takes the daemon's pseudo-terminal after covering its own /dev/pts (a tmpfs over
// it in a mount namespace of its own) is known by its descriptor on the terminal: let go within the
// usual second, nothing more written.
TEST_F(MainRoadNmeaPtyTest, LetsGoOfAPortTakenByASessionThatCoveredItsPts)
{
    const orb::test::Session session(login.path(), orb::test::Session::Cover::DevPts);
    ASSERT_TRUE(session.started());
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return daemonDescriptorsOn(daemon, login.path()) == 0; }, 3000));
    login.read();
    // Two of the NMEA sender's seconds.
    QTest::qWait(2000);
    EXPECT_TRUE(login.read().isEmpty());
    EXPECT_EQ(daemonDescriptorsOn(daemon, login.path()), 0);
    EXPECT_EQ(rig.log().count(QString(NMEA_PORT_TAKEN).arg(login.path().mid(5)).toUtf8()), 1)
        << rig.log().constData();
}

// Another user's login on its own devpts instance's terminal of the same number is another
// terminal: the daemon's port stays open and written.
TEST_F(MainRoadNmeaPtyTest, KeepsItsPortWhenAnotherInstancesTerminalOfTheSameNumberIsTaken)
{
    const orb::test::Session squatter = foreignInstanceSession(login.path().section('/', -1).toInt());
    if (squatter.answer() == 'u')
        GTEST_SKIP() << "a user without privileges may not make a user namespace here";
    ASSERT_TRUE(squatter.started());
    ASSERT_TRUE(waitForTwoLooksAtTheSessions(daemon));
    ASSERT_TRUE(waitForTwoLooksAtTheSessions(daemon));
    EXPECT_GT(daemonDescriptorsOn(daemon, login.path()), 0);
    login.read();
    EXPECT_TRUE(QTest::qWaitFor([&] { return login.read().contains('$'); }, 5000));
    EXPECT_FALSE(rig.log().contains("has become the controlling terminal")) << rig.log().constData();
}

// A look at the sessions that hangs on a read of /proc (here a pipe bound over a process's stat
// file in the daemon's mount namespace) lets the held port go with one warning naming it, and
// never holds up the stop.
TEST(MainRoadTerminalTest, StopsWithinSecondsWhileALookAtTheSessionsHangs)
{
    DaemonRig rig;
    ASSERT_TRUE(rig.startDetached()) << rig.log().constData();
    const pid_t daemon = rig.detachedPid();
    orb::test::Device login;
    nameTheNmeaPort(daemon, login);

    QTemporaryDir pipes;
    const QString pipe = pipes.filePath("stat");
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    QProcess victim;
    victim.start("sleep", {"600"});
    ASSERT_TRUE(victim.waitForStarted());
    const QString stat = QString("/proc/%1/stat").arg(victim.processId());
    ASSERT_EQ(QProcess::execute("nsenter", {"-t", QString::number(daemon), "-m", "--", "mount",
                                            "--bind", pipe, stat}),
              0);
    const QByteArray warning = "it is stuck at " + stat.toUtf8().chopped(5) + ".";
    EXPECT_TRUE(QTest::qWaitFor([&] { return rig.log().contains(warning); }, 10000))
        << rig.log().constData();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return daemonDescriptorsOn(daemon, login.path()) == 0; }, 5000));
    EXPECT_EQ(rig.log().count(QString(NMEA_PORT_TAKEN).arg(login.path().mid(5)).toUtf8()), 1);
    // Nobody can tell whose a terminal is meanwhile: a name offered is refused.
    orb::test::Device other;
    EXPECT_EQ(DaemonRig::request(
                  "PUT", "/api/config",
                  QJsonDocument(QJsonObject{{"gps serial port", other.path()}}).toJson())
                  .status,
              400);

    QElapsedTimer stopping;
    stopping.start();
    EXPECT_EQ(rig.run({"-t"}).exitCode, 0);
    int wait_status = 0;
    EXPECT_TRUE(rig.waitForDetachedEnd(&wait_status, 10000));
    EXPECT_LT(stopping.elapsed(), 10000);
    EXPECT_TRUE(rig.endedCleanly(wait_status)) << wait_status << rig.log().constData();
    EXPECT_EQ(rig.log().count(warning), 1) << rig.log().constData();
    victim.kill();
    victim.waitForFinished();
}

} // namespace
