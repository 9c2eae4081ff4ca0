// The crash logger is exercised through tests/tools/crash_trigger, which installs it and dies in
// the way its argument names; the report is read from the trigger's standard error.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// The test's own environment, copied into the trigger's with only ASAN_OPTIONS changed.
extern char** environ;

namespace {

// The trigger binary's path, given by the build; it is spawned as is, and its resolved form is
// what the report's header names.
const char TRIGGER[] = ORB_CRASH_TRIGGER;
const char TRIGGER_SOURCE[] = ORB_CRASH_TRIGGER_SOURCE;
// Frames name the trigger's source by a full path that depends on where it was built, so only this
// ending is compared.
const char TRIGGER_FILE_SUFFIX[] = "tests/tools/crash_trigger/crash_trigger.cpp";
// One budget shared by reading the report and waiting for the exit, both measured from the spawn.
constexpr std::chrono::seconds DEADLINE{20};

// What one run of the trigger left behind.
struct Death
{
    pid_t pid = -1;
    // False when the trigger was still alive at the deadline; it is then killed, so `status` tells
    // of SIGKILL, not of the crash.
    bool ended = false; // within the deadline
    int status = 0;
    std::string report; // what came out of the report channel
};

// Clamped at 0, because poll with a negative timeout would wait forever once the deadline had
// passed.
int millisecondsLeft(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? int(left.count()) : 0;
}

// Starts the trigger with its standard error on `child_stderr` (and `child_fd3`, when given, as
// its descriptor 3), both of which it takes over, and reads `report_fd` until no writer is left.
Death runTrigger(const std::vector<std::string>& args, int child_stderr, int report_fd,
                 int child_fd3 = -1)
{
    // The test's pipe and pty ends carry FD_CLOEXEC, and a dup2'd copy does not, so the child
    // keeps only its descriptors 2 and 3 from them.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, child_stderr, STDERR_FILENO);
    if (child_fd3 >= 0)
        posix_spawn_file_actions_adddup2(&actions, child_fd3, 3);
    // `words` owns the strings and is not changed afterwards, so the pointers taken into it stay
    // valid until the spawn.
    std::vector<std::string> words{TRIGGER};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    // Under AddressSanitizer, the trigger's own handlers must be allowed to replace the
    // sanitizer's.
    std::vector<std::string> variables;
    // Used as is when the environment has no ASAN_OPTIONS.
    std::string asan_options = "ASAN_OPTIONS=allow_user_segv_handler=1";
    for (char** variable = environ; *variable != nullptr; ++variable) {
        // An existing ASAN_OPTIONS (13 characters with its "=") keeps its value and gets the
        // option appended, instead of being dropped.
        if (std::strncmp(*variable, "ASAN_OPTIONS=", 13) == 0)
            asan_options = std::string(*variable) + ":allow_user_segv_handler=1";
        else
            variables.emplace_back(*variable);
    }
    // Added last, so that it is the only ASAN_OPTIONS entry the child gets.
    variables.push_back(asan_options);
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);

    Death death;
    // posix_spawn returns an error number instead of setting errno, hence strerror(spawned) below.
    const int spawned =
        posix_spawn(&death.pid, TRIGGER, &actions, nullptr, argv.data(), envp.data());
    // The parent's copies of the child's ends are closed right away, failed spawn included: a
    // writer still open here would keep `report_fd` from ever ending.
    posix_spawn_file_actions_destroy(&actions);
    ::close(child_stderr);
    if (child_fd3 >= 0)
        ::close(child_fd3);
    // On failure `pid` stays -1 and `ended` false, so expectAbortedBySignal stops at its first
    // check.
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << TRIGGER << ": " << std::strerror(spawned);
        return death;
    }

    // The report is read until no writer is left, then the exit is awaited; both steps together
    // take at most 20 s.
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    // End of file on a pipe, EIO on a pty master once no slave is open.
    for (;;) {
        pollfd readable{report_fd, POLLIN, 0};
        // A timeout (0) ends reading; a poll error (-1) makes `got` -1 with poll's errno, so EINTR
        // just polls again.
        const int ready = ::poll(&readable, 1, millisecondsLeft(deadline));
        if (ready == 0)
            break;
        char chunk[4096];
        const ssize_t got = ready < 0 ? -1 : ::read(report_fd, chunk, sizeof chunk);
        if (got > 0)
            death.report.append(chunk, size_t(got));
        else if (got == 0 || errno != EINTR)
            break;
    }

    // A pidfd turns readable when the process exits, which gives a timed wait that waitpid lacks;
    // if it cannot be opened, the run counts as not ended.
    const int pidfd = int(::syscall(SYS_pidfd_open, death.pid, 0));
    pollfd exited{pidfd, POLLIN, 0};
    death.ended = pidfd >= 0 && ::poll(&exited, 1, millisecondsLeft(deadline)) == 1;
    // Killing before waitpid guarantees the reap returns and that no zombie is left.
    if (!death.ended)
        ::kill(death.pid, SIGKILL);
    ::waitpid(death.pid, &death.status, 0);
    if (pidfd >= 0)
        ::close(pidfd);
    return death;
}

