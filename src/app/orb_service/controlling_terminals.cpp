#include "controlling_terminals.h"

#include <QFile>

#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

// What the stat line `line` gives: the controlling terminal (field 7, tty_nr, the kernel's
// encoding of a device number; 0 for none or a line that cannot be read) and the session.
struct StatLine
{
    dev_t terminal = 0;
    pid_t session = 0;
};

StatLine controllingTerminalIn(const char* line)
{
    // The command name before it, in parentheses, may hold blanks and parentheses itself.
    const char* after_name = std::strrchr(line, ')');
    long session = 0;
    long printed = 0;
    if (!after_name ||
        std::sscanf(after_name + 1, " %*c %*d %*d %ld %ld", &session, &printed) != 2)
        return {};
    // Printed as a signed number: a high minor number sets its top bit.
    const auto tty = std::uint32_t(printed);
    return {makedev((tty >> 8) & 0xfff, (tty & 0xff) | ((tty >> 12) & 0xfff00)), pid_t(session)};
}

// Whether the target of a descriptor's link may be a pseudo-terminal's node, whose name is its
// number: anything else (a socket, a pipe, a file) is not looked at, so that no other file system
// is asked about its nodes.
bool mayBePseudoTerminalNode(const char* target, ssize_t size)
{
    ssize_t digits = 0;
    while (digits < size && std::isdigit(static_cast<unsigned char>(target[size - 1 - digits])))
        ++digits;
    return digits > 0 && digits < size && target[size - 1 - digits] == '/';
}

} // namespace

ControllingTerminals ControllingTerminals::unreadable()
{
    ControllingTerminals found;
    found.m_unreadable = true;
    return found;
}

void ControllingTerminals::readDescriptors(int root, long pid, const Held& held)
{
    char path[64];
    std::snprintf(path, sizeof path, "%ld/fd", pid);
    const int folder = ::openat(root, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* const descriptors = folder < 0 ? nullptr : ::fdopendir(folder);
    if (!descriptors) {
        if (folder >= 0)
            ::close(folder);
        return;
    }
    while (const dirent* entry = ::readdir(descriptors)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[PATH_MAX];
        const ssize_t size = ::readlinkat(folder, entry->d_name, target, sizeof target);
        if (size <= 0 || !mayBePseudoTerminalNode(target, size))
            continue;
        // The link leads to the open file itself, not along a path, and the attributes kept in
        // memory are taken: no file system is asked for fresh ones.
        struct statx node = {};
        if (::statx(folder, entry->d_name, AT_STATX_DONT_SYNC, STATX_TYPE | STATX_INO, &node) !=
                0 ||
            !S_ISCHR(node.stx_mode) ||
            makedev(node.stx_rdev_major, node.stx_rdev_minor) != held.device)
            continue;
        m_descriptors.append({held.session, held.device,
                              makedev(node.stx_dev_major, node.stx_dev_minor), node.stx_ino});
    }
    // Closes `folder` too.
    ::closedir(descriptors);
}

ControllingTerminals ControllingTerminals::walk(const QString& proc_root, std::atomic<long>* at)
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
        if (at)
            at->store(pid, std::memory_order_relaxed);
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
        const StatLine stat = controllingTerminalIn(line);
        if (stat.terminal == 0)
            continue;
        const Held held{stat.terminal, stat.session};
        found.m_held.append(held);
        if (isPseudoTerminal(held.device))
            found.readDescriptors(root, pid, held);
    }
    if (at)
        at->store(0, std::memory_order_relaxed);
    // Closes `root` too.
    ::closedir(processes);
    return found;
}

bool ControllingTerminals::heldBySession(const Held& held, const struct stat& node) const
{
    if (!isPseudoTerminal(node.st_rdev))
        return true;
    // A descriptor of the session on our node tells that it is ours; only descriptors on
    // another node of that number tell that it is not.
    bool elsewhere = false;
    for (const Descriptor& descriptor : m_descriptors) {
        if (descriptor.session != held.session || descriptor.device != held.device)
            continue;
        if (descriptor.instance == node.st_dev && descriptor.node == node.st_ino)
            return true;
        elsewhere = true;
    }
    return !elsewhere;
}

bool ControllingTerminals::holds(const struct stat& node) const
{
    if (m_unreadable)
        return true;
    for (const Held& held : m_held)
        if (held.device == node.st_rdev && heldBySession(held, node))
            return true;
    return false;
}

} // namespace orb
