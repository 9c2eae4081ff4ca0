// One serial port's life cycle: the name is looked up once, and the device opened is the one that
// was checked, whatever moves between the check and the open.

#include "managed_serial_port.h"

#include "message_capture.h"
#include "serial_devices.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>

#include <QTest>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using orb::ControllingTerminalWatch;
using orb::ManagedSerialPort;
using orb::test::Device;
using orb::test::MessageCapture;
using orb::test::OpenWatch;
using orb::test::pointLink;
using orb::test::Session;

namespace {

// What the port's users were told and did: while the port is open they write to it every 100 ms,
// as the NMEA sender writes every second.
struct Users
{
    int opened = 0;
    int open_failed = 0;
    int lost = 0;
    QTimer writer;
};

ManagedSerialPort::Role role(Users& users, QSerialPort& port, std::function<void()> checked = {},
                             ManagedSerialPort::Retry retry = ManagedSerialPort::Retry::AfterLoss)
{
    users.writer.setInterval(100);
    QObject::connect(&users.writer, &QTimer::timeout, &port, [&port] { port.write("$GPZDA\r\n"); });
    ManagedSerialPort::Role role;
    role.retry = retry;
    role.opened_text = "port ";
    role.closed_text = "port ";
    role.open_failed_text = "Unable to open serial port %1. Cause: %2";
    role.lost_text = "%1 lost";
    role.taken_text = "%1 taken by a session";
    role.opened = [&users] {
        ++users.opened;
        users.writer.start();
    };
    role.open_failed = [&users] { ++users.open_failed; };
    role.lost = [&users] {
        ++users.lost;
        users.writer.stop();
    };
    role.closing = role.lost;
    role.checked = std::move(checked);
    return role;
}

// Waits for the open that a call asked for: a terminal is opened after the next look at the
// sessions, within a second.
bool settled(const Users& users, int opened, int open_failed)
{
    return QTest::qWaitFor(
        [&] { return users.opened == opened && users.open_failed == open_failed; }, 5000);
}

dev_t deviceOf(int fd)
{
    struct stat node = {};
    ::fstat(fd, &node);
    return node.st_rdev;
}

// A /proc-like folder whose processes the test makes up.
class ProcTree
{
public:
    QString path() const { return m_dir.path(); }

    // A process leading a session whose controlling terminal has the number of `terminal`, with
    // descriptors on the nodes `descriptors`.
    void addSession(int pid, const QString& terminal, const QStringList& descriptors = {})
    {
        struct stat node = {};
        ASSERT_EQ(::stat(QFile::encodeName(terminal).constData(), &node), 0);
        const quint32 tty = (minor(node.st_rdev) & 0xff) | (major(node.st_rdev) << 8) |
                            ((minor(node.st_rdev) & ~0xffu) << 12);
        const QString folder = QString::number(pid);
        ASSERT_TRUE(QDir(m_dir.path()).mkpath(folder + "/fd"));
        QFile stat(m_dir.filePath(folder + "/stat"));
        ASSERT_TRUE(stat.open(QIODevice::WriteOnly));
        stat.write(QByteArray::number(pid) + " (bash) S 1 " + QByteArray::number(pid) + ' ' +
                   QByteArray::number(pid) + ' ' + QByteArray::number(qint32(tty)) + " 0 0\n");
        for (int fd = 0; fd < descriptors.size(); ++fd) {
            ASSERT_TRUE(QFile::link(descriptors.at(fd),
                                    m_dir.filePath(QStringLiteral("%1/fd/%2").arg(pid).arg(fd))));
        }
    }
    // A process whose stat read never returns until `release`: its stat file is a pipe that
    // nobody writes.
    QByteArray addStuckProcess(int pid)
    {
        const QString folder = QString::number(pid);
        EXPECT_TRUE(QDir(m_dir.path()).mkpath(folder));
        const QByteArray stat = QFile::encodeName(m_dir.filePath(folder + "/stat"));
        EXPECT_EQ(::mkfifo(stat.constData(), 0600), 0);
        return stat;
    }
    // Lets the look stuck on the pipe `stat` go on, once it has reached it.
    static bool release(const QByteArray& stat)
    {
        int writer = -1;
        if (!QTest::qWaitFor(
                [&] { return (writer = ::open(stat.constData(), O_WRONLY | O_NONBLOCK)) >= 0; },
                5000))
            return false;
        const QByteArray line = "700 (sh) S 1 700 700 0 0 0\n";
        const bool written = ::write(writer, line.constData(), size_t(line.size())) == line.size();
        ::close(writer);
        return written;
    }
    void removeSession(int pid)
    {
        ASSERT_TRUE(QDir(m_dir.filePath(QString::number(pid))).removeRecursively());
    }

private:
    QTemporaryDir m_dir;
};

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
    ControllingTerminalWatch sessions;
    ManagedSerialPort managed(port, role(users, port, [&] { ASSERT_TRUE(pointLink(link, plain)); }),
                              sessions);
    managed.setPortName(link);
    managed.open();

