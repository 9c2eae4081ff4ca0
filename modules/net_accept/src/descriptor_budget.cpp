#include "net_accept/descriptor_budget.h"

#include <algorithm>
#include <climits>

#include <dirent.h>
#include <sys/resource.h>

namespace orb {

DescriptorBudget::DescriptorBudget(int reserve) : m_reserve(std::max(reserve, MIN_RESERVE)) {}

int DescriptorBudget::openDescriptors() const
{
    // Reading the folder takes a descriptor itself: when there is none, all are open.
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return limit();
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
