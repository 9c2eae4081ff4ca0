#include "terminal_device.h"

#include "service_rig/service_rig.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using orb::TerminalDevice;

namespace {

TEST(TerminalDeviceTest, PortNameIsFoundWhereTheSerialPortModuleLooks)
{
    const std::pair<QString, QString> cases[] = {
        {"ttyS0", "/dev/ttyS0"},
        {"/dev/ttyS0", "/dev/ttyS0"},
        {"pts/3", "/dev/pts/3"},
        {"/tmp/gnss", "/tmp/gnss"},
        {"./gnss", "./gnss"},
        {"../gnss", "../gnss"},
        {"serial/gnss", "/dev/serial/gnss"},
    };
    for (const auto& [name, location] : cases)
        EXPECT_EQ(orb::serialPortLocation(name), location) << name.toStdString();
}

TEST(TerminalDeviceTest, OnlyTerminalsAreTakenAndMissingNodesMayComeLater)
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
TEST(TerminalDeviceTest, OnlySerialLinesAndOwnPseudoTerminalsAreTaken)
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
    if (QFileInfo("/dev/ttyS0").exists())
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

// What is checked is the path without links, and that is what gets opened: a link moved after the
// check cannot lead the open elsewhere.
TEST(TerminalDeviceTest, CheckNamesThePathItLookedAtAndTheDeviceFoundThere)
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
