#include "terminal_device.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <sys/stat.h>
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

// Why the node may not be opened as a serial port; empty when it may.
QString refusal(const struct stat& node)
{
    if (!S_ISCHR(node.st_mode))
        return QStringLiteral("not a character device");
    if (isPseudoTerminal(node.st_rdev)) {
        return node.st_uid == ::geteuid() ? QString()
                                          : QStringLiteral("a pseudo-terminal of another user");
    }
    const std::optional<QString> type = terminalDriverType(node.st_rdev);
    if (!type)
        return QStringLiteral("the kernel's list of terminal drivers cannot be read");
    if (type->isEmpty())
        return QStringLiteral("not a terminal device");
    if (*type != QLatin1String(SERIAL_DRIVER_TYPE))
        return QStringLiteral("a terminal that is no serial port");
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

QString serialPortLocation(const QString& name)
{
    if (name.startsWith('/') || name.startsWith(QLatin1String("./")) ||
        name.startsWith(QLatin1String("../")))
        return name;
    return QStringLiteral("/dev/") + name;
}

TerminalCheck checkTerminalDevice(const QString& location)
{
    TerminalCheck check;
    const auto absentOrOther = [&check](int error) {
        if (error == ENOENT)
            check.kind = TerminalDevice::Absent;
        else
            check.cause = errorText(error);
        return check;
    };

    // One look-up: what is checked and then opened is this path, so that a link moved in
    // between cannot lead the open elsewhere.
    const std::unique_ptr<char, decltype(&std::free)> resolved(
        ::realpath(QFile::encodeName(location).constData(), nullptr), &std::free);
    if (!resolved)
        return absentOrOther(errno);
    struct stat node = {};
    if (::stat(resolved.get(), &node) != 0)
        return absentOrOther(errno);
    check.cause = refusal(node);
    if (!check.cause.isEmpty())
        return check;
    check.kind = TerminalDevice::Terminal;
    check.path = QFile::decodeName(resolved.get());
    check.identity = identityOf(node);
    return check;
}

bool isSameTerminal(int fd, const TerminalIdentity& identity, QString* cause)
{
    struct stat node = {};
    QString why;
    if (::fstat(fd, &node) != 0)
        why = errorText(errno);
    else if (!S_ISCHR(node.st_mode) || identityOf(node) != identity)
        why = QStringLiteral("not the device that was looked at");
    if (cause)
        *cause = why;
    return why.isEmpty();
}

bool mayOpenAsSerialPort(const QString& name, QString* cause)
{
    const TerminalCheck check = checkTerminalDevice(serialPortLocation(name));
    if (cause)
        *cause = check.cause;
    return check.kind != TerminalDevice::Other;
}

} // namespace orb
