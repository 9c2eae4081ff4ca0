#include "terminal_device.h"

#include "service_rig/service_rig.h"

#include "serial_devices.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <vector>

#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using orb::TerminalDevice;
using orb::test::Session;

namespace {

QVector<dev_t> kernelConsoles()
{
    return orb::kernelTerminalProbes().consoles().value_or(QVector<dev_t>());
}

// The probes of the kernel are back in place after each test.
class TerminalDeviceTest : public ::testing::Test
{
protected:
    void TearDown() override { orb::setTerminalProbes(orb::kernelTerminalProbes()); }
};

dev_t deviceOf(const QString& path)
{
    struct stat node = {};
    ::stat(QFile::encodeName(path).constData(), &node);
    return node.st_rdev;
}

// What is stored is the path the name was opened by: after a restart it must name the same
// device, and a name relative to a folder other than "/dev" would not.
TEST_F(TerminalDeviceTest, PortNameIsFoundWhereTheSerialPortModuleLooksAsAnAbsoluteCleanPath)
{
    const QString here = QDir::currentPath() == "/" ? QString() : QDir::currentPath();
    const QString up = QFileInfo(QDir::currentPath()).path() == "/"
                           ? QString()
                           : QFileInfo(QDir::currentPath()).path();
    const std::pair<QString, QString> cases[] = {
        {"ttyS0", "/dev/ttyS0"},
        {"/dev/ttyS0", "/dev/ttyS0"},
        {"pts/3", "/dev/pts/3"},
        {"/tmp/gnss", "/tmp/gnss"},
        {"./gnss", here + "/gnss"},
        {"../gnss", up + "/gnss"},
        {"serial/gnss", "/dev/serial/gnss"},
        {"/dev/./pts/3", "/dev/pts/3"},
        {"/dev//pts//3", "/dev/pts/3"},
        {"pts/./3/", "/dev/pts/3"},
        {"/dev/serial/by-id/../../pts/3", "/dev/pts/3"},
        {"/../dev/pts/3", "/dev/pts/3"},
        {"../../../../../../../../../dev/pts/3", "/dev/pts/3"},
        {"/dev/serial/by-id/usb-u-blox-if00", "/dev/serial/by-id/usb-u-blox-if00"},
    };
    for (const auto& [name, location] : cases)
        EXPECT_EQ(orb::serialPortLocation(name), location) << name.toStdString();
}

// A NUL would have the kernel open a shorter name than the one stored; other control characters
// would reach the log and the settings file.
TEST_F(TerminalDeviceTest, NameWithAControlCharacterOrLongerThanPathMaxIsNoPort)
{
    orb::test::Pty pty;
    ASSERT_FALSE(pty.path().isEmpty());
    struct Case
    {
        QString location;
        QString cause;
    };
    const QString control = "a name with a control character";
    const Case cases[] = {
        {pty.path() + QChar(0) + "junk", control},
        {pty.path() + "\n", control},
        {pty.path() + "\x01", control},
        {pty.path() + "\x7f", control},
        {pty.path() + QChar(0x85), control},
        {"/tmp/" + QString(PATH_MAX, 'x'), "a name longer than PATH_MAX"},
        {"/nonexistent/" + QString(PATH_MAX - 13, 'x'), "a name longer than PATH_MAX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location.left(40).toStdString());
        const orb::TerminalCheck check = orb::checkTerminalDevice(c.location);
        EXPECT_EQ(check.kind, TerminalDevice::Other);
        EXPECT_EQ(check.cause, c.cause);
        EXPECT_FALSE(orb::mayOpenAsSerialPort(c.location));
    }
    EXPECT_EQ(orb::checkTerminalDevice("/nonexistent/" + QString(PATH_MAX - 14, 'x')).kind,
              TerminalDevice::Absent);
}

TEST_F(TerminalDeviceTest, OnlyTerminalsAreTakenAndMissingNodesMayComeLater)
{
    QTemporaryDir dir;
    const QString plain = dir.filePath("plain");
    {
        QFile file(plain);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString pipe = dir.filePath("pipe");
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    orb::test::Pty pty;
    ASSERT_FALSE(pty.path().isEmpty());
    const QString to_pty = dir.filePath("to-pty");
    ASSERT_TRUE(QFile::link(pty.path(), to_pty));
    const QString to_plain = dir.filePath("to-plain");
    ASSERT_TRUE(QFile::link(plain, to_plain));
    const QString dangling = dir.filePath("dangling");
    ASSERT_TRUE(QFile::link(dir.filePath("nothing"), dangling));

    struct Case
    {
        QString location;
        TerminalDevice expected;
        QString cause;
    };
    const Case cases[] = {
        {pty.path(), TerminalDevice::Terminal, ""},
        {to_pty, TerminalDevice::Terminal, ""},
        {dir.filePath("nothing"), TerminalDevice::Absent, ""},
        {dangling, TerminalDevice::Absent, ""},
        {plain, TerminalDevice::Other, "not a character device"},
        {to_plain, TerminalDevice::Other, "not a character device"},
        {dir.path(), TerminalDevice::Other, "not a character device"},
        {pipe, TerminalDevice::Other, "not a character device"},
        {"/dev/null", TerminalDevice::Other, "not a terminal device"},
        {"/dev/zero", TerminalDevice::Other, "not a terminal device"},
        {plain + "/x", TerminalDevice::Other, "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location.toStdString());
        QString cause;
        const orb::TerminalCheck check = orb::checkTerminalDevice(c.location);
        EXPECT_EQ(check.kind, c.expected);
        EXPECT_EQ(check.cause, c.cause);
    }
}

// Names that lead to a terminal of a kind no receiver sits on, or to another user's, are refused
// without being opened: the daemon runs as root and would reprogram and write them.
TEST_F(TerminalDeviceTest, OnlySerialLinesAndOwnPseudoTerminalsAreTaken)
{
    orb::test::Pty own;
    orb::test::Pty foreign;
    ASSERT_EQ(::chown(QFile::encodeName(foreign.path()).constData(), 65534, 65534), 0);
    QTemporaryDir dir;
    const QString to_foreign = dir.filePath("to-foreign");
    ASSERT_TRUE(QFile::link(foreign.path(), to_foreign));
    const QString to_ptmx = dir.filePath("to-ptmx");
    ASSERT_TRUE(QFile::link("/dev/ptmx", to_ptmx));

    struct Case
    {
        QString location;
        TerminalDevice expected;
        QString cause;
    };
    const QString no_serial_port = "a terminal that is no serial port";
    std::vector<Case> cases = {
        {own.path(), TerminalDevice::Terminal, ""},
        {foreign.path(), TerminalDevice::Other, "a pseudo-terminal of another user"},
        {to_foreign, TerminalDevice::Other, "a pseudo-terminal of another user"},
        {"/dev/ptmx", TerminalDevice::Other, no_serial_port},
        {to_ptmx, TerminalDevice::Other, no_serial_port},
        {"/dev/tty", TerminalDevice::Other, no_serial_port},
    };
    // Present on most machines, not in every container.
    for (const char* console : {"/dev/console", "/dev/tty0", "/dev/tty1"})
        if (QFileInfo(console).exists())
            cases.push_back({console, TerminalDevice::Other, no_serial_port});
    if (QFileInfo("/dev/ttyS0").exists() && !kernelConsoles().contains(deviceOf("/dev/ttyS0")))
        cases.push_back({"/dev/ttyS0", TerminalDevice::Terminal, ""});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location.toStdString());
        const orb::TerminalCheck check = orb::checkTerminalDevice(c.location);
        EXPECT_EQ(check.kind, c.expected);
        EXPECT_EQ(check.cause, c.cause);
        QString cause;
        EXPECT_EQ(orb::mayOpenAsSerialPort(c.location, &cause),
                  c.expected == TerminalDevice::Terminal);
        EXPECT_EQ(cause, c.cause);
    }
}

// A console, the kernel's serial console included, prints the kernel's messages and often offers
// a login: it is refused whatever its driver, and so is a terminal that is some session's.
TEST_F(TerminalDeviceTest, ConsolesAndTerminalsOfASessionAreNoPorts)
{
    orb::test::Pty console;
    orb::test::Pty login;
    orb::test::Pty free;
    ASSERT_FALSE(console.path().isEmpty());
    orb::setTerminalProbes(
        {[&] { return std::optional<QVector<dev_t>>(QVector<dev_t>{deviceOf(console.path())}); },
         {}});
    const Session session(login.path());
    ASSERT_TRUE(session.started());
    QTemporaryDir dir;
    const QString to_login = dir.filePath("gnss");
    ASSERT_TRUE(QFile::link(login.path(), to_login));

    struct Case
    {
        QString location;
        TerminalDevice expected;
        QString cause;
    };
    const Case cases[] = {
        {console.path(), TerminalDevice::Other, "a console of the system"},
        {login.path(), TerminalDevice::Other, "the controlling terminal of a session"},
        {to_login, TerminalDevice::Other, "the controlling terminal of a session"},
        {free.path(), TerminalDevice::Terminal, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location.toStdString());
        const orb::TerminalCheck check = orb::checkTerminalDevice(c.location);
        EXPECT_EQ(check.kind, c.expected);
        EXPECT_EQ(check.cause, c.cause);
    }

    // Once the session is over, the terminal is free again; the kernel's consoles hold no
    // pseudo-terminal.
    orb::setTerminalProbes(orb::kernelTerminalProbes());
    EXPECT_EQ(orb::checkTerminalDevice(console.path()).kind, TerminalDevice::Terminal);
}

TEST_F(TerminalDeviceTest, TerminalIsFreeOnceItsSessionIsOver)
{
    orb::test::Pty login;
    {
        const Session session(login.path());
        ASSERT_TRUE(session.started());
        EXPECT_EQ(orb::checkTerminalDevice(login.path()).kind, TerminalDevice::Other);
    }
    EXPECT_EQ(orb::checkTerminalDevice(login.path()).kind, TerminalDevice::Terminal);
}

// Every console the kernel lists, and /dev/console, are refused by the look at them alone:
// nothing is opened.
TEST_F(TerminalDeviceTest, KernelsConsolesAreNoPorts)
{
    QStringList names = {"/dev/console"};
    QFile list("/proc/consoles");
    ASSERT_TRUE(list.open(QIODevice::ReadOnly | QIODevice::Text));
    for (const QString& line : QString::fromLatin1(list.readAll()).split('\n', Qt::SkipEmptyParts))
        if (const QString node = "/dev/" + line.section(' ', 0, 0); QFileInfo::exists(node))
            names << node;
    for (const QString& name : qAsConst(names)) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_FALSE(orb::mayOpenAsSerialPort(name));
        EXPECT_EQ(orb::checkTerminalDevice(name).kind, TerminalDevice::Other);
    }
}

// What is checked is the path without links, and that is what gets opened: a link moved after the
// check cannot lead the open elsewhere.
TEST_F(TerminalDeviceTest, CheckNamesThePathItLookedAtAndTheDeviceFoundThere)
{
    orb::test::Pty pty;
    QTemporaryDir dir;
    const QString link = dir.filePath("gnss");
    ASSERT_TRUE(QFile::link(pty.path(), link));
    const orb::TerminalCheck check = orb::checkTerminalDevice(link);
    ASSERT_EQ(check.kind, TerminalDevice::Terminal);
    EXPECT_EQ(check.path, pty.path());
    EXPECT_TRUE(check.identity.pseudo);

    // The same device through another name, and a descriptor of it, are that device.
    EXPECT_EQ(orb::checkTerminalDevice(pty.path()).identity, check.identity);
    const int fd = ::open(QFile::encodeName(pty.path()).constData(), O_RDONLY | O_NOCTTY);
    ASSERT_GE(fd, 0);
    QString cause;
    EXPECT_TRUE(orb::isSameTerminal(fd, check.identity, &cause));
    EXPECT_EQ(cause, "");

    // Another pseudo-terminal is not, and neither is this one once its owner changed.
    orb::test::Pty other;
    EXPECT_FALSE(orb::isSameTerminal(fd, orb::checkTerminalDevice(other.path()).identity, &cause));
    EXPECT_EQ(cause, "not the device that was looked at");
    ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
    EXPECT_FALSE(orb::isSameTerminal(fd, check.identity));
    ::close(fd);
}

} // namespace
