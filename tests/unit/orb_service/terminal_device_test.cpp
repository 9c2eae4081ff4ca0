#include "terminal_device.h"

#include "service_rig/service_rig.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <sys/stat.h>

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
        {"/dev/ptmx", TerminalDevice::Terminal, ""},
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
        EXPECT_EQ(orb::checkTerminalDevice(c.location, &cause), c.expected);
        EXPECT_EQ(cause, c.cause);
    }
}

} // namespace
