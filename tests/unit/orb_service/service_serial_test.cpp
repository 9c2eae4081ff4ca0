// The service core's two serial ports: how a requested name is compared and checked, how failed
// opens are reported after a change, a device that goes away and comes back, and the 1PPS line.

#include "service.h"
#include "terminal_device.h"

#include "service_rig/service_rig.h"

#include "message_capture.h"
#include "serial_devices.h"

#include <orb_types/config_data.h>

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using orb::ConfigData;
using orb::Service;
using orb::StateData;
using orb::test::changeMessages;
using orb::test::descriptorsOn;
using orb::test::Device;
using orb::test::MessageCapture;
using orb::test::OpenWatch;
using orb::test::pointLink;
using orb::test::Pty;
using orb::test::ServiceRig;
using orb::test::Session;

namespace {

const char GNSS_PORT[] = "gps serial port";
const char GNSS_RATE[] = "gps serial port baud rate";
const char SENDER_PORT[] = "gps sender serial port";
const char SENDER_RATE[] = "gps sender serial port baud rate";
const char PINOUT[] = "gps serial port pps pinout";

// A configuration as the HTTP API shows it, readable in a failure message.
std::string text(const QVariantMap& config)
{
    return QJsonDocument(QJsonObject::fromVariantMap(config))
        .toJson(QJsonDocument::Compact)
        .toStdString();
}

QString refusal(const QString& line)
{
    return "warning: The following parameters of the new configuration are invalid:\n\t" + line +
           ".";
}

// Each name is refused for either port with the invalid-value line, and the configuration stays.
void expectRefusedForBothPorts(Service& service, const QStringList& names)
{
    const QVariantMap config = service.getConfig();
    for (const char* key : {GNSS_PORT, SENDER_PORT}) {
        for (const QString& name : names) {
            SCOPED_TRACE(QString("%1 %2").arg(key, name).toStdString());
            MessageCapture capture;
            EXPECT_FALSE(service.setConfig({{key, name}}));
            EXPECT_EQ(changeMessages(capture),
                      QStringList{refusal(QString("%1 '%2'").arg(key, name))});
            EXPECT_EQ(text(service.getConfig()), text(config));
        }
    }
}

// CPU time the calling thread has used.
std::chrono::microseconds threadCpuTime()
{
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// CPU time this thread's event loop uses while it runs for a second with nothing to do but the
// service's timers.
std::chrono::microseconds idleEventLoopCpuTime()
{
    const auto before = threadCpuTime();
    QEventLoop loop;
    QTimer::singleShot(1000, &loop, &QEventLoop::quit);
    loop.exec();
    return threadCpuTime() - before;
}

// A second of an idle event loop takes a few milliseconds; one that spins takes most of it.
constexpr auto IDLE_CPU_BOUND = 250ms;

// The service started on `settings`, its receiver's port opened at once: the retry timer's next
// timeout, now.
Service& startWithReceiverOpened(ServiceRig& rig, const QVariantMap& settings)
{
    rig.store(settings);
    Service& service = rig.start();
    service.defferedOpenGnssSerialPort();
    // A terminal is opened once a look at the sessions has found it free, within a second.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !rig.receiver->starts.empty(); }, 5000));
    return service;
}

TEST(ServiceSerialTest, PortNamedByItsPathOrItsShortNameIsNoChange)
{
    Pty gnss;
    Pty sender;
    ServiceRig rig;
    rig.store({{"gps_port", gnss.path()}, {"gps_sender_port", sender.portName()}});
    Service& service = rig.start();
    service.defferedOpenGnssSerialPort(); // the retry timer's next timeout, now
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.receiver->starts.size() == 1u; }, 5000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return sender.read().startsWith('$'); }, 5000));

    ConfigData panel = ConfigData::fromVariantMap(service.getConfig());
    panel.setGpsSerialPort(gnss.path());
    struct Case
    {
        const char* name;
        QVariantMap request;
    };
    const Case cases[] = {
        {"receiver's port by its path", {{GNSS_PORT, gnss.path()}}},
        {"receiver's port by its short name", {{GNSS_PORT, gnss.portName()}}},
        {"sender's port by its path", {{SENDER_PORT, sender.path()}}},
        {"both with their rates",
         {{GNSS_PORT, gnss.path()},
          {GNSS_RATE, 115200},
          {SENDER_PORT, sender.path()},
          {SENDER_RATE, 115200}}},
        {"the control panel's configuration message", panel.toVariantMap()},
    };
    const QVariantMap config = service.getConfig();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageCapture capture;
        QSignalSpy listener(&service, &Service::setPpsListenerActive);
        QSignalSpy strata(&service, &Service::ntpStratumChanged);
        EXPECT_TRUE(service.setConfig(c.request));
        EXPECT_EQ(changeMessages(capture), QStringList());
        EXPECT_EQ(rig.receiver->stops, 0);
        EXPECT_EQ(listener.count(), 0);
        EXPECT_EQ(strata.count(), 0);
        EXPECT_EQ(text(service.getConfig()), text(config));
    }
    // Neither port was closed: the receiver's stays open and the sentences go on.
    EXPECT_TRUE(rig.receiver->port()->isOpen());
    sender.read();
    EXPECT_TRUE(QTest::qWaitFor([&] { return sender.read().startsWith('$'); }, 5000));
    EXPECT_EQ(rig.receiver->starts.size(), 1u);
}

