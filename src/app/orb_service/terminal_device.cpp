#include "terminal_device.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

namespace orb {

namespace {

// The kernel's list of terminal drivers, one a line: name, node, major number, minor range
// ("64" or "0-1048575") and type. The driver name may be padded with blanks, so the columns are
// counted from the end.
constexpr char TTY_DRIVERS[] = "/proc/tty/drivers";

// Whether the device number belongs to a terminal driver; nothing when the list cannot be read.
std::optional<bool> isTerminalDriverDevice(dev_t device)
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
            return true;
    }
    return false;
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

QString serialPortLocation(const QString& name)
{
    if (name.startsWith('/') || name.startsWith(QLatin1String("./")) ||
        name.startsWith(QLatin1String("../")))
        return name;
    return QStringLiteral("/dev/") + name;
}

TerminalDevice checkTerminalDevice(const QString& location, QString* cause)
{
    const auto other = [cause](const QString& why) {
        if (cause)
            *cause = why;
        return TerminalDevice::Other;
    };

    const QByteArray path = QFile::encodeName(location);
    struct stat node = {};
    if (::stat(path.constData(), &node) != 0) {
        if (errno == ENOENT)
            return TerminalDevice::Absent;
        return other(errorText(errno));
    }
    if (!S_ISCHR(node.st_mode))
        return other(QStringLiteral("not a character device"));
    const QString not_terminal = QStringLiteral("not a terminal device");
    if (const std::optional<bool> terminal = isTerminalDriverDevice(node.st_rdev))
        return *terminal ? TerminalDevice::Terminal : other(not_terminal);

    // Without the driver list only asking the device itself tells; read-only and without
    // becoming its controlling process, and closed again at once.
    const int fd = ::open(path.constData(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return other(errorText(errno));
    struct stat opened = {};
    termios settings = {};
    const bool terminal =
        ::fstat(fd, &opened) == 0 && S_ISCHR(opened.st_mode) && ::tcgetattr(fd, &settings) == 0;
    ::close(fd);
    return terminal ? TerminalDevice::Terminal : other(not_terminal);
}

bool mayOpenAsSerialPort(const QString& name, QString* cause)
{
    return checkTerminalDevice(serialPortLocation(name), cause) != TerminalDevice::Other;
}

} // namespace orb
