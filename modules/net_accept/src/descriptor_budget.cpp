#include "net_accept/descriptor_budget.h"

#include <QDebug>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

namespace orb {

namespace {

// Said once a process: the count stays an estimate for as long as the folder cannot be read.
std::atomic<bool> g_estimate_logged{false};

// The descriptors open below `bound`. poll marks each number that is not open, and waits for
// nothing; it takes at most the soft limit of them at once, and where it fails each is asked alone.
int probeOpenDescriptors(int bound, int soft_limit)
{
    std::array<pollfd, 256> batch{};
    const int batch_size = std::max(1, std::min(int(batch.size()), soft_limit));
    int count = 0;
    for (int first = 0; first < bound; first += batch_size) {
        const int size = std::min(batch_size, bound - first);
        for (int i = 0; i < size; ++i)
            batch[size_t(i)] = pollfd{first + i, 0, 0};
        const bool polled = ::poll(batch.data(), nfds_t(size), 0) >= 0;
        for (int i = 0; i < size; ++i)
            count += polled ? (batch[size_t(i)].revents & POLLNVAL) == 0
                            : ::fcntl(first + i, F_GETFD) != -1;
    }
    return count;
}

} // namespace

DescriptorBudget::DescriptorBudget(int reserve, const char* open_descriptor_folder)
    : m_reserve(std::max(reserve, MIN_RESERVE)), m_open_descriptor_folder(open_descriptor_folder)
{
}

int DescriptorBudget::openDescriptors() const
{
    DIR* folder = ::opendir(m_open_descriptor_folder);
    if (!folder) {
        const int error = errno;
        // Reading the folder takes a descriptor itself: when there is none, all are open.
        if (error == EMFILE || error == ENFILE)
            return limit();
        // No such folder (a chroot without /proc): ask each descriptor instead, up to the hard
        // limit, since a soft limit lowered under the process leaves descriptors above it.
        rlimit limits{};
        const bool bounded = ::getrlimit(RLIMIT_NOFILE, &limits) == 0 &&
                             limits.rlim_max < rlim_t(MAX_PROBED_DESCRIPTORS);
        const int bound = bounded ? int(limits.rlim_max) : MAX_PROBED_DESCRIPTORS;
        if (!g_estimate_logged.exchange(true))
            qWarning().noquote() << QStringLiteral("Cannot read %1 (%2): open descriptors are "
                                                   "counted by probing descriptors 0 to %3, an "
                                                   "estimate when more may be open.")
                                        .arg(QString::fromLocal8Bit(m_open_descriptor_folder),
                                             qt_error_string(error))
                                        .arg(bound - 1);
        return probeOpenDescriptors(bound, limit());
    }
    int count = 0;
    while (const dirent* entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(folder);
    // Not the one that was reading.
    return count - 1;
}

int DescriptorBudget::limit() const
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > rlim_t(INT_MAX))
        return INT_MAX;
    return int(limit.rlim_cur);
}

bool DescriptorBudget::listenersMayTake() const
{
    const int now = limit();
    return now > m_reserve && openDescriptors() < now - m_reserve;
}

bool DescriptorBudget::spare(int count) const
{
    return openDescriptors() <= limit() - count;
}

} // namespace orb