TEST(ServiceSerialTest, NameOfAnythingButATerminalIsRefusedAndNeverOpened)
{
    QTemporaryDir dir;
    const QString plain = dir.filePath("plain");
    const QString folder = dir.filePath("folder");
    const QString pipe = dir.filePath("pipe");
    const QString link = dir.filePath("link");
    {
        QFile file(plain);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(plain, link));

    ServiceRig rig;
    Service& service = rig.start();
    const OpenWatch opens(dir.path());
    ASSERT_TRUE(opens.watching());
    expectRefusedForBothPorts(
        service, {plain, folder, pipe, link, QString("/dev/null"), QString("null"), plain + "/x"});
    EXPECT_FALSE(opens.anyOpened());

    // A terminal, a device not plugged in yet and no port at all are taken.
    Pty pty;
    MessageCapture capture; // both ports try the same terminal
    for (const QString& name : {pty.path(), QString("/nonexistent/orb-gnss"), QString()}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_TRUE(service.setConfig({{GNSS_PORT, name}, {SENDER_PORT, name}}));
        EXPECT_EQ(service.getConfig().value(SENDER_PORT).toString(),
                  name.startsWith("/dev/") ? name.mid(5) : name);
    }
}

// The daemon runs as root and the HTTP API has no login: a name must not make it reprogram and
// write a console, the multiplexer or another user's terminal.
TEST(ServiceSerialTest, NameOfATerminalNoReceiverSitsOnIsRefusedAndNeverOpened)
{
    Device foreign;
    ASSERT_EQ(::chown(QFile::encodeName(foreign.path()).constData(), 65534, 65534), 0);
    const termios settings = foreign.settings();
    QTemporaryDir dir;
    const QString link = dir.filePath("gnss");
    ASSERT_TRUE(QFile::link(foreign.path(), link));
    const OpenWatch opens(foreign.path());
    ASSERT_TRUE(opens.watching());

    QStringList names = {foreign.path(), link, "/dev/ptmx", "ptmx", "/dev/tty", "tty"};
    // Present on most machines, not in every container.
    for (const QString console : {"console", "tty0", "tty1"})
        if (QFileInfo::exists("/dev/" + console))
            names << "/dev/" + console << console;
    {
        ServiceRig rig;
        Service& service = rig.start();
        expectRefusedForBothPorts(service, names);
    }

    // Stored in the settings file, such a name is kept but never opened.
    {
        ServiceRig rig;
        rig.store({{"gps_port", link}, {"gps_sender_port", foreign.path()}});
        MessageCapture capture;
        Service& service = rig.start();
        service.defferedOpenGnssSerialPort();
        const QString cause = ". Cause: a pseudo-terminal of another user";
        EXPECT_EQ(capture.count(QtWarningMsg, "Unable to open serial port " + link + cause), 1);
        EXPECT_EQ(capture.count(QtWarningMsg, "gnss sender: Unable to open serial port " +
                                                  foreign.path().mid(5) + cause),
                  1);
        EXPECT_EQ(rig.receiver->state(), StateData::GnssStateErrorOpen);
    }
    EXPECT_FALSE(opens.anyOpened());
    EXPECT_TRUE(foreign.read().isEmpty());
    const termios after = foreign.settings();
    EXPECT_EQ(after.c_cflag, settings.c_cflag);
    EXPECT_EQ(after.c_lflag, settings.c_lflag);
}