    ASSERT_TRUE(settled(users, 1, 0));
    ASSERT_TRUE(port.isOpen());
    EXPECT_EQ(deviceOf(int(port.handle())),
              orb::checkTerminalDevice(receiver.path(), {}).identity.device);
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
    ControllingTerminalWatch sessions;
    ManagedSerialPort managed(
        port,
        role(users, port,
             [&] {
                 ASSERT_EQ(::chown(QFile::encodeName(receiver.path()).constData(), 65534, 65534),
                           0);
             }),
        sessions);
    managed.setPortName(receiver.path());
    MessageCapture capture;
    managed.open();

    ASSERT_TRUE(settled(users, 0, 1));
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(capture.count(QtWarningMsg, "Unable to open serial port " + receiver.path().mid(5) +
                                              ". Cause: not the device that was looked at"),
              1);
    EXPECT_TRUE(receiver.read().isEmpty());
    const termios after = receiver.settings();
    EXPECT_EQ(after.c_iflag, settings.c_iflag);
    EXPECT_EQ(after.c_oflag, settings.c_oflag);
    EXPECT_EQ(after.c_cflag, settings.c_cflag);
    EXPECT_EQ(after.c_lflag, settings.c_lflag);

    // Now another user's, it stays refused, at once.
    managed.open();
    EXPECT_EQ(capture.count(QtWarningMsg, "Cause: a pseudo-terminal of another user"), 1);
    EXPECT_FALSE(port.isOpen());
}

// A login's terminal is never opened: the open waits for a look at the sessions that began after
// it was asked for, taken in the watch's thread.
TEST(ManagedSerialPortTest, TerminalOfASessionIsNeverOpened)
{
    Device login;
    ProcTree proc;
    proc.addSession(500, login.path());
    const OpenWatch opens(login.path());
    ASSERT_TRUE(opens.watching());
    QSerialPort port;
    Users users;
    ControllingTerminalWatch sessions(proc.path());
    ManagedSerialPort managed(port, role(users, port), sessions);
    managed.setPortName(login.path());
    MessageCapture capture;
    managed.open();

    ASSERT_TRUE(settled(users, 0, 1));
    EXPECT_EQ(capture.count(QtWarningMsg, "Unable to open serial port " + login.path().mid(5) +
                                              ". Cause: the controlling terminal of a session"),
              1);
    EXPECT_FALSE(opens.anyOpened());
}

