#pragma once

#include <QMetaType>
#include <QString>
#include <QVector>

#include <sys/stat.h>
#include <sys/types.h>

namespace orb {

// The terminals that sessions have as their controlling terminal, as one look at every process
// found them. The look costs a read per process, so it is taken off the service's thread and its
// answer serves every question until the next one.
class ControllingTerminals
{
public:
    // Nothing known yet: no terminal is held.
    ControllingTerminals() = default;

    // Reads field 7 (tty_nr) of "<proc_root>/<pid>/stat" for every process, and for a
    // pseudo-terminal the instance of the pseudo-terminal file system that the process sees at
    // "<proc_root>/<pid>/root/dev/pts".
    static ControllingTerminals walk(const QString& proc_root = QStringLiteral("/proc"));

    // Whether a session has the terminal `node` (its device number and, for a pseudo-terminal,
    // the file system its node is on) as its controlling terminal. When the processes could not
    // be read, every terminal is taken to be held: nobody can tell whose it is.
    bool holds(const struct stat& node) const;

    // The processes looked at.
    int processes() const { return m_processes; }

private:
    struct Held
    {
        dev_t device = 0;
        // The pseudo-terminal file system the process sees; 0 when that cannot be told, which
        // matches any.
        dev_t instance = 0;
    };

    QVector<Held> m_held;
    int m_processes = 0;
    bool m_unreadable = false;
};

} // namespace orb

Q_DECLARE_METATYPE(orb::ControllingTerminals)