// The device number of a node.
dev_t deviceOf(const QString& path)
{
    struct stat node = {};
    ::stat(QFile::encodeName(path).constData(), &node);
    return node.st_rdev;
}

// Run as root, the daemon's own user owns every login's terminal: one that a session has as its
// controlling terminal, or a console, is refused through every door, and never opened.
TEST(ServiceSerialTest, TerminalOfASessionAndAConsoleAreRefusedAndNeverOpened)
{
    Device login;
    Device console;
    const Session session(login.path());
    ASSERT_TRUE(session.started());
    orb::setTerminalProbes(
        {[&] { return std::optional<QVector<dev_t>>(QVector<dev_t>{deviceOf(console.path())}); }});
    const std::shared_ptr<void> kernel_probes_again(
        nullptr, [](void*) { orb::setTerminalProbes(orb::kernelTerminalProbes()); });
    const OpenWatch login_opens(login.path());
    const OpenWatch console_opens(console.path());
    ASSERT_TRUE(login_opens.watching() && console_opens.watching());
    {
        // The open of the receiver's port waits for a look at the sessions: the look that a
        // peer's name is checked against has seen the session.
        Pty gnss;
        ServiceRig rig;
        Service& service = startWithReceiverOpened(rig, {{"gps_port", gnss.path()}});
        ASSERT_TRUE(rig.receiver->port()->isOpen());
        expectRefusedForBothPorts(service, {login.path(), login.path().mid(5),
                                            "/dev/./" + login.path().mid(5), console.path()});
    }
    // Stored in the settings file, they are never opened either, nor after a retry.
    {
        ServiceRig rig;
        rig.store({{"gps_port", login.path()}, {"gps_sender_port", console.path()}});
        MessageCapture capture;
        Service& service = rig.start();
        service.defferedOpenGnssSerialPort();
        service.defferedOpenGnssSerialPort();
        const QString refusal = "Unable to open serial port " + login.path().mid(5) +
                                ". Cause: the controlling terminal of a session";
        // The first after a look, the second at the retry a second later.
        EXPECT_TRUE(
            QTest::qWaitFor([&] { return capture.count(QtWarningMsg, refusal) == 2; }, 5000));
        EXPECT_EQ(capture.count(QtWarningMsg, "gnss sender: Unable to open serial port " +
                                                  console.path().mid(5) +
                                                  ". Cause: a console of the system"),
                  1);
        EXPECT_EQ(rig.receiver->state(), StateData::GnssStateErrorOpen);
        EXPECT_EQ(descriptorsOn(login.path()), 0);
        EXPECT_EQ(descriptorsOn(console.path()), 0);
    }
    EXPECT_FALSE(login_opens.anyOpened());
    EXPECT_FALSE(console_opens.anyOpened());
    EXPECT_TRUE(login.read().isEmpty());
    EXPECT_TRUE(console.read().isEmpty());
}

