#include "crash_logger/crash_logger.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Symbolising a backtrace needs far more than 8 KiB of stack.
constexpr size_t ALT_STACK_SIZE = 64 * 1024;
alignas(16) char SIGSEGV_BUFFER[ALT_STACK_SIZE];
alignas(16) char SIGABRT_BUFFER[ALT_STACK_SIZE];
alignas(16) char SIGFPE_BUFFER[ALT_STACK_SIZE];

// Frames are numbered from 0; the walk stops once the number would pass this.
constexpr int stackFramesLimit = 100;

bool useAnsiColor = false;
char* demangleBuffer = nullptr;
size_t demangleBufferSize = 0;

// The report is gathered here and goes out with one write(2): appended to the log file, it then
// forms one block that no other thread's line can land inside. The trailer always has room.
constexpr size_t REPORT_SIZE = 256 * 1024;
constexpr size_t TRAILER_ROOM = 64;
char reportText[REPORT_SIZE];
// What of reportText is complete; a signal handler may read it at any moment.
std::atomic<size_t> reportLength{0};
// Set by whoever writes the report out, so that it goes out once.
std::atomic<bool> reportWritten{false};

// The thread that writes the report, 0 before the first one. A fault of another thread meanwhile
// waits for the report to end the process.
std::atomic<pid_t> reporter{0};

// A report that cannot end (a standard error nobody reads, a malloc lock the crash left taken)
// must not keep a broken process alive.
constexpr unsigned int REPORT_TIME_LIMIT_S = 10;

struct BacktraceWalk
{
    backtrace_state* state = nullptr;
    int frame = 0;
};

// Straight to the descriptor: stdio's lock may be held by the code that crashed.
void writeAll(const char* text, size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(STDERR_FILENO, text, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        text += written;
        size -= size_t(written);
    }
}

// Appends as much of the text as fits below the limit.
void appendToReport(const char* text, size_t size, size_t limit)
{
    const size_t length = reportLength.load(std::memory_order_relaxed);
    const size_t taken = length < limit ? std::min(size, limit - length) : 0;
    std::memcpy(reportText + length, text, taken);
    reportLength.store(length + taken, std::memory_order_release);
}

void writeReport()
{
    if (!reportWritten.exchange(true))
        writeAll(reportText, reportLength.load(std::memory_order_acquire));
}

__attribute__((format(printf, 1, 2))) void report(const char* format, ...)
{
    char text[2048];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (length > 0)
        appendToReport(text, std::min(size_t(length), sizeof text - 1), REPORT_SIZE - TRAILER_ROOM);
}

const char* colour(const char* escape)
{
    return useAnsiColor ? escape : "";
}

const char* plain()
{
    return colour("\033[0m");
}

// One buffer serves every call; the demangler may grow it.
const char* demangle(const char* name)
{
    int status = -1;
    char* demangled = abi::__cxa_demangle(name, demangleBuffer, &demangleBufferSize, &status);
    if (status != 0 || demangled == nullptr)
        return name;
    demangleBuffer = demangled;
    return demangled[0] != '\0' ? demangled : name;
}

void writeFrameStart(int frame, const char* name, uintptr_t pc)
{
    report(" %3d: %s%s%s [%s%lx%s]", frame, colour("\033[1m"), name, plain(), colour("\033[36m"),
           static_cast<unsigned long>(pc), plain());
}

void onError(void* data, const char* message, int number)
{
    const auto* walk = static_cast<const BacktraceWalk*>(data);
    report(" %3d: %sERROR: %s%s (%d)%s\n", walk->frame, colour("\033[31;1m"), colour("\033[0;1m"),
           message, number, plain());
}

void onSymbol(void* data, uintptr_t pc, const char* symbol, uintptr_t, uintptr_t)
{
    const auto* walk = static_cast<const BacktraceWalk*>(data);
    writeFrameStart(walk->frame, symbol != nullptr ? demangle(symbol) : "<unknown>", pc);
    report("\n");
}

int onFunctionLevel(void* data, uintptr_t pc, const char* file, int line, const char* function)
{
    auto* walk = static_cast<BacktraceWalk*>(data);
    if (function == nullptr) {
        backtrace_syminfo(walk->state, pc, onSymbol, onError, data);
        return 0;
    }
    writeFrameStart(walk->frame, demangle(function), pc);
    report(" in %s%s%s:%s%d%s\n", colour("\033[35m"), file != nullptr ? file : "<unknown>", plain(),
           colour("\033[35;1m"), line, plain());
    return 0;
}

