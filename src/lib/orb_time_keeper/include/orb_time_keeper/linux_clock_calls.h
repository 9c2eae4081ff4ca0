#pragma once

#include <sys/time.h>
#include <sys/timex.h>

#include <memory>

namespace orb {

// The kernel calls through which the Linux time keeper reads and changes the system clock. Every
// call returns 0 on success or the errno value of the failed call.
class LinuxClockCalls
{
public:
    virtual ~LinuxClockCalls() = default;

    // adjtimex: modes 0 only reads; the record holds the kernel's values afterwards either way.
    virtual int adjtimex(timex* tx) = 0;
    // adjtime: a null delta only reads the outstanding slew into olddelta.
    virtual int adjtime(const timeval* delta, timeval* olddelta) = 0;
    virtual int gettimeofday(timeval* tv) = 0;
    virtual int settimeofday(const timeval* tv) = 0;
    // Whether CAP_SYS_TIME is in the process's effective set.
    virtual bool hasSysTimeCapability() = 0;

    // A thin pass-through to the running kernel.
    static std::shared_ptr<LinuxClockCalls> system();
};

} // namespace orb