// The pipe's writing end becomes the trigger's standard error and is closed by runTrigger; the
// reading end carries the report.
Death runTriggerOnPipe(const std::string& way)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        // An empty Death: `ended` false, so the caller's checks fail on it.
        return {};
    }
    Death death = runTrigger({way}, ends[1], ends[0]);
    ::close(ends[0]);
    return death;
}

// Both ends of a pty; each is closed by whoever hands it on, not by this struct.
struct Pty
{
    int master = -1;
    int slave = -1;
};

// A raw pty, so that the report reaches the master byte for byte.
Pty openRawPty()
{
    // The slave starts raw, so output processing is off and no "\n" turns into "\r\n", which would
    // break the frame line matching.
    Pty pty;
    termios raw{};
    cfmakeraw(&raw);
    if (::openpty(&pty.master, &pty.slave, nullptr, &raw, nullptr) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return pty;
    }
    ::fcntl(pty.master, F_SETFD, FD_CLOEXEC);
    ::fcntl(pty.slave, F_SETFD, FD_CLOEXEC);
    return pty;
}

// Returns the 1-based number of the first source line that ends with "// fault: <way>", or -1
// after a failure if none does.
int faultLine(const std::string& way)
{
    std::ifstream source(TRIGGER_SOURCE);
    const std::string marker = "// fault: " + way;
    int number = 0;
    for (std::string line; std::getline(source, line);) {
        ++number;
        if (line.size() >= marker.size() &&
            line.compare(line.size() - marker.size(), marker.size(), marker) == 0)
            return number;
    }
    ADD_FAILURE() << "no line marked '" << marker << "' in " << TRIGGER_SOURCE;
    return -1;
}

// The report names the trigger by its resolved path; when it cannot be resolved, the path is used
// as given, and free(nullptr) is harmless.
std::string canonicalTrigger()
{
    char* resolved = ::realpath(TRIGGER, nullptr);
    const std::string path = resolved != nullptr ? resolved : TRIGGER;
    std::free(resolved);
    return path;
}

// The exact start of a report, including the trigger's pid.
std::string header(const Death& death, const std::string& why)
{
    return "\n*** process " + canonicalTrigger() + " (" + std::to_string(death.pid) +
           ") crashed ***\n\n > why: " + why + "\n\n > backtrace:\n";
}

const std::string TRAILER = "\n > the process will be aborted (core dump)\n\n";

// For example, "uncaught signal 11 (Segmentation fault)" for SIGSEGV with glibc.
std::string signalWhy(int sig)
{
    return "uncaught signal " + std::to_string(sig) + " (" + ::strsignal(sig) + ")";
}

// One line of the backtrace; `file` and `line` are filled only when the line names a source
// location.
struct Frame
{
    int number = -1;
    std::string function; // empty on an error line
    std::string file;
    int line = -1;
};

