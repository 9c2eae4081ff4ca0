#include "terminal_device.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace orb {

namespace {

// The kernel's list of terminal drivers, one a line: name, node, major number, minor range
// ("64" or "0-1048575") and type. The driver name may be padded with blanks, so the columns are
// counted from the end.
constexpr char TTY_DRIVERS[] = "/proc/tty/drivers";
// The one type that stands for serial lines: UARTs, USB adapters, modems.
constexpr char SERIAL_DRIVER_TYPE[] = "serial";
// The major numbers of the slaves of the pseudo-terminal multiplexer.
constexpr unsigned PTY_SLAVE_FIRST_MAJOR = 136;
constexpr unsigned PTY_SLAVE_LAST_MAJOR = 143;
// The kernel's consoles, one a line, the device number last ("ttyS0 -W- (EC p a) 4:64"); a
// console without a device (a network console) has none.
constexpr char CONSOLES[] = "/proc/consoles";
// /dev/console itself.
constexpr unsigned CONSOLE_MAJOR = 5;
constexpr unsigned CONSOLE_MINOR = 1;

// The type of the terminal driver of the device number: empty when no terminal driver has it,
// nothing when the list cannot be read.
std::optional<QString> terminalDriverType(dev_t device)
{
    QFile drivers(QString::fromLatin1(TTY_DRIVERS));
    if (!drivers.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    const unsigned device_major = major(device);
    const unsigned device_minor = minor(device);
    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList lines = QString::fromLatin1(drivers.readAll()).split('\n');
    for (const QString& line : lines) {
        const QStringList columns = line.split(blanks, Qt::SkipEmptyParts);
        if (columns.size() < 5)
            continue;
        bool ok = false;
        if (columns.at(columns.size() - 3).toUInt(&ok) != device_major || !ok)
            continue;
        const QStringList range = columns.at(columns.size() - 2).split('-');
        bool first_ok = false;
        bool last_ok = false;
        const unsigned first = range.first().toUInt(&first_ok);
        const unsigned last = range.last().toUInt(&last_ok);
        if (first_ok && last_ok && range.size() <= 2 && device_minor >= first &&
            device_minor <= last)
            return columns.last();
    }
    return QString();
}

bool isPseudoTerminal(dev_t device)
{
    return major(device) >= PTY_SLAVE_FIRST_MAJOR && major(device) <= PTY_SLAVE_LAST_MAJOR;
}

std::optional<QVector<dev_t>> kernelConsoles()
{
    QFile list(QString::fromLatin1(CONSOLES));
    if (!list.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    QVector<dev_t> consoles{makedev(CONSOLE_MAJOR, CONSOLE_MINOR)};
    static const QRegularExpression number(QStringLiteral("\\s(\\d+):(\\d+)\\s*$"));
    const QStringList lines = QString::fromLatin1(list.readAll()).split('\n');
    for (const QString& line : lines) {
        const QRegularExpressionMatch match = number.match(line);
        if (match.hasMatch())
            consoles << makedev(match.captured(1).toUInt(), match.captured(2).toUInt());
    }
    return consoles;
}

// Whether a name that leads nowhere would be a pseudo-terminal's: it lies, after the links that
// are there, in a folder of the pseudo-terminal file system.
bool isPseudoTerminalName(const QString& location)
{
    QByteArray path = QFile::encodeName(location);
    // As many links as the kernel follows.
    for (int links = 0; links < 40; ++links) {
        char target[PATH_MAX];
        const ssize_t size = ::readlink(path.constData(), target, sizeof target - 1);
        if (size <= 0)
            break;
        const QByteArray to(target, int(size));
        path = to.startsWith('/') ? to : path.left(path.lastIndexOf('/') + 1) + to;
    }
    const int slash = path.lastIndexOf('/');
    const QByteArray folder = slash <= 0 ? QByteArray("/") : path.left(slash);
    struct statfs system = {};
    return ::statfs(folder.constData(), &system) == 0 && system.f_type == DEVPTS_SUPER_MAGIC;
}

TerminalProbes& probesInForce()
{
    static TerminalProbes probes = kernelTerminalProbes();
    return probes;
}

TerminalIdentity identityOf(const struct stat& node)
{
    TerminalIdentity identity;
    identity.device = node.st_rdev;
    identity.pseudo = isPseudoTerminal(node.st_rdev);
    identity.owner = node.st_uid;
    identity.node = node.st_ino;
    identity.created = node.st_ctim;
    return identity;
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Why the name may not be looked up at all; empty when it may. A NUL would cut the name the
// kernel gets short of the one stored, and a control character would reach the log and the
// settings file.
QString nameRefusal(const QString& location)
{
    for (const QChar c : location)
        if (c.category() == QChar::Other_Control)
            return QStringLiteral("a name with a control character");
    if (QFile::encodeName(location).size() >= PATH_MAX)
        return QStringLiteral("a name longer than PATH_MAX");
    return QString();
}

// Why the node may not be opened as a serial port; empty when it may. Whoever logged in on a
// terminal, or reads the kernel's messages on it, would have the daemon read what they type and
// write into their session.
QString refusal(const struct stat& node, const ControllingTerminals& sessions)
{
    if (!S_ISCHR(node.st_mode))
        return QStringLiteral("not a character device");
    if (isPseudoTerminal(node.st_rdev)) {
        if (node.st_uid != ::geteuid())
            return QStringLiteral("a pseudo-terminal of another user");
    } else {
        const std::optional<QString> type = terminalDriverType(node.st_rdev);
        if (!type)
            return QStringLiteral("the kernel's list of terminal drivers cannot be read");
        if (type->isEmpty())
            return QStringLiteral("not a terminal device");
        if (*type != QLatin1String(SERIAL_DRIVER_TYPE))
            return QStringLiteral("a terminal that is no serial port");
    }
    const TerminalProbes& probes = probesInForce();
    const std::optional<QVector<dev_t>> consoles = probes.consoles();
    if (!consoles)
        return QStringLiteral("the kernel's list of consoles cannot be read");
    if (consoles->contains(node.st_rdev))
        return QStringLiteral("a console of the system");
    if (!sessions.readable())
        return QStringLiteral("the controlling terminals of the sessions cannot be read");
    if (sessions.holds(node))
        return QStringLiteral("the controlling terminal of a session");
    return QString();
}

} // namespace

bool TerminalIdentity::operator==(const TerminalIdentity& other) const
{
    if (device != other.device || pseudo != other.pseudo)
        return false;
    return !pseudo ||
           (owner == other.owner && node == other.node && created.tv_sec == other.created.tv_sec &&
            created.tv_nsec == other.created.tv_nsec);
}

TerminalProbes kernelTerminalProbes()
{
    return {kernelConsoles};
}

void setTerminalProbes(TerminalProbes probes)
{
    probesInForce() = {probes.consoles ? std::move(probes.consoles) : kernelConsoles};
}

QString serialPortLocation(const QString& name)
{
    QString written;
    if (name.startsWith('/'))
        written = name;
    else if (name == QLatin1String(".") || name == QLatin1String("..") ||
             name.startsWith(QLatin1String("./")) || name.startsWith(QLatin1String("../")))
        written = QDir::currentPath() + '/' + name;
    else
        written = QStringLiteral("/dev/") + name;
    QStringList parts;
    const QVector<QStringRef> steps = written.splitRef('/', Qt::SkipEmptyParts);
    for (const QStringRef& step : steps) {
        if (step == QLatin1String("..")) {
            if (!parts.isEmpty())
                parts.removeLast();
        } else if (step != QLatin1String(".")) {
            parts << step.toString();
        }
    }
    return '/' + parts.join('/');
}

TerminalCheck checkTerminalDevice(const QString& location, const ControllingTerminals& sessions)
{
    TerminalCheck check;
    const auto absentOrOther = [&check, &location](int error) {
        if (error == ENOENT && isPseudoTerminalName(location)) {
            check.kind = TerminalDevice::AbsentPseudoTerminal;
            check.cause = QStringLiteral("a pseudo-terminal that does not exist");
        } else if (error == ENOENT)
            check.kind = TerminalDevice::Absent;
        else
            check.cause = errorText(error);
        return check;
    };

    check.cause = nameRefusal(location);
    if (!check.cause.isEmpty())
        return check;
    // One look-up: what is checked and then opened is this path, so that a link moved in
    // between cannot lead the open elsewhere.
    const std::unique_ptr<char, decltype(&std::free)> resolved(
        ::realpath(QFile::encodeName(location).constData(), nullptr), &std::free);
    if (!resolved)
        return absentOrOther(errno);
    struct stat node = {};
    if (::stat(resolved.get(), &node) != 0)
        return absentOrOther(errno);
    check.cause = refusal(node, sessions);
    if (!check.cause.isEmpty())
        return check;
    check.kind = TerminalDevice::Terminal;
    check.path = QFile::decodeName(resolved.get());
    check.identity = identityOf(node);
    return check;
}

bool isSameTerminal(int fd, const TerminalIdentity& identity, const ControllingTerminals& sessions,
                    QString* cause)
{
    struct stat node = {};
    QString why;
    if (::fstat(fd, &node) != 0)
        why = errorText(errno);
    else if (!S_ISCHR(node.st_mode) || identityOf(node) != identity)
        why = QStringLiteral("not the device that was looked at");
    else
        why = refusal(node, sessions);
    if (cause)
        *cause = why;
    return why.isEmpty();
}

bool mayOpenAsSerialPort(const QString& name, const ControllingTerminals& sessions, QString* cause)
{
    const TerminalCheck check = checkTerminalDevice(serialPortLocation(name), sessions);
    if (cause)
        *cause = check.cause;
    return check.kind == TerminalDevice::Terminal || check.kind == TerminalDevice::Absent;
}

} // namespace orb
