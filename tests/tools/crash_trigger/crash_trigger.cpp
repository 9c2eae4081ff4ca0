// crash_trigger <way> [<file>]
// Installs the crash logger and dies in the named way. With a file, standard error is moved onto
// it after the logger is installed, appended to as the daemon's log file is. Each fault line
// carries a "fault:" comment by which the tests find the line that the report must name.

#include "crash_logger/crash_logger.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace trigger {

struct ProbeError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

volatile int sink;

__attribute__((noinline)) void writeThroughNull()
{
    volatile int* volatile target = nullptr;
    *target = 1; // fault: segv
}

__attribute__((noinline)) void divideByZero()
{
    volatile int dividend = 1;
    volatile int divisor = 0;
    sink = dividend / divisor; // fault: fpe
}

__attribute__((noinline)) void callAbort()
{
    std::abort(); // fault: abort
}

__attribute__((noinline)) void throwProbeError()
{
    throw ProbeError("probe failed"); // fault: exception
}

__attribute__((noinline)) void throwFromThread()
{
    std::thread([] { throwProbeError(); }).join();
}

__attribute__((noinline)) void throwInt()
{
    throw 42; // fault: int
}

__attribute__((noinline)) void terminateWithoutException()
{
    std::terminate(); // fault: terminate
}

__attribute__((noinline)) void throwLongText()
{
    throw std::length_error(std::string(2000, 'x')); // fault: long
}

volatile int stopDepth = -1;

// Each frame hands its own array to the next, so no frame can be reused for the call.
__attribute__((noinline)) int recurse(volatile char* caller, int depth)
{
    volatile char frame[256];
    frame[0] = char(caller[0] + 1);
    if (depth == stopDepth)
        return frame[0];
    return recurse(frame, depth + 1);
}

__attribute__((noinline)) void overflowStack()
{
    volatile char first[1] = {0};
    sink = recurse(first, 0);
}

std::atomic<long> linesLogged{0};

// Another thread logs without a pause, one write per line as the daemon's log does, until the
// process ends; the main thread faults once it is well under way.
__attribute__((noinline)) void faultWhileAnotherThreadLogs()
{
    std::thread([] {
        for (long n = 0;; ++n) {
            char line[128];
            const int length = std::snprintf(line, sizeof line,
                                             "[Info %ld] A new TCP connection from 127.0.0.1:%ld\n",
                                             n, 40000 + n % 20000);
            if (::write(STDERR_FILENO, line, size_t(length)) != length)
                return;
            ++linesLogged;
        }
    }).detach();
    while (linesLogged < 1000)
        std::this_thread::yield();
    writeThroughNull();
}

// Two threads fault at the same moment; one report must come out whole.
__attribute__((noinline)) void faultInTwoThreadsAtOnce()
{
    static std::atomic<bool> go{false};
    std::thread([] {
        while (!go)
            std::this_thread::yield();
        writeThroughNull();
    }).detach();
    go = true;
    writeThroughNull();
}

struct Way
{
    const char* name;
    void (*die)();
};

const Way WAYS[] = {
    {"segv", writeThroughNull},
    {"fpe", divideByZero},
    {"abort", callAbort},
    {"exception", throwProbeError},
    {"thread", throwFromThread},
    {"int", throwInt},
    {"terminate", terminateWithoutException},
    {"long", throwLongText},
    {"overflow", overflowStack},
    {"busy", faultWhileAnotherThreadLogs},
    {"twice", faultInTwoThreadsAtOnce},
};

} // namespace trigger

int main(int argc, char** argv)
{
    initCrashlogger();

    // The tests check how the process ended, not a core file; keep none in the build folder.
    rlimit core{};
    if (::getrlimit(RLIMIT_CORE, &core) == 0) {
        core.rlim_cur = 0;
        ::setrlimit(RLIMIT_CORE, &core);
    }

    if (argc > 2) {
        const int fd = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_NOCTTY, 0600);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
            std::perror(argv[2]);
            return 2;
        }
        ::close(fd);
    }

    for (const trigger::Way& way : trigger::WAYS) {
        if (argc > 1 && std::strcmp(argv[1], way.name) == 0)
            way.die();
    }
    std::fprintf(stderr, "usage: %s <way> [<file>]\n", argv[0]);
    return 2;
}