// A pseudo-terminal that a login makes its controlling terminal after the service opened it is let
// go at the next look at the sessions, within a second: closed at once, nothing more written, one
// warning naming the port, the name kept, and not opened again while the session holds it.
TEST(ServiceSerialTest, PseudoTerminalThatBecomesALoginsTerminalIsLetGo)
{
    struct Case
    {
        const char* key;
        const char* setting;
        QString warning;
    };
    const Case cases[] = {
        {GNSS_PORT, "gps_port",
         "The GNSS receiver's serial port %1 has become the controlling terminal of a session. The "
         "port is closed and will not be opened while a session holds it."},
        {SENDER_PORT, "gps_sender_port",
         "gnss sender: Serial port %1 has become the controlling terminal of a session. The port "
         "is closed and will not be opened while a session holds it."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        Device login;
        ServiceRig rig;
        MessageCapture capture;
        rig.store({{c.setting, login.path()}});
        Service& service = rig.start();
        service.defferedOpenGnssSerialPort(); // the retry timer's next timeout, now
        ASSERT_TRUE(QTest::qWaitFor([&] { return descriptorsOn(login.path()) > 0; }, 5000));
        // The receiver is told to write its commands; the sender writes every second.
        if (c.key == SENDER_PORT) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return login.read().startsWith('$'); }, 5000));
        }

        const Session session(login.path());
        ASSERT_TRUE(session.started());
        EXPECT_TRUE(QTest::qWaitFor([&] { return descriptorsOn(login.path()) == 0; }, 5000));
        login.read();
        QTest::qWait(3000);
        EXPECT_TRUE(login.read().isEmpty());
        EXPECT_EQ(descriptorsOn(login.path()), 0);
        EXPECT_EQ(capture.count(QtWarningMsg, c.warning.arg(login.path().mid(5))), 1);
        EXPECT_EQ(capture.count(QtWarningMsg, "Unable to open serial port"), 0);
        EXPECT_EQ(service.getConfig().value(c.key).toString(), login.path().mid(5));
        if (c.key == GNSS_PORT) {
            EXPECT_EQ(rig.receiver->state(), StateData::GnssStateErrorOpen);
        }
    }
}

// The kernel hands a pseudo-terminal's number to the next program that asks for one, a login
// among them: a name of one that is not there is refused through every door, and, stored in the
// settings file, kept but never opened, even once a pseudo-terminal of that number is there.
TEST(ServiceSerialTest, PseudoTerminalThatIsNotThereIsRefusedAndNeverOpenedLater)
{
    QString absent;
    {
        Device gone;
        absent = gone.path();
    }
    ASSERT_FALSE(QFileInfo::exists(absent));
    {
        ServiceRig rig;
        Service& service = rig.start();
        expectRefusedForBothPorts(service, {absent, absent.mid(5)});
    }

    ServiceRig rig;
    rig.store({{"gps_port", absent}, {"gps_sender_port", absent}});
    MessageCapture capture;
    Service& service = rig.start();
    service.defferedOpenGnssSerialPort(); // the retry timer's next timeout, now
    const QString cause = ". Cause: a pseudo-terminal that does not exist";
    EXPECT_GE(capture.count(QtWarningMsg, "Unable to open serial port " + absent.mid(5) + cause),
              1);
    EXPECT_EQ(capture.count(QtWarningMsg,
                            "gnss sender: Unable to open serial port " + absent.mid(5) + cause),
              1);
    EXPECT_EQ(service.getConfig().value(GNSS_PORT).toString(), absent.mid(5));
    EXPECT_EQ(service.getConfig().value(SENDER_PORT).toString(), absent.mid(5));

    // The freed number goes to the next pseudo-terminal asked for.
    std::vector<std::unique_ptr<Device>> logins;
    while (logins.size() < 16 && !QFileInfo::exists(absent))
        logins.push_back(std::make_unique<Device>());
    ASSERT_TRUE(QFileInfo::exists(absent));
    const OpenWatch opens(absent);
    ASSERT_TRUE(opens.watching());
    service.defferedOpenGnssSerialPort();
    service.defferedOpenSenderGnssSerialPort();
    // Two looks' time, in which the receiver's port is retried twice.
    QTest::qWait(2500);
    EXPECT_FALSE(opens.anyOpened());
    EXPECT_EQ(descriptorsOn(absent), 0);
    EXPECT_TRUE(logins.back()->read().isEmpty());
}