// The frame lines between the header and the trailer; a line of any other form fails the test.
std::vector<Frame> framesOf(const Death& death, const std::string& why)
{
    const std::string head = header(death, why);
    std::vector<Frame> frames;
    // The size check comes before the trailer compare, so the header and the trailer cannot
    // overlap and the subtraction at the `body` below cannot wrap.
    if (death.report.compare(0, head.size(), head) != 0 ||
        death.report.size() < head.size() + TRAILER.size() ||
        death.report.compare(death.report.size() - TRAILER.size(), TRAILER.size(), TRAILER) != 0) {
        ADD_FAILURE() << "report not framed by its header and trailer:\n" << death.report;
        return frames;
    }
    // For example "  0: trigger::writeThroughNull() [4011a6] in /x/crash_trigger.cpp:42", where
    // the " in file:line" part is optional.
    static const std::regex function_line(R"(^ +(\d+): (.+) \[[0-9a-f]+\](?: in (.+):(\d+))?$)");
    // A line that reports a failed lookup: its number, "ERROR: ", then a text and a possibly
    // negative code in brackets.
    static const std::regex error_line(R"(^ +(\d+): ERROR: .* \(-?\d+\)$)");
    const std::string body =
        death.report.substr(head.size(), death.report.size() - head.size() - TRAILER.size());
    size_t start = 0;
    while (start < body.size()) {
        // The trailer starts with "\n", so the body's last line has no newline: `end` is npos,
        // `substr` takes the rest, and `start` jumps to the end.
        const size_t end = body.find('\n', start);
        const std::string text = body.substr(start, end - start);
        start = end == std::string::npos ? body.size() : end + 1;
        std::smatch match;
        Frame frame;
        if (std::regex_match(text, match, function_line)) {
            frame.number = std::stoi(match[1]);
            frame.function = match[2];
            if (match[3].matched) {
                frame.file = match[3];
                frame.line = std::stoi(match[4]);
            }
        } else if (std::regex_match(text, match, error_line)) {
            frame.number = std::stoi(match[1]);
        } else {
            ADD_FAILURE() << "not a frame line: '" << text << "'";
            // Skipped lines take no part in the numbering check.
            continue;
        }
        // Numbers start at 0 and may repeat but never skip: 0, 1, 1, 2 passes, while 0, 2 fails.
        const int previous = frames.empty() ? 0 : frames.back().number;
        EXPECT_TRUE(frame.number == previous || frame.number == previous + 1) << text;
        frames.push_back(frame);
    }
    EXPECT_FALSE(frames.empty());
    if (!frames.empty()) {
        EXPECT_EQ(frames.front().number, 0);
    }
    return frames;
}

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// An ASSERT here returns only from this helper; the calling test goes on with its own checks.
void expectAbortedBySignal(const Death& death)
{
    ASSERT_TRUE(death.ended) << "the trigger did not end in time:\n" << death.report;
    // WEXITSTATUS is meaningful only after a normal exit, which is exactly the case this message
    // is shown for.
    ASSERT_TRUE(WIFSIGNALED(death.status)) << "exit status " << WEXITSTATUS(death.status) << "\n"
                                           << death.report;
    EXPECT_EQ(WTERMSIG(death.status), SIGABRT) << strsignal(WTERMSIG(death.status));
}

// For each way of dying, the trigger must abort, frame its report, and have a frame that names the
// faulting function at its marked line.
TEST(CrashLogger, ReportsTheReasonAndTheFaultingFrameThenAborts)
{
    const std::string long_what(2000, 'x');
    const struct
    {
        const char* way;
        std::string why;
        const char* function;
        // The marker can differ from `way`: "thread" faults in the same function as "exception".
        const char* marker; // the line the function's frame names
        int frame;          // where that frame must stand; -1: anywhere
    } cases[] = {
        {"segv", signalWhy(SIGSEGV), "trigger::writeThroughNull()", "segv", 0},
        {"fpe", signalWhy(SIGFPE), "trigger::divideByZero()", "fpe", 0},
        {"abort", signalWhy(SIGABRT), "trigger::callAbort()", "abort", -1},
        // Frame 0 is the run time's throw.
        {"exception", "uncaught exception of type trigger::ProbeError (probe failed)",
         "trigger::throwProbeError()", "exception", 1},
        {"thread", "uncaught exception of type trigger::ProbeError (probe failed)",
         "trigger::throwProbeError()", "exception", 1},
        {"int", "uncaught exception of type int", "trigger::throwInt()", "int", 1},
        // Frame 0 is std::terminate itself.
        {"terminate", "terminate was called although no exception was thrown",
         "trigger::terminateWithoutException()", "terminate", 1},
        // Cut to the 1024-byte reason buffer, terminator included.
        {"long",
         std::string("uncaught exception of type std::length_error (" + long_what + ")")
             .substr(0, 1023),
         "trigger::throwLongText()", "long", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.way);
        const Death death = runTriggerOnPipe(c.way);
        expectAbortedBySignal(death);
        const std::vector<Frame> frames = framesOf(death, c.why);

        const int line = faultLine(c.marker);
        bool named = false;
        // Only the first frame that names the function is checked.
        for (const Frame& frame : frames) {
            if (frame.function != c.function)
                continue;
            named = true;
            EXPECT_TRUE(endsWith(frame.file, TRIGGER_FILE_SUFFIX)) << frame.file;
            EXPECT_EQ(frame.line, line);
            if (c.frame >= 0) {
                EXPECT_EQ(frame.number, c.frame);
            }
            break;
        }
        EXPECT_TRUE(named) << "no frame names " << c.function << ":\n" << death.report;
        // Standard error is a pipe here, so the report must carry no escape character, and
        // therefore no colour.
        EXPECT_EQ(death.report.find('\033'), std::string::npos);
    }
}

