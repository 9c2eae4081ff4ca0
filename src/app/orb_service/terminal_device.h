#pragma once

#include "controlling_terminals.h"

#include <QString>
#include <QVector>

#include <ctime>
#include <functional>
#include <optional>

#include <sys/stat.h>
#include <sys/types.h>

namespace orb {

// What a serial-port name stands for on this machine, found without opening anything: a path
// given to the daemon over the wire must reach only a receiver or a listener of its sentences,
// never a console, a login's terminal, another user's terminal, a file or a device of another
// kind (some, like a watchdog, act on a mere open).
enum class TerminalDevice {
    Terminal, // a serial line (UART, USB adapter, modem) or a pseudo-terminal of our own user,
              // neither a console nor the terminal of a session
    Absent,   // nothing there yet, as with a USB receiver that is not plugged in
    Other,    // anything else: a file, a folder, a console, a session's terminal, ...
    // A pseudo-terminal that is not there: one that gets its number later is another program's,
    // never plugged in like a receiver.
    AbsentPseudoTerminal,
};

// What the checks learn from the kernel beside the node itself. The default reads /proc; a test
// puts its own in place.
struct TerminalProbes
{
    // The device numbers of the system's consoles; nothing when they cannot be read.
    std::function<std::optional<QVector<dev_t>>()> consoles;
};

// The kernel's probes: the consoles of /proc/consoles and /dev/console itself.
TerminalProbes kernelTerminalProbes();
// Puts `probes` in place of the kernel's for every later check; `kernelTerminalProbes()` puts
// those back.
void setTerminalProbes(TerminalProbes probes);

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

// The absolute path a port name stands for, cleaned as written ("//" and "/./" collapsed, ".."
// taken against the path before it), links left as they are: a name that is no path lives in
// "/dev", as the serial-port module has it, and one relative to the working folder is made
// absolute, so that what is stored names the same device after a restart.
QString serialPortLocation(const QString& name);

// Takes a name that passes the rule of names (no control character, NUL included, and shorter
// than PATH_MAX), resolves that once to its path without links and looks at what that names. A
// terminal that `sessions` holds is no port.
TerminalCheck checkTerminalDevice(const QString& location, const ControllingTerminals& sessions);

// Whether the open descriptor `fd` is the device `identity` describes and may still be used as a
// serial port (`sessions` does not hold it); `cause` (when given) receives why not.
bool isSameTerminal(int fd, const TerminalIdentity& identity, const ControllingTerminals& sessions,
                    QString* cause = nullptr);

// Whether a port named `name` may be opened: a terminal that `sessions` does not hold, or nothing
// there yet but a pseudo-terminal. For anything else, `cause` (when given) receives why not.
bool mayOpenAsSerialPort(const QString& name, const ControllingTerminals& sessions,
                         QString* cause = nullptr);

} // namespace orb