// The name is stored as the path it was opened by, so that it opens the same device after a
// restart; a name with a control character is refused.
TEST(ServiceSerialTest, NameIsStoredAsTheCleanPathAndOneWithAControlCharacterIsRefused)
{
    Pty gnss;
    Pty sender;
    ServiceRig rig;
    Service& service = rig.start();
    expectRefusedForBothPorts(
        service, {gnss.path() + QChar(0) + "junk", gnss.path() + "\n", gnss.path() + "\x01"});

    const QString doubled = QString(sender.path()).replace('/', "//");
    EXPECT_TRUE(
        service.setConfig({{GNSS_PORT, "/dev/./" + gnss.path().mid(5)}, {SENDER_PORT, doubled}}));
    EXPECT_EQ(service.getConfig().value(GNSS_PORT).toString(), gnss.path().mid(5));
    EXPECT_EQ(service.getConfig().value(SENDER_PORT).toString(), sender.path().mid(5));
    ASSERT_TRUE(service.saveConfig());
    QSettings settings;
    EXPECT_EQ(settings.value("gps_port").toString(), gnss.path().mid(5));
    EXPECT_EQ(settings.value("gps_sender_port").toString(), sender.path().mid(5));
    // The same port under a name that cleans to it is no change.
    MessageCapture capture;
    EXPECT_TRUE(service.setConfig({{GNSS_PORT, "/dev/pts/../" + gnss.path().mid(5)}}));
    EXPECT_EQ(changeMessages(capture), QStringList());
}

// A name is the peer's text: no line quotes it whole, and the line of a close names the port
// closed.
TEST(ServiceSerialTest, LinesQuotingALongPortNameStayShortAndNameThePortClosed)
{
    QString absent = "/nonexistent";
    while (absent.size() < 4000)
        absent += "/" + QString(200, 'x');
    const QString excerpt =
        absent.left(256) + QString("... (%1 more characters)").arg(absent.size() - 256);
    ServiceRig rig;
    rig.store({{"gps_port", absent}, {"gps_sender_port", absent}});
    MessageCapture capture;
    Service& service = rig.start();
    service.defferedOpenGnssSerialPort();
    EXPECT_TRUE(service.setConfig({{GNSS_PORT, "/nonexistent/b"}, {SENDER_PORT, absent + "y"}}));
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return capture.contains(QtWarningMsg, "serial port /nonexistent/b."); }, 5000));

    EXPECT_EQ(capture.count(QtWarningMsg, "Unable to open serial port " + excerpt + ". Cause:"), 2);
    EXPECT_EQ(capture.count(QtDebugMsg, "GNSS receiver's serial port " + excerpt + " closed."), 1);
    EXPECT_EQ(capture.count(QtDebugMsg, " closed."), 1);
    for (const MessageCapture::Message& message : capture.snapshot())
        for (const QString& line : message.text.split('\n'))
            EXPECT_LT(line.toUtf8().size(), 2048) << line.left(80).toStdString();
}

TEST(ServiceSerialTest, StoredNameOfANonTerminalIsKeptButNeverOpened)
{
    QTemporaryDir dir;
    const QString gnss = dir.filePath("gnss");
    const QString sender = dir.filePath("sender");
    for (const QString& path : {gnss, sender}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const OpenWatch opens(dir.path());
    ASSERT_TRUE(opens.watching());

    ServiceRig rig;
    MessageCapture capture;
    Service& service =
        startWithReceiverOpened(rig, {{"gps_port", gnss}, {"gps_sender_port", sender}});
    EXPECT_TRUE(capture.contains(
        QtWarningMsg,
        QString("Unable to open serial port %1. Cause: not a character device").arg(gnss)));
    EXPECT_TRUE(capture.contains(
        QtWarningMsg,
        QString("gnss sender: Unable to open serial port %1. Cause: not a character device")
            .arg(sender)));
    EXPECT_EQ(rig.receiver->state(), StateData::GnssStateErrorOpen);
    EXPECT_EQ(service.getConfig().value(GNSS_PORT).toString(), gnss);
    EXPECT_EQ(service.getConfig().value(SENDER_PORT).toString(), sender);
    EXPECT_FALSE(opens.anyOpened());
    EXPECT_EQ(QFileInfo(sender).size(), 0);
}

TEST(ServiceSerialTest, ChangedPortReportsItsFailedOpensAfresh)
{
    struct Case
    {
        const char* name;
        bool sender;
        QVariantMap change;
        QString warning; // of the first failed open after the change
    };
    const Case cases[] = {
        {"receiver's port renamed",
         false,
         {{GNSS_PORT, "/nonexistent/orb-b"}},
         "Unable to open serial port /nonexistent/orb-b."},
        {"receiver's port at another rate",
         false,
         {{GNSS_RATE, 9600}},
         "Unable to open serial port /nonexistent/orb-a."},
        {"sender's port renamed",
         true,
         {{SENDER_PORT, "/nonexistent/orb-b"}},
         "gnss sender: Unable to open serial port /nonexistent/orb-b."},
        {"sender's port at another rate",
         true,
         {{SENDER_RATE, 9600}},
         "gnss sender: Unable to open serial port /nonexistent/orb-a."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRig rig;
        rig.store({{c.sender ? "gps_sender_port" : "gps_port", "/nonexistent/orb-a"}});
        MessageCapture capture;
        Service& service = rig.start();
        // Four failures are reported, the later ones no more.
        for (int i = 0; i < 5; ++i) {
            if (c.sender)
                service.defferedOpenSenderGnssSerialPort();
            else
                service.defferedOpenGnssSerialPort();
        }
        ASSERT_EQ(capture.count(QtWarningMsg, "Unable to open serial port"), 4);

        capture.clear();
        EXPECT_TRUE(service.setConfig(c.change));
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return capture.count(QtWarningMsg, "Unable to open serial port") > 0; }, 5000));
        EXPECT_EQ(capture.count(QtWarningMsg, c.warning), 1);
        if (!c.sender) {
            EXPECT_EQ(rig.receiver->state(), StateData::GnssStateErrorOpen);
        }
    }
}

