#include "controlling_terminals.h"

#include <QFile>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace orb {

namespace {

// The major numbers of the slaves of the pseudo-terminal multiplexer.
constexpr unsigned PTY_SLAVE_FIRST_MAJOR = 136;
constexpr unsigned PTY_SLAVE_LAST_MAJOR = 143;

bool isPseudoTerminal(dev_t device)
{
    return major(device) >= PTY_SLAVE_FIRST_MAJOR && major(device) <= PTY_SLAVE_LAST_MAJOR;
}

// The controlling terminal that the stat line `line` gives (field 7, tty_nr, the kernel's
// encoding of a device number); 0 for none or a line that cannot be read.
dev_t controllingTerminalIn(const char* line)
{
    // The command name before it, in parentheses, may hold blanks and parentheses itself.
    const char* after_name = std::strrchr(line, ')');
    long printed = 0;
    if (!after_name || std::sscanf(after_name + 1, " %*c %*d %*d %*d %ld", &printed) != 1)
        return 0;
    // Printed as a signed number: a high minor number sets its top bit.
    const auto tty = std::uint32_t(printed);
    return makedev((tty >> 8) & 0xfff, (tty & 0xff) | ((tty >> 12) & 0xfff00));
}

} // namespace

ControllingTerminals ControllingTerminals::walk(const QString& proc_root)
{
    ControllingTerminals found;
    const int root =
        ::open(QFile::encodeName(proc_root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* const processes = root < 0 ? nullptr : ::fdopendir(root);
    if (!processes) {
        if (root >= 0)
            ::close(root);
        found.m_unreadable = true;
        return found;
    }
    while (const dirent* entry = ::readdir(processes)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        ++found.m_processes;
        char path[64];
        std::snprintf(path, sizeof path, "%ld/stat", pid);
        const int fd = ::openat(root, path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        char line[1024];
        const ssize_t size = ::read(fd, line, sizeof line - 1);
        ::close(fd);
        if (size <= 0)
            continue;
        line[size] = '\0';
        Held held;
        held.device = controllingTerminalIn(line);
        if (held.device == 0)
            continue;
        // Another instance (a container's) numbers its terminals afresh.
        std::snprintf(path, sizeof path, "%ld/root/dev/pts", pid);
        struct stat instance = {};
        if (isPseudoTerminal(held.device) && ::fstatat(root, path, &instance, 0) == 0)
            held.instance = instance.st_dev;
        found.m_held.append(held);
    }
    // Closes `root` too.
    ::closedir(processes);
    return found;
}

bool ControllingTerminals::holds(const struct stat& node) const
{
    if (m_unreadable)
        return true;
    const bool pseudo = isPseudoTerminal(node.st_rdev);
    for (const Held& held : m_held)
        if (held.device == node.st_rdev &&
            (!pseudo || held.instance == 0 || held.instance == node.st_dev))
            return true;
    return false;
}

} // namespace orb