int onAddress(void* data, uintptr_t pc)
{
    auto* walk = static_cast<BacktraceWalk*>(data);
    if (walk->frame > stackFramesLimit)
        return 1;
    backtrace_pcinfo(walk->state, pc, onFunctionLevel, onError, data);
    ++walk->frame;
    return 0;
}

[[noreturn]] void abortWithCoreDump()
{
    std::signal(SIGSEGV, SIG_DFL);
    std::signal(SIGABRT, SIG_DFL);
    std::signal(SIGFPE, SIG_DFL);
    std::abort();
}

// What the report holds so far goes out, unless it is being written already: a write that blocks
// as well is cut short by the next alarm, which this handler does not hold back.
void onReportTimeLimit(int)
{
    if (!reportWritten.load()) {
        ::alarm(1);
        writeReport();
    }
    abortWithCoreDump();
}

// Kept out of line: the frames to skip are counted from here.
[[noreturn]] __attribute__((noinline)) void writeCrashLog(const char* why, int stackFramesToIgnore)
{
    const pid_t self = pid_t(::syscall(SYS_gettid));
    pid_t first = 0;
    if (!reporter.compare_exchange_strong(first, self)) {
        // A fault while this thread gathers its report: out with what there is.
        if (first == self) {
            writeReport();
            abortWithCoreDump();
        }
        // The report of the other thread ends the process; this one must not end it first.
        for (;;)
            ::pause();
    }
    struct sigaction limit
    {
    };
    limit.sa_handler = onReportTimeLimit;
    sigemptyset(&limit.sa_mask);
    limit.sa_flags = SA_NODEFER;
    ::sigaction(SIGALRM, &limit, nullptr);
    ::alarm(REPORT_TIME_LIMIT_S);
    // Asked now rather than at start: standard error is usually redirected into the log later.
    useAnsiColor = ::isatty(STDERR_FILENO) == 1;

    char path[256];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    path[length > 0 ? length : 0] = '\0';
    report("\n*** process %s (%d) crashed ***\n\n > why: %s\n", path, int(::getpid()), why);

    BacktraceWalk walk;
    walk.state = backtrace_create_state(nullptr, 1, onError, &walk);
    report("\n > backtrace:\n");
    if (walk.state != nullptr)
        backtrace_simple(walk.state, stackFramesToIgnore, onAddress, onError, &walk);

    const char trailer[] = "\n > the process will be aborted (core dump)\n\n";
    appendToReport(trailer, sizeof trailer - 1, REPORT_SIZE);
    writeReport();
    abortWithCoreDump();
}

void sigHandler(int sig)
{
    // On this thread's stack: a second thread that faults meanwhile must not overwrite the reason
    // the first one's report is being written with (it waits in writeCrashLog, its stack kept).
    char reason[256];
    std::snprintf(reason, sizeof reason, "uncaught signal %d (%s)", sig, ::strsignal(sig));
    writeCrashLog(reason, 3);
}

[[noreturn]] void terminateHandler()
{
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr)
        writeCrashLog("terminate was called although no exception was thrown", 3);
    const char* raw = type->name();
    if (*raw == '*')
        ++raw;
    const char* name = demangle(raw);
    char reason[1024];
    try {
        throw;
    } catch (const std::exception& exception) {
        std::snprintf(reason, sizeof reason, "uncaught exception of type %s (%s)", name,
                      exception.what());
    } catch (...) {
        std::snprintf(reason, sizeof reason, "uncaught exception of type %s", name);
    }
    writeCrashLog(reason, 4);
}

void install(int sig, char* buffer)
{
    // One alternate stack per thread: each call replaces the one before.
    stack_t stack{};
    stack.ss_sp = buffer;
    stack.ss_size = ALT_STACK_SIZE;
    stack.ss_flags = 0;
    ::sigaltstack(&stack, nullptr);

    struct sigaction action
    {
    };
    action.sa_handler = sigHandler;
    sigemptyset(&action.sa_mask);
    // A fault while the report is gathered (a heap the crash left broken) comes back here, so that
    // what the report holds so far still goes out.
    action.sa_flags = SA_ONSTACK | SA_NODEFER;
    ::sigaction(sig, &action, nullptr);

    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
}

} // namespace

void initCrashlogger()
{
    demangleBufferSize = 512;
    demangleBuffer = static_cast<char*>(std::malloc(demangleBufferSize));
    install(SIGSEGV, SIGSEGV_BUFFER);
    install(SIGABRT, SIGABRT_BUFFER);
    install(SIGFPE, SIGFPE_BUFFER);
    std::set_terminate(terminateHandler);
}
