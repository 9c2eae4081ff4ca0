#pragma once

// Devices and names for the tests of the serial ports: pseudo-terminals whose far side the test
// holds, links that name them, and ways to see what the process opened.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

#include <csignal>
#include <functional>

#include <fcntl.h>
#include <pty.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace orb::test {

// A pseudo-terminal whose far side the test holds and can take away, as when a USB receiver is
// unplugged: nobody but the service keeps its terminal side open.
class Device
{
public:
    Device()
    {
        int terminal = -1;
        char name[256] = {};
        if (::openpty(&m_master, &terminal, name, nullptr, nullptr) == 0) {
            ::close(terminal);
            m_path = QString::fromLocal8Bit(name);
            ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);
        }
    }
    ~Device() { unplug(); }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    QString path() const { return m_path; }

    // Hangs the terminal side up for good: its node goes.
    void unplug()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }

    // Hangs up whoever has the terminal side open, as a receiver that resets does; the node and
    // the device stay. False when that is not allowed here.
    bool hangUp() const
    {
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDWR | O_NOCTTY);
        const bool done = fd >= 0 && ::ioctl(fd, TIOCVHANGUP) == 0;
        if (fd >= 0)
            ::close(fd);
        return done;
    }

    // The terminal side's line settings.
    termios settings() const
    {
        termios tio{};
        ::tcgetattr(m_master, &tio);
        return tio;
    }

    QByteArray read()
    {
        QByteArray data;
        char buffer[4096];
        ssize_t n;
        while (m_master >= 0 && (n = ::read(m_master, buffer, sizeof buffer)) > 0)
            data.append(buffer, int(n));
        return data;
    }
    bool write(const QByteArray& data)
    {
        return ::write(m_master, data.constData(), size_t(data.size())) == data.size();
    }

private:
    int m_master = -1;
    QString m_path;
};

// A login on a terminal, as an SSH session or a terminal window has one: a child process that
// leads a session of its own with the terminal as its controlling terminal, for as long as the
// object lives. One that covers its /dev/pts first (a tmpfs over it in a mount namespace of its
// own), as a container's console does, shows no trace there of where its terminal comes from.
class Session
{
public:
    enum class Cover { Nothing, DevPts };

    explicit Session(const QString& terminal, Cover cover = Cover::Nothing)
        : Session([path = QFile::encodeName(terminal), cover] {
              const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY);
              bool done = fd >= 0;
              if (done && cover == Cover::DevPts)
                  done = ::unshare(CLONE_NEWNS) == 0 &&
                         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                         ::mount("tmpfs", "/dev/pts", "tmpfs", 0, nullptr) == 0;
              return done && ::setsid() >= 0 && ::ioctl(fd, TIOCSCTTY, 0) == 0 ? 'y' : 'n';
          })
    {
    }
    // Runs `become` in the child, which answers 'y' once it leads a session with its terminal and
    // anything else when it cannot; only what is safe between fork and exec.
    explicit Session(const std::function<char()>& become)
    {
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ready[0]);
            const char answer = become();
            (void)!::write(ready[1], &answer, 1);
            while (true)
                ::pause();
        }
        ::close(ready[1]);
        if (m_pid <= 0 || ::read(ready[0], &m_answer, 1) != 1)
            m_answer = 'n';
        ::close(ready[0]);
    }
    ~Session()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Whether the terminal is the session's controlling terminal.
    bool started() const { return m_answer == 'y'; }
    // What the child answered.
    char answer() const { return m_answer; }

private:
    pid_t m_pid = -1;
    char m_answer = 'n';
};

// A node of the pseudo-terminal of `terminal`'s number in another devpts instance, as a
// container's or another user's own has one: the same device number, another file system and
// node. Made in `folder`; empty when device nodes cannot be made here.
inline QString otherInstanceNode(const QString& terminal, const QString& folder)
{
    struct stat node = {};
    const QString other = folder + "/pts/" + terminal.section('/', -1);
    if (::stat(QFile::encodeName(terminal).constData(), &node) != 0 ||
        !QDir(folder).mkpath("pts") ||
        ::mknod(QFile::encodeName(other).constData(), S_IFCHR | 0620, node.st_rdev) != 0)
        return QString();
    return other;
}

// A fixed name for whatever device is plugged in, as udev gives one.
inline bool pointLink(const QString& link, const QString& target)
{
    QFile::remove(link);
    return QFile::link(target, link);
}

// Reports every open of the nodes of a folder, or of one node.
class OpenWatch
{
public:
    explicit OpenWatch(const QString& path)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
          m_watch(::inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_OPEN))
    {
    }
    ~OpenWatch() { ::close(m_fd); }
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    bool watching() const { return m_fd >= 0 && m_watch >= 0; }
    bool anyOpened() const
    {
        alignas(inotify_event) char buffer[4096];
        return ::read(m_fd, buffer, sizeof buffer) > 0;
    }

private:
    int m_fd;
    int m_watch;
};

// Descriptors of this process open on `path`.
inline int descriptorsOn(const QString& path)
{
    int count = 0;
    const QFileInfoList fds = QDir("/proc/self/fd").entryInfoList(QDir::System | QDir::Files);
    for (const QFileInfo& fd : fds)
        count += fd.symLinkTarget() == path;
    return count;
}

} // namespace orb::test
