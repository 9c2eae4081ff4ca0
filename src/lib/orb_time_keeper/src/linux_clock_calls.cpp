/*
 * Puts the Linux clock system calls and the CAP_SYS_TIME check behind the LinuxClockCalls
 * interface, so callers get an error number instead of a raw return value. system() hands every
 * caller the same kernel-backed instance.
 */
#include <orb_time_keeper/linux_clock_calls.h>

#include <sys/capability.h>

#include <cerrno>

namespace orb {

namespace {

int resultOf(int rc)
{
    // errno must be read straight after the failed call. Any other return value becomes 0,
    // including a positive clock state from adjtimex.
    return rc == -1 ? errno : 0;
}

class SystemClockCalls final : public LinuxClockCalls
{
public:
    int adjtimex(timex* tx) override { return resultOf(::adjtimex(tx)); }
    int adjtime(const timeval* delta, timeval* olddelta) override
    {
        return resultOf(::adjtime(delta, olddelta));
    }
    int gettimeofday(timeval* tv) override { return resultOf(::gettimeofday(tv, nullptr)); }
    int settimeofday(const timeval* tv) override { return resultOf(::settimeofday(tv, nullptr)); }

    bool hasSysTimeCapability() override
    {
        cap_t caps = cap_get_proc();
        if (!caps)
            return false;
        bool set = false;
        cap_value_t value = 0;
        // If the name lookup or the flag read fails, set stays false, so the check answers "no
        // capability".
        if (cap_from_name("cap_sys_time", &value) == 0) {
            cap_flag_value_t flag = CAP_CLEAR;
            if (cap_get_flag(caps, value, CAP_EFFECTIVE, &flag) == 0)
                set = flag == CAP_SET;
        }
        // Reached on every path once cap_get_proc succeeded, so the capability set is freed
        // exactly once.
        cap_free(caps);
        return set;
    }
};

} // namespace

std::shared_ptr<LinuxClockCalls> LinuxClockCalls::system()
{
    // A function-local static is built once, even with concurrent first calls, and is then shared
    // by every caller.
    static const std::shared_ptr<LinuxClockCalls> kernel = std::make_shared<SystemClockCalls>();
    return kernel;
}

} // namespace orb
