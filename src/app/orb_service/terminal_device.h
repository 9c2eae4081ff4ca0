#pragma once

#include <QString>

namespace orb {

// What a serial-port name stands for on this machine, found without opening anything but a
// terminal: a path given to the daemon over the wire must never make it open, reprogram or write
// to a file or to a device of another kind (some, like a watchdog, act on a mere open).
enum class TerminalDevice {
    Terminal, // a character device of a terminal driver: a serial port, a USB adapter, a pty
    Absent,   // nothing there yet, as with a USB receiver that is not plugged in
    Other,    // anything else: a file, a folder, a pipe, a device of another kind
};

// The path the serial-port module opens for a port name: a name that is no path lives in "/dev".
QString serialPortLocation(const QString& name);

// Looks at what `location` names. For `Other`, `cause` (when given) receives why it is no
// terminal.
TerminalDevice checkTerminalDevice(const QString& location, QString* cause = nullptr);

// Whether the serial-port module may open the port `name`: a terminal, or nothing there yet. For
// anything else, `cause` (when given) receives why not.
bool mayOpenAsSerialPort(const QString& name, QString* cause = nullptr);

} // namespace orb
