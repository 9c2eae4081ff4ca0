// One serial port's life cycle: the name is looked up once, and the device opened is the one that
// was checked, whatever moves between the check and the open.

#include "managed_serial_port.h"

#include "message_capture.h"
#include "serial_devices.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QTemporaryDir>

#include <QTest>

#include <memory>

#include <sys/stat.h>

using orb::ManagedSerialPort;
using orb::test::Device;
using orb::test::MessageCapture;
using orb::test::OpenWatch;
using orb::test::pointLink;
using orb::test::Session;

namespace {

// What the port's users were told.
struct Users
{
    int opened = 0;
    int open_failed = 0;
};

ManagedSerialPort::Role role(Users& users, std::function<void()> checked)
{
    ManagedSerialPort::Role role;
    role.retry = ManagedSerialPort::Retry::AfterLoss; // one attempt per call
    role.opened_text = "port ";
    role.closed_text = "port ";
    role.open_failed_text = "Unable to open serial port %1. Cause: %2";
    role.lost_text = "%1 lost";
    role.opened = [&users] { ++users.opened; };
    role.open_failed = [&users] { ++users.open_failed; };
    role.checked = std::move(checked);
    return role;
}

dev_t deviceOf(int fd)
{
    struct stat node = {};
    ::fstat(fd, &node);
    return node.st_rdev;
}

TEST(ManagedSerialPortTest, LinkMovedAfterTheCheckCannotLeadTheOpenElsewhere)
{
    Device receiver;
    QTemporaryDir names;
    QTemporaryDir files;
    const QString link = names.filePath("gnss");
    const QString plain = files.filePath("watchdog");
    {
        QFile file(plain);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(pointLink(link, receiver.path()));
    const OpenWatch opens(files.path());
    ASSERT_TRUE(opens.watching());

    QSerialPort port;
    Users users;
    ManagedSerialPort managed(port, role(users, [&] { ASSERT_TRUE(pointLink(link, plain)); }));
    managed.setPortName(link);
    managed.open();

    ASSERT_TRUE(port.isOpen());
    EXPECT_EQ(users.opened, 1);
    EXPECT_EQ(deviceOf(int(port.handle())),
              orb::checkTerminalDevice(receiver.path()).identity.device);
    EXPECT_FALSE(opens.anyOpened());
    EXPECT_EQ(QFileInfo(plain).size(), 0);
    EXPECT_EQ(managed.portName(), link);
}

// The serial-port module sets the line up within its open; the device is verified right after,
// before anything is sent, and a close puts its settings back.
TEST(ManagedSerialPortTest, DeviceThatChangedBetweenCheckAndOpenIsClosedBeforeAnyWrite)
{
    Device receiver;
    const termios settings = receiver.settings();
    QSerialPort port;
    Users users;
    ManagedSerialPort managed(
        port, role(users, [&] {
            ASSERT_EQ(::chown(QFile::encodeName(receiver.path()).constData(), 65534, 65534), 0);
        }));
    managed.setPortName(receiver.path());
    MessageCapture capture;
    managed.open();

    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(users.opened, 0);
    EXPECT_EQ(users.open_failed, 1);
    EXPECT_EQ(capture.count(QtWarningMsg, "Unable to open serial port " + receiver.path().mid(5) +
                                              ". Cause: not the device that was looked at"),
              1);
    EXPECT_TRUE(receiver.read().isEmpty());
    const termios after = receiver.settings();
    EXPECT_EQ(after.c_iflag, settings.c_iflag);
    EXPECT_EQ(after.c_oflag, settings.c_oflag);
    EXPECT_EQ(after.c_cflag, settings.c_cflag);
    EXPECT_EQ(after.c_lflag, settings.c_lflag);

    // Now another user's, it stays refused.
    managed.open();
    EXPECT_EQ(capture.count(QtWarningMsg, "Cause: a pseudo-terminal of another user"), 1);
    EXPECT_FALSE(port.isOpen());
}

} // namespace

namespace {

// A session that makes the terminal its own between the check and the open: the open descriptor is
// checked again before anything is sent.
TEST(ManagedSerialPortTest, TerminalASessionTookBetweenCheckAndOpenIsClosedBeforeAnyWrite)
{
    Device receiver;
    const termios settings = receiver.settings();
    std::unique_ptr<Session> session;
    QSerialPort port;
    Users users;
    ManagedSerialPort managed(port, role(users, [&] {
                                  session = std::make_unique<Session>(receiver.path());
                                  ASSERT_TRUE(session->started());
                              }));
    managed.setPortName(receiver.path());
    MessageCapture capture;
    managed.open();

    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(users.opened, 0);
    EXPECT_EQ(capture.count(QtWarningMsg, "Unable to open serial port " + receiver.path().mid(5) +
                                              ". Cause: the controlling terminal of a session"),
              1);
    EXPECT_TRUE(receiver.read().isEmpty());
    const termios after = receiver.settings();
    EXPECT_EQ(after.c_cflag, settings.c_cflag);
    EXPECT_EQ(after.c_lflag, settings.c_lflag);
}

// A name is the peer's text: every line that quotes it quotes an excerpt, and the line of a close
// names the port closed, not the one that replaces it.
TEST(ManagedSerialPortTest, LinesNameThePortTheyAreAboutInAnExcerpt)
{
    QString absent = "/nonexistent";
    while (absent.size() < 4000)
        absent += "/" + QString(200, 'x');
    QSerialPort port;
    Users users;
    ManagedSerialPort managed(port, role(users, {}));
    managed.setPortName(absent);
    MessageCapture capture;
    managed.open();
    managed.changePortName("/nonexistent/b");
    ASSERT_TRUE(QTest::qWaitFor([&] { return users.open_failed == 2; }, 5000));

    const QString excerpt =
        absent.left(256) + QString("... (%1 more characters)").arg(absent.size() - 256);
    EXPECT_EQ(capture.count(QtWarningMsg, "Unable to open serial port " + excerpt + ". Cause: "),
              1);
    EXPECT_EQ(capture.count(QtDebugMsg, "port " + excerpt + " closed."), 1);
    EXPECT_EQ(capture.count(QtDebugMsg, "closed."), 1);
    EXPECT_EQ(capture.count(QtWarningMsg, "Unable to open serial port /nonexistent/b. Cause: "), 1);
    for (const MessageCapture::Message& message : capture.snapshot())
        for (const QString& line : message.text.split('\n'))
            EXPECT_LT(line.toUtf8().size(), 2048) << line.left(80).toStdString();
}

} // namespace