TEST(ServiceSerialTest, ReceiversDeviceThatGoesAwayIsClosedAndNoOtherIsTakenInItsPlace)
{
    QTemporaryDir dir;
    const QString link = dir.filePath("gnss");
    auto first = std::make_unique<Device>();
    ASSERT_TRUE(pointLink(link, first->path()));

    ServiceRig rig;
    MessageCapture capture;
    Service& service = startWithReceiverOpened(rig, {{"gps_port", link}});
    QSerialPort* port = rig.receiver->port();
    ASSERT_TRUE(port->isOpen());
    QSignalSpy listener(&service, &Service::setPpsListenerActive);

    first->unplug();
    ASSERT_TRUE(QFile::remove(link));
    const auto cpu = idleEventLoopCpuTime();
    EXPECT_LT(cpu, IDLE_CPU_BOUND) << "the main thread used " << cpu.count() << " us";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !port->isOpen(); }, 5000));
    EXPECT_EQ(capture.count(QtWarningMsg, "The device of the GNSS receiver's serial port " + link +
                                              " has gone away."),
              1);
    EXPECT_EQ(rig.receiver->state(), StateData::GnssStateErrorOpen);
    ASSERT_GE(listener.count(), 1);
    EXPECT_FALSE(listener.at(0).at(0).toBool());

    // Another device under the same name, as when the kernel hands the freed pseudo-terminal
    // number to another process, is not the receiver: it is neither opened nor written.
    Device second;
    ASSERT_TRUE(pointLink(link, second.path()));
    const OpenWatch opens(second.path());
    ASSERT_TRUE(opens.watching());
    capture.clear();
    service.defferedOpenGnssSerialPort(); // the retry timer's next timeout, now
    EXPECT_FALSE(port->isOpen());
    EXPECT_FALSE(opens.anyOpened());
    EXPECT_EQ(capture.count(QtWarningMsg, "Unable to open serial port " + link +
                                              ". Cause: not the device that was in use"),
              1);
    EXPECT_EQ(rig.receiver->state(), StateData::GnssStateErrorOpen);
    EXPECT_TRUE(second.read().isEmpty());

    // A new name is a new device.
    EXPECT_TRUE(service.setConfig({{GNSS_PORT, second.path()}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return port->isOpen(); }, 5000));
    EXPECT_TRUE(rig.receiver->starts.back().second);
    EXPECT_TRUE(listener.last().at(0).toBool());
    QSignalSpy input(port, &QIODevice::readyRead);
    ASSERT_TRUE(second.write("\x10\x03"));
    EXPECT_TRUE(input.wait(5000));
}