// The moment a session makes the open pseudo-terminal its controlling terminal, the port is
// closed before its users write again, with one warning; it is not opened while the session
// holds it, and is opened again once the session is over.
TEST(ManagedSerialPortTest, PseudoTerminalASessionTakesIsLetGoAndNotOpenedWhileHeld)
{
    for (const ManagedSerialPort::Retry retry :
         {ManagedSerialPort::Retry::Always, ManagedSerialPort::Retry::AfterLoss}) {
        SCOPED_TRACE(retry == ManagedSerialPort::Retry::Always ? "retried always"
                                                               : "retried after a loss");
        Device receiver;
        ProcTree proc;
        QSerialPort port;
        Users users;
        ControllingTerminalWatch sessions(proc.path());
        ManagedSerialPort managed(port, role(users, port, {}, retry), sessions);
        managed.setPortName(receiver.path());
        MessageCapture capture;
        managed.open();
        managed.open();
        ASSERT_TRUE(settled(users, 1, 0));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !receiver.read().isEmpty(); }, 5000));

        proc.addSession(600, receiver.path());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !port.isOpen(); }, 5000));
        EXPECT_EQ(users.lost, 1);
        EXPECT_EQ(orb::test::descriptorsOn(receiver.path()), 0);
        receiver.read();
        // Three seconds: three looks at the sessions and thirty writes of the users.
        QTest::qWait(3000);
        EXPECT_TRUE(receiver.read().isEmpty());
        EXPECT_FALSE(port.isOpen());
        EXPECT_EQ(users.opened, 1);
        EXPECT_EQ(capture.count(QtWarningMsg, receiver.path().mid(5) + " taken by a session"), 1);
        EXPECT_EQ(capture.count(QtWarningMsg, "Unable to open serial port"), 0);
        EXPECT_EQ(managed.portName(), receiver.path().mid(5));

        proc.removeSession(600);
        EXPECT_TRUE(QTest::qWaitFor([&] { return users.opened == 2; }, 5000));
    }
}

// The look at the sessions is taken in the watch's thread: while a look is stuck (here on a stat
// file that is a pipe nobody writes yet), the thread of the port goes on with its events, and the
// port is opened only once the look is over.
TEST(ManagedSerialPortTest, ThreadOfThePortNeverWaitsForALook)
{
    Device receiver;
    ProcTree proc;
    ASSERT_TRUE(QDir(proc.path()).mkpath("700"));
    const QByteArray stat = QFile::encodeName(proc.path() + "/700/stat");
    ASSERT_EQ(::mkfifo(stat.constData(), 0600), 0);
    QSerialPort port;
    Users users;
    ControllingTerminalWatch sessions(proc.path());
    ManagedSerialPort managed(port, role(users, port), sessions);
    managed.setPortName(receiver.path());
    managed.open();

    // The look has reached the pipe once a writer may open it.
    int writer = -1;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return (writer = ::open(stat.constData(), O_WRONLY | O_NONBLOCK)) >= 0; }, 5000));
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10);
    EXPECT_TRUE(QTest::qWaitFor([&] { return ticks >= 20; }, 5000));
    EXPECT_EQ(users.opened, 0);
    EXPECT_FALSE(port.isOpen());

    // The watch looks again every second: later looks find a plain file.
    const QByteArray line = "700 (sh) S 1 700 700 0 0 0\n";
    ASSERT_EQ(::unlink(stat.constData()), 0);
    QFile plain(QString::fromLocal8Bit(stat));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.write(line);
    plain.close();
    ASSERT_EQ(::write(writer, line.constData(), size_t(line.size())), line.size());
    ::close(writer);
    EXPECT_TRUE(settled(users, 1, 0));
}

// A port whose sessions are looked at in a made-up /proc, and the looks begun.
class ManagedSerialPortWatchTest : public ::testing::Test
{
protected:
    ProcTree proc;
    ControllingTerminalWatch sessions{proc.path()};
    QSignalSpy looks{&sessions, &ControllingTerminalWatch::lookRequested};
    QSerialPort port;
    Users users;
    ManagedSerialPort managed{port, role(users, port), sessions};
};

