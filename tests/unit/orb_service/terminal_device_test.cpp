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

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using orb::TerminalDevice;
using orb::test::Session;

namespace {

// The sessions of this machine as a look at /proc finds them now.
orb::ControllingTerminals sessions()
{
    return orb::ControllingTerminals::walk();
}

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
        const orb::TerminalCheck check = orb::checkTerminalDevice(c.location, sessions());
        EXPECT_EQ(check.kind, TerminalDevice::Other);
        EXPECT_EQ(check.cause, c.cause);
        EXPECT_FALSE(orb::mayOpenAsSerialPort(c.location, sessions()));
    }
    EXPECT_EQ(
        orb::checkTerminalDevice("/nonexistent/" + QString(PATH_MAX - 14, 'x'), sessions()).kind,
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
        const orb::TerminalCheck check = orb::checkTerminalDevice(c.location, sessions());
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
        const orb::TerminalCheck check = orb::checkTerminalDevice(c.location, sessions());
        EXPECT_EQ(check.kind, c.expected);
        EXPECT_EQ(check.cause, c.cause);
        QString cause;
        EXPECT_EQ(orb::mayOpenAsSerialPort(c.location, sessions(), &cause),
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
        {[&] { return std::optional<QVector<dev_t>>(QVector<dev_t>{deviceOf(console.path())}); }});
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
        const orb::TerminalCheck check = orb::checkTerminalDevice(c.location, sessions());
        EXPECT_EQ(check.kind, c.expected);
        EXPECT_EQ(check.cause, c.cause);
    }

    // Once the session is over, the terminal is free again; the kernel's consoles hold no
    // pseudo-terminal.
    orb::setTerminalProbes(orb::kernelTerminalProbes());
    EXPECT_EQ(orb::checkTerminalDevice(console.path(), sessions()).kind, TerminalDevice::Terminal);
}

TEST_F(TerminalDeviceTest, TerminalIsFreeOnceItsSessionIsOver)
{
    orb::test::Pty login;
    {
        const Session session(login.path());
        ASSERT_TRUE(session.started());
        EXPECT_EQ(orb::checkTerminalDevice(login.path(), sessions()).kind, TerminalDevice::Other);
    }
    EXPECT_EQ(orb::checkTerminalDevice(login.path(), sessions()).kind, TerminalDevice::Terminal);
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
        EXPECT_FALSE(orb::mayOpenAsSerialPort(name, sessions()));
        EXPECT_EQ(orb::checkTerminalDevice(name, sessions()).kind, TerminalDevice::Other);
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
    const orb::TerminalCheck check = orb::checkTerminalDevice(link, sessions());
    ASSERT_EQ(check.kind, TerminalDevice::Terminal);
    EXPECT_EQ(check.path, pty.path());
    EXPECT_TRUE(check.identity.pseudo);

    // The same device through another name, and a descriptor of it, are that device.
    EXPECT_EQ(orb::checkTerminalDevice(pty.path(), sessions()).identity, check.identity);
    const int fd = ::open(QFile::encodeName(pty.path()).constData(), O_RDONLY | O_NOCTTY);
    ASSERT_GE(fd, 0);
    QString cause;
    EXPECT_TRUE(orb::isSameTerminal(fd, check.identity, sessions(), &cause));
    EXPECT_EQ(cause, "");

    // Another pseudo-terminal is not, and neither is this one once its owner changed.
    orb::test::Pty other;
    EXPECT_FALSE(orb::isSameTerminal(
        fd, orb::checkTerminalDevice(other.path(), sessions()).identity, sessions(), &cause));
    EXPECT_EQ(cause, "not the device that was looked at");
    ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
    EXPECT_FALSE(orb::isSameTerminal(fd, check.identity, sessions()));
    ::close(fd);
}

// A /proc-like folder: one stat line per process, and the links of its descriptors.
class ProcTree
{
public:
    QString path() const { return m_dir.path(); }