TEST(ServiceSerialTest, SendersDeviceThatGoesAwayIsClosedAndNoOtherIsTakenInItsPlace)
{
    QTemporaryDir dir;
    const QString link = dir.filePath("nmea");
    auto first = std::make_unique<Device>();
    ASSERT_TRUE(pointLink(link, first->path()));

    ServiceRig rig;
    rig.store({{"gps_sender_port", link}});
    MessageCapture capture;
    Service& service = rig.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return first->read().startsWith('$'); }, 5000));

    first->unplug();
    ASSERT_TRUE(QFile::remove(link));
    const auto cpu = idleEventLoopCpuTime();
    EXPECT_LT(cpu, IDLE_CPU_BOUND) << "the main thread used " << cpu.count() << " us";
    EXPECT_EQ(capture.count(QtWarningMsg,
                            "gnss sender: The device of serial port " + link + " has gone away."),
              1);

    Device second;
    ASSERT_TRUE(pointLink(link, second.path()));
    const OpenWatch opens(second.path());
    ASSERT_TRUE(opens.watching());
    capture.clear();
    service.defferedOpenSenderGnssSerialPort();
    EXPECT_FALSE(opens.anyOpened());
    EXPECT_EQ(capture.count(QtWarningMsg, "gnss sender: Unable to open serial port " + link +
                                              ". Cause: not the device that was in use"),
              1);
    EXPECT_TRUE(second.read().isEmpty());

    EXPECT_TRUE(service.setConfig({{SENDER_PORT, second.path()}}));
    EXPECT_TRUE(QTest::qWaitFor([&] { return second.read().startsWith('$'); }, 5000));
    EXPECT_EQ(rig.receiver->stops, 0);
}

// A device that hangs up and stays, as a receiver that resets, is the same device: the retry
// takes it again.
TEST(ServiceSerialTest, DeviceThatHangsUpAndStaysIsOpenedAgain)
{
    Device gnss;
    Device nmea;
    ServiceRig rig;
    MessageCapture capture;
    startWithReceiverOpened(rig, {{"gps_port", gnss.path()}, {"gps_sender_port", nmea.path()}});
    QSerialPort* port = rig.receiver->port();
    ASSERT_TRUE(port->isOpen());
    ASSERT_TRUE(QTest::qWaitFor([&] { return nmea.read().startsWith('$'); }, 5000));

    if (!gnss.hangUp() || !nmea.hangUp())
        GTEST_SKIP() << "terminals cannot be hung up here";
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return capture.count(QtWarningMsg, "has gone away") == 2; }, 5000));
    const std::size_t starts = rig.receiver->starts.size();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return rig.receiver->starts.size() > starts && port->isOpen(); }, 5000));
    EXPECT_TRUE(rig.receiver->starts.back().second);
    nmea.read();
    EXPECT_TRUE(QTest::qWaitFor([&] { return nmea.read().startsWith('$'); }, 5000));
}

// Every value the configuration shows for `key` while `until` is false, read on every turn of the
// event loop.
QList<int> valuesUntil(const Service& service, const char* key, const std::function<bool()>& until)
{
    QList<int> values;
    QTimer sampler;
    QObject::connect(&sampler, &QTimer::timeout,
                     [&] { values << service.getConfig().value(key).toInt(); });
    sampler.start(1);
    const bool reached = QTest::qWaitFor(until, 5000);
    values << (reached ? service.getConfig().value(key).toInt() : -1);
    return values;
}