TEST(CrashLogger, ReportsAStackOverflowUpToFrame100)
{
    const Death death = runTriggerOnPipe("overflow");
    expectAbortedBySignal(death);
    const std::vector<Frame> frames = framesOf(death, signalWhy(SIGSEGV));
    ASSERT_FALSE(frames.empty());
    // The last frame is numbered 100, so a deep recursion is reported as frames 0 to 100, each of
    // them in recurse.
    EXPECT_EQ(frames.back().number, 100);
    for (const Frame& frame : frames) {
        SCOPED_TRACE(frame.number);
        EXPECT_EQ(frame.function, "trigger::recurse(char volatile*, int)");
        EXPECT_TRUE(endsWith(frame.file, TRIGGER_FILE_SUFFIX)) << frame.file;
    }
}

TEST(CrashLogger, KeepsTheLinesOfAThreadThatLogsOnOutOfTheReport)
{
    // What the other thread writes, one line per write.
    static const std::regex logged_line(
        R"(\[Info \d+\] A new TCP connection from 127\.0\.0\.1:\d+)");
    // Repeated, since how a concurrent writer's lines and the report interleave varies from run to
    // run.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        // Closed at once; the trigger gets the file by its name, and the test reads it back after
        // the trigger ends.
        char path[] = "/tmp/crash_logger_test_XXXXXX";
        const int file = ::mkstemp(path);
        ASSERT_GE(file, 0);
        ::close(file);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        // The pipe serves only as standard error; what is checked is read from the file at `path`.
        const Death death = runTrigger({"busy", path}, ends[1], ends[0]);
        ::close(ends[0]);
        std::ifstream stream(path);
        const std::string log{std::istreambuf_iterator<char>(stream), {}};
        ::unlink(path);
        expectAbortedBySignal(death);

        const std::string why = signalWhy(SIGSEGV);
        const size_t start = log.find(header(death, why));
        ASSERT_NE(start, std::string::npos) << log.substr(0, 4096);
        const size_t end = log.find(TRAILER, start);
        ASSERT_NE(end, std::string::npos) << log.substr(start, 4096);
        // A copy, so that framesOf can check the block cut out of the log with the right pid.
        Death block = death;
        block.report = log.substr(start, end + TRAILER.size() - start);
        // Any line but a frame line inside the report fails here.
        const std::vector<Frame> frames = framesOf(block, why);
        EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const Frame& frame) {
            return frame.function == "trigger::writeThroughNull()";
        })) << block.report;

        // Around it, the other thread's lines stay whole. Its last write may be cut by the death
        // itself: the kernel ends a write to a file of a killed process at a page boundary, which
        // no report can prevent, so a cut is allowed there only.
        std::string around = log.substr(0, start) + log.substr(end + TRAILER.size());
        // Without any newline, npos + 1 wraps to 0, and the whole remaining text counts as the
        // cut.
        const size_t cutFrom = around.rfind('\n') + 1;
        // The cut is excused only when the log's length is a whole number of 4096-byte pages, for
        // example 8192 bytes.
        if (cutFrom < around.size() && log.size() % 4096 == 0) {
            const std::string cut = around.substr(cutFrom);
            const std::string lead = "[Info ";
            // Compares the cut's first 6 characters with lead's first `cut.size()` ones: "[In" and
            // "[Info 12" pass, "Info" fails.
            EXPECT_EQ(cut.compare(0, lead.size(), lead, 0, cut.size()), 0)
                << "a cut line that is no logged line's start: '" << cut << "'";
            around.resize(cutFrom);
        }
        size_t lines = 0;
        for (size_t from = 0; from < around.size();) {
            // npos is clamped to the length, so the last line is taken and `from` then passes the
            // end.
            const size_t to = std::min(around.find('\n', from), around.size());
            const std::string line = around.substr(from, to - from);
            from = to + 1;
            if (line.empty())
                continue;
            ++lines;
            if (!std::regex_match(line, logged_line)) {
                ADD_FAILURE() << "not a whole line of the other thread: '" << line << "'";
                // One failure per round is enough; the rest of the text is not examined.
                break;
            }
        }
        // At least 1000 whole lines, so the other thread was really logging around the crash.
        EXPECT_GE(lines, 1000u);
    }
}