    void add(const QString& pid, const QByteArray& stat, const QStringList& descriptors = {})
    {
        ASSERT_TRUE(QDir(m_dir.path()).mkpath(pid + "/fd"));
        QFile file(m_dir.filePath(pid + "/stat"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(stat);
        for (int fd = 0; fd < descriptors.size(); ++fd) {
            ASSERT_TRUE(QFile::link(descriptors.at(fd),
                                    m_dir.filePath(QStringLiteral("%1/fd/%2").arg(pid).arg(fd))));
        }
    }

    // What a process's "root" link leads to: the look never goes there.
    void addRoot(const QString& pid, const QString& root)
    {
        ASSERT_TRUE(QFile::link(root, m_dir.filePath(pid + "/root")));
    }

private:
    QTemporaryDir m_dir;
};

// The kernel's encoding of a device number in field 7, printed as a signed number.
QByteArray ttyNumber(dev_t device)
{
    const quint32 encoded =
        (minor(device) & 0xff) | (major(device) << 8) | ((minor(device) & ~0xffu) << 12);
    return QByteArray::number(qint32(encoded));
}

struct stat nodeOf(const QString& path)
{
    struct stat node = {};
    ::stat(QFile::encodeName(path).constData(), &node);
    return node;
}

// One look at every process answers for any terminal: the command name may hold blanks and
// parentheses, and a line that cannot be read holds nothing. Whose pseudo-terminal a session holds
// is told by the descriptors of the session on a terminal of that number, never by where its
// processes see /dev/pts: the same number in another instance (a container's, another user's) is
// another terminal, and a session with no descriptor on it holds ours, as nobody can tell.
TEST_F(TerminalDeviceTest, LookAtTheProcessesTellsWhoseTerminalBySessionsDescriptors)
{
    orb::test::Pty mine;
    orb::test::Pty hidden;
    orb::test::Pty squatted;
    orb::test::Pty undescribed;
    orb::test::Pty odd_name;
    orb::test::Pty free;
    const dev_t serial_line = makedev(4, 64);
    const dev_t high_minor = makedev(136, 0x12345);
    // Another instance's node of the same number as `squatted`: another file system, another
    // node.
    QTemporaryDir other_instance;
    const QString theirs = orb::test::otherInstanceNode(squatted.path(), other_instance.path());
    if (theirs.isEmpty())
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    // A /dev/pts covered by a folder of another file system, as a tmpfs over it would.
    QTemporaryDir covered;
    ASSERT_TRUE(QDir(covered.path()).mkpath("dev/pts"));
    ProcTree proc;
    const auto line = [](const QByteArray& pid, const QByteArray& session, const QByteArray& name,
                         dev_t tty) {
        return pid + " (" + name + ") S 1 " + session + ' ' + session + ' ' + ttyNumber(tty) +
               " 42 4194560 0 0 0\n";
    };
    proc.add("100", line("100", "100", "login", deviceOf(mine.path())), {mine.path()});
    proc.add("101", line("101", "101", "sh", deviceOf(hidden.path())),
             {"/dev/null", hidden.path()});
    proc.addRoot("101", covered.path());
    // Its leader holds their own node; a child of the session holds no descriptor.
    proc.add("102", line("102", "102", "sh", deviceOf(squatted.path())), {theirs, theirs});
    proc.add("103", line("103", "102", "sleep", deviceOf(squatted.path())));
    proc.add("104", line("104", "104", "sh", deviceOf(undescribed.path())));
    proc.add("106", line("106", "106", "a) S 1 2 3 0 (b", deviceOf(odd_name.path())),
             {odd_name.path()});
    proc.add("107", line("107", "107", "getty", serial_line));
    proc.add("108", line("108", "108", "getty", high_minor));
    proc.add("109", line("109", "109", "daemon", 0), {free.path()});
    proc.add("110", "110 (cut");
    proc.add("self", line("111", "111", "self", deviceOf(free.path())), {free.path()});

    const orb::ControllingTerminals found = orb::ControllingTerminals::walk(proc.path());
    EXPECT_EQ(found.processes(), 10);
    struct stat high = nodeOf(mine.path());
    high.st_rdev = high_minor;
    struct stat serial = nodeOf("/dev/null");
    serial.st_rdev = serial_line;
    const std::pair<const char*, std::pair<struct stat, bool>> cases[] = {
        {"a login's pty", {nodeOf(mine.path()), true}},
        {"a pty held by a session that covered its /dev/pts", {nodeOf(hidden.path()), true}},
        {"our pty of the number of another instance's session", {nodeOf(squatted.path()), false}},
        {"a pty whose session holds no descriptor on it", {nodeOf(undescribed.path()), true}},
        {"a pty of a command with an odd name", {nodeOf(odd_name.path()), true}},
        {"a serial line", {serial, true}},
        {"a pty with a high minor number", {high, true}},
        {"a free pty", {nodeOf(free.path()), false}},
    };
    for (const auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(found.holds(c.first), c.second);
    }

    // Nothing is known before the first look; a look that cannot read the processes cannot tell
    // whose a terminal is.
    EXPECT_FALSE(orb::ControllingTerminals().holds(nodeOf(mine.path())));
    const orb::ControllingTerminals unreadable =
        orb::ControllingTerminals::walk(proc.path() + "/nothing");
    EXPECT_TRUE(unreadable.holds(nodeOf(free.path())));
    EXPECT_EQ(orb::checkTerminalDevice(free.path(), unreadable).cause,
              "the controlling terminals of the sessions cannot be read");
    const orb::TerminalCheck check = orb::checkTerminalDevice(mine.path(), found);
    EXPECT_EQ(check.kind, TerminalDevice::Other);
    EXPECT_EQ(check.cause, "the controlling terminal of a session");
}

// The kernel gives a pseudo-terminal's number to the next program that asks for one, a login
// among them: a name of one that is not there is no receiver to wait for.
TEST_F(TerminalDeviceTest, PseudoTerminalThatIsNotThereIsNoPort)
{
    QString absent;
    for (int number = 4000; absent.isEmpty(); ++number)
        if (!QFileInfo::exists(QString("/dev/pts/%1").arg(number)))
            absent = QString("/dev/pts/%1").arg(number);
    QTemporaryDir dir;
    const QString to_absent = dir.filePath("gnss");
    ASSERT_TRUE(QFile::link(absent, to_absent));
    const QString to_link = dir.filePath("gnss2");
    ASSERT_TRUE(QFile::link("gnss", to_link));

    const std::pair<QString, TerminalDevice> cases[] = {
        {absent, TerminalDevice::AbsentPseudoTerminal},
        {absent.mid(5), TerminalDevice::AbsentPseudoTerminal},
        {to_absent, TerminalDevice::AbsentPseudoTerminal},
        {to_link, TerminalDevice::AbsentPseudoTerminal},
        {dir.filePath("nothing"), TerminalDevice::Absent},
        {"/dev/ttyUSB97", TerminalDevice::Absent},
    };
    for (const auto& [name, kind] : cases) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(orb::checkTerminalDevice(orb::serialPortLocation(name), sessions()).kind, kind);
        QString cause;
        EXPECT_EQ(orb::mayOpenAsSerialPort(name, sessions(), &cause),
                  kind == TerminalDevice::Absent);
        EXPECT_EQ(cause,
                  kind == TerminalDevice::Absent ? "" : "a pseudo-terminal that does not exist");
    }
}

} // namespace