// Two changes of a port's rate in quick succession: the later one stays in force, on the
// configuration and on the line, and is never undone by the reopen of the earlier one.
TEST(ServiceSerialTest, LatestOfQuickRateChangesStaysInForce)
{
    Device gnss;
    Device nmea;
    ServiceRig rig;
    Service& service =
        startWithReceiverOpened(rig, {{"gps_port", gnss.path()}, {"gps_sender_port", nmea.path()}});
    QSerialPort* port = rig.receiver->port();
    ASSERT_TRUE(port->isOpen());
    ASSERT_TRUE(QTest::qWaitFor([&] { return nmea.read().startsWith('$'); }, 5000));

    struct Case
    {
        const char* key;
        std::function<bool()> reopened;
    };
    const std::size_t starts = rig.receiver->starts.size();
    const Case cases[] = {
        {GNSS_RATE, [&] { return rig.receiver->starts.size() > starts && port->isOpen(); }},
        {SENDER_RATE, [&] { return nmea.read().startsWith('$'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_TRUE(service.setConfig({{c.key, 1200}}));
        // Apart by half the delay of the close, so that the first reopen falls between them.
        QTest::qWait(50);
        EXPECT_TRUE(service.setConfig({{c.key, 57600}}));
        nmea.read();
        const QList<int> seen = valuesUntil(service, c.key, c.reopened);
        EXPECT_EQ(QSet<int>(seen.begin(), seen.end()), QSet<int>{57600});
    }
    EXPECT_EQ(port->baudRate(), 57600);
    const termios gnss_line = gnss.settings();
    const termios nmea_line = nmea.settings();
    EXPECT_EQ(::cfgetospeed(&gnss_line), speed_t(B57600));
    EXPECT_EQ(::cfgetospeed(&nmea_line), speed_t(B57600));
}

// Three changes of the receiver's port in quick succession, to B, A and B: the port ends on B and
// the 1PPS listener reads B's lines, not those of a descriptor of A.
TEST(ServiceSerialTest, LatestOfQuickPortChangesStaysInForceAndTheListenerFollows)
{
    Device a;
    Device b;
    ServiceRig rig;
    Service& service = startWithReceiverOpened(rig, {{"gps_port", a.path()}});
    QSerialPort* port = rig.receiver->port();
    ASSERT_TRUE(port->isOpen());
    // The port's and the listener's.
    EXPECT_EQ(descriptorsOn(a.path()), 2);

    const std::size_t starts = rig.receiver->starts.size();
    for (const QString& name : {b.path(), a.path(), b.path()}) {
        EXPECT_TRUE(service.setConfig({{GNSS_PORT, name}}));
        QTest::qWait(30);
    }
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return rig.receiver->starts.size() > starts && port->isOpen(); }, 5000));
    EXPECT_EQ(service.getConfig().value(GNSS_PORT).toString(), b.path().mid(5));
    EXPECT_EQ(descriptorsOn(a.path()), 0);
    EXPECT_EQ(descriptorsOn(b.path()), 2);
    // A's device going away leaves the port in force alone.
    a.unplug();
    QSignalSpy listener(&service, &Service::setPpsListenerActive);
    QSignalSpy input(port, &QIODevice::readyRead);
    ASSERT_TRUE(b.write("\x10\x03"));
    EXPECT_TRUE(input.wait(5000));
    EXPECT_TRUE(port->isOpen());
    EXPECT_EQ(listener.count(), 0);
}

TEST(ServiceSerialTest, NewPpsPinoutIsAppliedAndTheCurrentOneChangesNothing)
{
    struct Case
    {
        const char* name;
        QVariant value;
        bool accepted;
        QStringList messages;
        int pinout; // afterwards
    };
    const Case cases[] = {
        {"the clear-to-send line",
         8,
         true,
         {"info: The following configration's parameters have been changed:\n\t"
          "gps serial port pps pinout '9'->'8'"},
         8},
        {"the same line as a JSON number", 8.0, true, {}, 8},
        {"no such line", 7, false, {refusal("gps serial port pps pinout '7'")}, 8},
        {"a line as text", "9", false, {refusal("gps serial port pps pinout '9'")}, 8},
        {"a fraction", 8.5, false, {refusal("gps serial port pps pinout '8.5'")}, 8},
        {"the ring-indicator line",
         9.0,
         true,
         {"info: The following configration's parameters have been changed:\n\t"
          "gps serial port pps pinout '8'->'9'"},
         9},
    };
    ServiceRig rig;
    Service& service = rig.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageCapture capture;
        QSignalSpy strata(&service, &Service::ntpStratumChanged);
        EXPECT_EQ(service.setConfig({{PINOUT, c.value}}), c.accepted);
        EXPECT_EQ(changeMessages(capture), c.messages);
        // Read back from the 1PPS listener itself, at once.
        EXPECT_EQ(service.getConfig().value(PINOUT).toInt(), c.pinout);
        EXPECT_EQ(emit rig.receiver->getPpsPinout(), c.pinout);
        EXPECT_EQ(strata.count(), c.accepted && !c.messages.isEmpty() ? 1 : 0);
    }
}

} // namespace