// Each round must produce exactly one framed report naming the faulting function.
TEST(CrashLogger, WritesOneWholeReportWhenTwoThreadsFaultAtOnce)
{
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const Death death = runTriggerOnPipe("twice");
        expectAbortedBySignal(death);
        // One header, then frame lines only, then the trailer.
        const std::vector<Frame> frames = framesOf(death, signalWhy(SIGSEGV));
        EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const Frame& frame) {
            return frame.function == "trigger::writeThroughNull()";
        })) << death.report;
    }
}

TEST(CrashLogger, AbortsEvenWhenTheReportCannotBeWritten)
{
    // A standard error that nobody reads blocks the report's first write.
    int full[2];
    // Non-blocking writes fill the pipe until EAGAIN; then blocking is restored, so the child's
    // first write waits instead of failing.
    ASSERT_EQ(::pipe2(full, O_CLOEXEC | O_NONBLOCK), 0);
    const std::string filler(4096, 'f');
    while (::write(full[1], filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    ASSERT_EQ(::fcntl(full[1], F_SETFL, 0), 0);
    // The trigger holds this pipe's writing end as descriptor 3 until it ends.
    int lifeline[2];
    ASSERT_EQ(::pipe2(lifeline, O_CLOEXEC), 0);
    const Death death = runTrigger({"segv"}, full[1], lifeline[0], lifeline[1]);
    ::close(lifeline[0]);
    ::close(full[0]);
    expectAbortedBySignal(death);
}

TEST(CrashLogger, ColoursTheReportOnlyWhenStandardErrorIsATerminalWhenItIsWritten)
{
    const std::string line = std::to_string(faultLine("segv"));
    // Frame 0, with its function, address, file and line each wrapped in terminal escape sequences
    // and reset after each.
    const std::regex coloured_frame("(^|\n) +0: \x1b\\[1mtrigger::writeThroughNull\\(\\)\x1b\\[0m "
                                    "\\[\x1b\\[36m[0-9a-f]+\x1b\\[0m\\] in \x1b\\[35m[^\n]*" +
                                    std::string(TRIGGER_FILE_SUFFIX) + "\x1b\\[0m:\x1b\\[35;1m" +
                                    line + "\x1b\\[0m\n");
    // The same frame without colour, as it must appear in a file.
    const std::string plain_frame = "trigger::writeThroughNull() [";

    {
        // The trigger starts with a pipe as standard error; at the crash it writes to the pty
        // slave, which it reopens as /proc/self/fd/3.
        SCOPED_TRACE("a pipe at start, a terminal at the crash");
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        const Pty pty = openRawPty();
        ASSERT_GE(pty.master, 0);
        // The trigger reopens the slave it holds as descriptor 3.
        const Death death = runTrigger({"segv", "/proc/self/fd/3"}, ends[1], pty.master, pty.slave);
        ::close(ends[0]);
        ::close(pty.master);
        expectAbortedBySignal(death);
        EXPECT_NE(death.report.find(header(death, signalWhy(SIGSEGV))), std::string::npos)
            << death.report;
        EXPECT_TRUE(std::regex_search(death.report, coloured_frame)) << death.report;
    }
    {
        // The trigger starts with the pty slave as standard error and writes the report to the
        // file at `path`; reading the master ends with EIO once the trigger has ended.
        SCOPED_TRACE("a terminal at start, a file at the crash");
        char path[] = "/tmp/crash_logger_test_XXXXXX";
        const int file = ::mkstemp(path);
        ASSERT_GE(file, 0);
        ::close(file);
        const Pty pty = openRawPty();
        ASSERT_GE(pty.master, 0);
        const Death death = runTrigger({"segv", path}, pty.slave, pty.master);
        ::close(pty.master);
        expectAbortedBySignal(death);
        std::ifstream stream(path);
        const std::string report{std::istreambuf_iterator<char>(stream), {}};
        ::unlink(path);
        // In the file, the report is the first thing there.
        EXPECT_EQ(report.find(header(death, signalWhy(SIGSEGV))), 0u) << report;
        EXPECT_NE(report.find(plain_frame), std::string::npos) << report;
        EXPECT_EQ(report.find('\033'), std::string::npos) << report;
    }
}

} // namespace
