#pragma once

#include <QString>

#include <ctime>

#include <sys/types.h>

namespace orb {

// What a serial-port name stands for on this machine, found without opening anything: a path
// given to the daemon over the wire must reach only a receiver or a listener of its sentences,
// never a console, another user's terminal, a file or a device of another kind (some, like a
// watchdog, act on a mere open).
enum class TerminalDevice {
    Terminal, // a serial line (UART, USB adapter, modem) or a pseudo-terminal of our own user
    Absent,   // nothing there yet, as with a USB receiver that is not plugged in
    Other,    // anything else: a file, a folder, a console, another user's terminal, ...
};

// The device a port was found on. A serial line is known by its device number; a pseudo-terminal
// also by its owner and its node, since the kernel gives a freed number to the next process at
// once.
struct TerminalIdentity
{
    dev_t device = 0;
    bool pseudo = false;
    uid_t owner = 0;
    ino_t node = 0;
    timespec created{};

    bool operator==(const TerminalIdentity& other) const;
    bool operator!=(const TerminalIdentity& other) const { return !(*this == other); }
};

// What a look at one name found.
struct TerminalCheck
{
    TerminalDevice kind = TerminalDevice::Other;
    // For a terminal: the path without links that was looked at, the one to open.
    QString path;
    TerminalIdentity identity;
    // For anything else: why it is no port.
    QString cause;
};

// The path the serial-port module opens for a port name: a name that is no path lives in "/dev".
QString serialPortLocation(const QString& name);

// Resolves `location` once to its path without links and looks at what that names.
TerminalCheck checkTerminalDevice(const QString& location);

// Whether the open descriptor `fd` is the device `identity` describes; `cause` (when given)
// receives why not.
bool isSameTerminal(int fd, const TerminalIdentity& identity, QString* cause = nullptr);

// Whether a port named `name` may be opened: a terminal, or nothing there yet. For anything
// else, `cause` (when given) receives why not.
bool mayOpenAsSerialPort(const QString& name, QString* cause = nullptr);

} // namespace orb
