#pragma once

namespace orb {

// How many descriptors the process may still open, asked of the system each time: the soft limit
// may be lowered under a running process. Listeners spend descriptors for their peers only while
// a reserve stays free for the process's own files, threads, datagrams, serial ports and settings
// saves, and whatever starts a thread or a look-up asks first whether the descriptors it needs are
// there: Qt ends the process when a thread cannot have them.
class DescriptorBudget
{
public:
    static constexpr int MIN_RESERVE = 64;
    // Below this limit the process cannot keep its reserve and serve peers too.
    static constexpr int MIN_LIMIT = 128;
    // What a thread start or a host look-up may take at once: the thread's event dispatcher
    // wakes through a pipe or an eventfd, and a look-up opens the resolver's files and sockets.
    static constexpr int THREAD_DESCRIPTORS = 8;

    // Where the system lists the process's open descriptors.
    static constexpr const char* OPEN_DESCRIPTOR_FOLDER = "/proc/self/fd";
    // Without that list (a chroot without /proc) descriptors are probed, up to the hard limit but
    // never past this many: a limit may be a million, and the budget is asked on every accept.
    // The listeners' caps keep the process far below it.
    static constexpr int MAX_PROBED_DESCRIPTORS = 4096;

    // The folder's name is kept, not copied: a literal.
    explicit DescriptorBudget(int reserve = MIN_RESERVE,
                              const char* open_descriptor_folder = OPEN_DESCRIPTOR_FOLDER);

    // The descriptors open now; the limit when not even that can be asked. Counted by probing,
    // and said once in the log, when the list cannot be read for another reason.
    int openDescriptors() const;
    // The soft limit now.
    int limit() const;
    int reserve() const { return m_reserve; }

    // Whether a listener may take one more peer: open descriptors leave the reserve free.
    bool listenersMayTake() const;
    // Whether `count` more descriptors can be opened now.
    bool spare(int count) const;
    bool canStartThread() const { return spare(THREAD_DESCRIPTORS); }

private:
    int m_reserve;
    const char* m_open_descriptor_folder;
};

} // namespace orb
