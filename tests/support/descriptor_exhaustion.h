#pragma once

// Runs the test process short of descriptors: the soft limit lowered to a given distance above
// what is open now, and optionally every descriptor under it taken. Everything is given back when
// it goes, so that a failed assertion meanwhile cannot starve the rest of the program.

#include <cerrno>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace orb::test {

// The descriptors open in this process, not counting the one that reads the list; the soft limit
// when none is left to read it.
inline int openDescriptorCount()
{
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder) {
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        return int(limit.rlim_cur);
    }
    int count = 0;
    while (const dirent* entry = ::readdir(folder))
        count += entry->d_name[0] != '.';
    ::closedir(folder);
    return count - 1;
}

class DescriptorExhaustion
{
public:
    // The soft limit becomes `headroom` above the descriptors open now.
    explicit DescriptorExhaustion(int headroom)
    {
        ::getrlimit(RLIMIT_NOFILE, &m_saved);
        setHeadroom(headroom);
    }
    ~DescriptorExhaustion() { release(); }
    DescriptorExhaustion(const DescriptorExhaustion&) = delete;
    DescriptorExhaustion& operator=(const DescriptorExhaustion&) = delete;

    void setHeadroom(int headroom)
    {
        rlimit lowered = m_saved;
        lowered.rlim_cur = rlim_t(openDescriptorCount() + headroom);
        m_lowered = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
    }
    bool lowered() const { return m_lowered; }

    // Takes descriptors until the system refuses one; true when it refused for the limit.
    bool takeAll()
    {
        int fd = -1;
        while ((fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0)
            m_taken.push_back(fd);
        return errno == EMFILE;
    }
    // Takes descriptors until `open` are open.
    void takeUntil(int open)
    {
        for (int count = openDescriptorCount(); count < open; ++count) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                return;
            m_taken.push_back(fd);
        }
    }
    // Gives the taken descriptors back and keeps the lowered limit.
    void giveBack()
    {
        for (const int fd : m_taken)
            ::close(fd);
        m_taken.clear();
    }
    // The limit first: a listener that takes a connection meanwhile measures it against the
    // limit it will have, not against the lowered one it is still close to.
    void release()
    {
        ::setrlimit(RLIMIT_NOFILE, &m_saved);
        giveBack();
    }

private:
    rlimit m_saved{};
    std::vector<int> m_taken;
    bool m_lowered = false;
};

} // namespace orb::test
