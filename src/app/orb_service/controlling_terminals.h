#pragma once

#include <QMetaType>
#include <QString>
#include <QVector>

#include <atomic>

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

    // What a look that could not read the processes found: every terminal is taken to be held.
    static ControllingTerminals unreadable();

    // Reads field 7 (tty_nr) of "<proc_root>/<pid>/stat" for every process, and for one whose
    // controlling terminal is a pseudo-terminal, its own descriptors on a terminal of that number
    // ("<proc_root>/<pid>/fd"): the same number in another instance of the pseudo-terminal file
    // system (a container's, another user's) is another terminal, and only the descriptors tell
    // which one a session has. Nothing else of another process is touched: no path in its file
    // systems is walked. `at` (when given) receives the process being read, 0 once the look is
    // over.
    static ControllingTerminals walk(const QString& proc_root = QStringLiteral("/proc"),
                                     std::atomic<long>* at = nullptr);

    // Whether a session has the terminal `node` as its controlling terminal. A pseudo-terminal
    // whose session holds no descriptor on a terminal of that number is taken to be held: nobody
    // can tell whose it is. When the processes could not be read, every terminal is taken to be
    // held.
    bool holds(const struct stat& node) const;

    // Whether the processes could be read.
    bool readable() const { return !m_unreadable; }

    // The processes looked at.
    int processes() const { return m_processes; }

private:
    struct Held
    {
        dev_t device = 0;
        pid_t session = 0;
    };
    // A descriptor of a process of `session` on the pseudo-terminal `device`, found on
    // the node `node` of the file system `instance`.
    struct Descriptor
    {
        pid_t session = 0;
        dev_t device = 0;
        dev_t instance = 0;
        ino_t node = 0;
    };

    // Adds the descriptors of the process `pid` on a terminal of the number `held` gives.
    void readDescriptors(int root, long pid, const Held& held);
    bool heldBySession(const Held& held, const struct stat& node) const;

    QVector<Held> m_held;
    QVector<Descriptor> m_descriptors;
    int m_processes = 0;
    bool m_unreadable = false;
};

} // namespace orb

Q_DECLARE_METATYPE(orb::ControllingTerminals)