// With no pseudo-terminal named, nothing is looked at unasked: a serial line's open takes the one
// look it waits for. While one is named or held, the sessions are looked at once a second.
TEST_F(ManagedSerialPortWatchTest, SessionsAreLookedAtUnaskedOnlyWhileAPseudoTerminalIsNamed)
{
    managed.setPortName("/dev/null");
    managed.open();
    ASSERT_EQ(users.open_failed, 1);
    QTest::qWait(2500);
    EXPECT_EQ(looks.count(), 0);

    Device receiver;
    MessageCapture capture;
    managed.changePortName(receiver.path());
    ASSERT_TRUE(settled(users, 1, 1));
    EXPECT_TRUE(QTest::qWaitFor([&] { return looks.count() >= 3; }, 5000));
    // A look a second tells a session that takes it from here.
    proc.addSession(500, receiver.path());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return capture.count(QtWarningMsg, receiver.path().mid(5) + " taken by a session"); },
        5000));

    managed.changePortName("/dev/null");
    ASSERT_TRUE(settled(users, 1, 3));
    const int named = looks.count();
    QTest::qWait(2500);
    EXPECT_LE(looks.count(), named + 1);
}

// Whose terminal a session has is told by its descriptors: one on our node, from a session that
// covered its /dev/pts, is ours; one on another instance's node of the same number (a container's,
// another user's) is not, and the port stays open and written.
TEST_F(ManagedSerialPortWatchTest, SessionOnAnotherInstancesTerminalOfTheSameNumberLeavesThePortOpen)
{
    Device receiver;
    QTemporaryDir other_instance;
    const QString theirs = orb::test::otherInstanceNode(receiver.path(), other_instance.path());
    if (theirs.isEmpty())
        GTEST_SKIP() << "cannot make a device node here: " << std::strerror(errno);
    managed.setPortName(receiver.path());
    MessageCapture capture;
    managed.open();
    ASSERT_TRUE(settled(users, 1, 0));

    proc.addSession(600, receiver.path(), {theirs, theirs});
    const int before = looks.count();
    ASSERT_TRUE(QTest::qWaitFor([&] { return looks.count() >= before + 3; }, 5000));
    EXPECT_TRUE(port.isOpen());
    receiver.read();
    EXPECT_TRUE(QTest::qWaitFor([&] { return !receiver.read().isEmpty(); }, 5000));
    EXPECT_EQ(users.lost, 0);

    proc.addSession(601, receiver.path(), {"/dev/null", receiver.path()});
    EXPECT_TRUE(QTest::qWaitFor([&] { return !port.isOpen(); }, 5000));
    EXPECT_EQ(capture.count(QtWarningMsg, receiver.path().mid(5) + " taken by a session"), 1);
}

// A look that does not end (a read of /proc that hangs) counts, after its deadline, as one that
// cannot read the processes: the held pseudo-terminal is let go, opens are refused, one warning
// names where the look is stuck; and the end of the watch does not wait for it.
TEST(ManagedSerialPortTest, StuckLookLetsGoRefusesOpensAndNeverHoldsUpTheEnd)
{
    Device receiver;
    Device other;
    ProcTree proc;
    auto sessions = std::make_unique<ControllingTerminalWatch>(proc.path());
    QSerialPort port;
    Users users;
    auto managed = std::make_unique<ManagedSerialPort>(port, role(users, port), *sessions);
    managed->setPortName(receiver.path());
    MessageCapture capture;
    managed->open();
    ASSERT_TRUE(settled(users, 1, 0));

    const QByteArray stat = proc.addStuckProcess(700);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !port.isOpen(); },
                                3 * ControllingTerminalWatch::LOOK_DEADLINE_MS));
    EXPECT_EQ(users.lost, 1);
    EXPECT_EQ(orb::test::descriptorsOn(receiver.path()), 0);
    EXPECT_EQ(capture.count(QtWarningMsg, receiver.path().mid(5) + " taken by a session"), 1);
    const QString stuck = "has not ended within 3 s: it is stuck at " + proc.path() +
                          "/700. Every terminal is taken to be held until it ends.";
    EXPECT_EQ(capture.count(QtWarningMsg, stuck), 1);

    managed->changePortName(other.path());
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return capture.count(QtWarningMsg,
                                 "Unable to open serial port " + other.path().mid(5) +
                                     ". Cause: the controlling terminals of the sessions cannot be "
                                     "read") == 1;
        },
        5000));
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(capture.count(QtWarningMsg, stuck), 1);

    managed.reset();
    QElapsedTimer ending;
    ending.start();
    sessions.reset();
    EXPECT_LT(ending.elapsed(), ControllingTerminalWatch::STOP_WAIT_MS + 4000);
    // The thread left behind goes on and ends.
    EXPECT_TRUE(ProcTree::release(stat));
}

// A name a peer offers is checked against the latest look only while it is at most about a second
// old: with no pseudo-terminal watched, an older one tells nothing, and the open's own look
// decides.
TEST(ManagedSerialPortTest, NameOfferedIsCheckedOnlyAgainstARecentLook)
{
    Device login;
    struct stat node = {};
    ASSERT_EQ(::stat(QFile::encodeName(login.path()).constData(), &node), 0);
    ProcTree proc;
    proc.addSession(500, login.path());
    ControllingTerminalWatch sessions(proc.path());
    QObject asker;
    bool looked = false;
    sessions.whenLooked(&asker, [&] { looked = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return looked; }, 5000));
    EXPECT_TRUE(sessions.recent().holds(node));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !sessions.recent().holds(node); },
                                4 * ControllingTerminalWatch::WALK_INTERVAL_MS));
    EXPECT_TRUE(sessions.latest().holds(node));
}

// One look a second answers every port, whatever their number, and the open of each.
TEST(ManagedSerialPortTest, OneLookASecondServesEveryPort)
{
    Device devices[4];
    QSerialPort ports[4];
    Users users[4];
    std::vector<std::unique_ptr<ManagedSerialPort>> managed;
    ProcTree proc;
    ControllingTerminalWatch sessions(proc.path());
    QSignalSpy looks(&sessions, &ControllingTerminalWatch::lookRequested);
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 0; i < 4; ++i) {
        managed.push_back(
            std::make_unique<ManagedSerialPort>(ports[i], role(users[i], ports[i]), sessions));
        managed.back()->setPortName(devices[i].path());
        managed.back()->open();
    }
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(settled(users[i], 1, 0));
    QTest::qWait(3000);
    // Begun at least a second apart: one at the first open, then one a second while ports are
    // held.
    EXPECT_GE(looks.count(), 3);
    EXPECT_LE(looks.count(), elapsed.elapsed() / ControllingTerminalWatch::WALK_INTERVAL_MS + 1);
}

// A session that makes the terminal its own between the look and the open is found by the next
// look, before a second has passed.
TEST(ManagedSerialPortTest, TerminalASessionTookBetweenCheckAndOpenIsLetGoAtTheNextLook)
{
    Device receiver;
    std::unique_ptr<Session> session;
    QSerialPort port;
    Users users;
    ControllingTerminalWatch sessions;
    ManagedSerialPort managed(port,
                              role(users, port,
                                   [&] {
                                       session = std::make_unique<Session>(receiver.path());
                                       ASSERT_TRUE(session->started());
                                   }),
                              sessions);
    managed.setPortName(receiver.path());
    MessageCapture capture;
    managed.open();

    ASSERT_TRUE(QTest::qWaitFor([&] { return users.lost == 1; }, 5000));
    EXPECT_FALSE(port.isOpen());
    EXPECT_EQ(capture.count(QtWarningMsg, receiver.path().mid(5) + " taken by a session"), 1);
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
    ControllingTerminalWatch sessions;
    ManagedSerialPort managed(port, role(users, port), sessions);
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
