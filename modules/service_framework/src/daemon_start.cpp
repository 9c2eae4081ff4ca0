#include "daemon_start.h"

#include "argument_vector.h"
#include "control_socket.h"

#include <QDeadlineTimer>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qtservice {

namespace {

// How often a start looks whether its copy serves or has ended, once the copy's start is over.
constexpr std::chrono::milliseconds OUTCOME_POLL_INTERVAL{10};
constexpr int EXIT_NOT_RUN = -4;
constexpr int EXIT_FAILED = 1;

// Runs the program; 0 or the error.
int spawn(const QString& program, const QStringList& arguments, pid_t* pid)
{
    ArgumentVector argv(QStringList{program} + arguments);

    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_init(&actions);
    // No terminal of the starter's session can stop or hang up the daemon.
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    ::posix_spawn_file_actions_addchdir_np(&actions, "/");
    const int error =
        ::posix_spawn(pid, argv.data()[0], &actions, &attributes, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    return error;
}

// Reads the pipe until every writing end is closed (true) or the deadline passes.
bool readReport(int fd, const QDeadlineTimer& deadline, QByteArray* report)
{
    char buffer[4096];
    for (;;) {
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, int(qMax<qint64>(0, deadline.remainingTime())));
        if (ready == -1 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count == -1 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (count <= 0)
            return true;
        report->append(buffer, int(qMin<ssize_t>(count, MAX_REPORT - report->size())));
    }
}

} // namespace

StartOutcome startDaemon(const QString& program, const QStringList& arguments,
                         const QString& socketPath)
{
    StartOutcome outcome;
    int report[2];
    if (::pipe2(report, O_CLOEXEC) == -1) {
        outcome.exitCode = EXIT_NOT_RUN;
        outcome.failure = QStringLiteral("cannot make a pipe: %1").arg(qt_error_string(errno));
        return outcome;
    }
    // The copy alone gets the writing end; it closes it on exec of anything it runs itself.
    ::fcntl(report[1], F_SETFD, 0);
    qputenv(RUN_VARIABLE, "1");
    qputenv(REPORT_VARIABLE, QByteArray::number(report[1]));
    pid_t pid = 0;
    const int error = spawn(program, arguments, &pid);
    qunsetenv(REPORT_VARIABLE);
    ::close(report[1]);
    if (error != 0) {
        ::close(report[0]);
        outcome.exitCode = EXIT_NOT_RUN;
        outcome.failure = QStringLiteral("cannot run %1: %2").arg(program, qt_error_string(error));
        return outcome;
    }

    const QDeadlineTimer deadline(START_TIMEOUT_MS);
    const bool startOver = readReport(report[0], deadline, &outcome.report);
    ::close(report[0]);
    // A copy on its way out no longer answers; one that serves does at once.
    const auto serves = [&] {
        const int timeout = int(qBound<qint64>(0, deadline.remainingTime(), ANSWER_TIMEOUT_MS));
        return exchangeControlCommand(socketPath, QStringLiteral("alive"), timeout).accepted();
    };
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
                return outcome;
            outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : EXIT_FAILED;
            outcome.failure =
                WIFEXITED(status)
                    ? QStringLiteral("its copy ended with exit code %1").arg(WEXITSTATUS(status))
                    : QStringLiteral("its copy was ended by signal %1").arg(WTERMSIG(status));
            return outcome;
        }
        if (startOver && serves())
            return outcome;
        if (deadline.hasExpired())
            break;
        std::this_thread::sleep_for(OUTCOME_POLL_INTERVAL);
    }
    // Neither serving nor gone: a copy that came up later would run while this start failed.
    ::kill(pid, SIGTERM);
    outcome.exitCode = EXIT_FAILED;
    outcome.failure = QStringLiteral("its copy has not begun to serve within %1 seconds and has "
                                     "been told to stop")
                          .arg(START_TIMEOUT_MS / 1000);
    return outcome;
}

StartReport::~StartReport()
{
    close();
}

void StartReport::open()
{
    const QByteArray value = qgetenv(REPORT_VARIABLE);
    // Nothing the copy runs itself is a daemon copy reporting to this starter.
    qunsetenv(REPORT_VARIABLE);
    bool ok = false;
    const int fd = value.toInt(&ok);
    struct stat info;
    // Only a pipe: a number that did not come from a starter may name any file.
    if (!ok || fd <= STDERR_FILENO || ::fstat(fd, &info) == -1 || !S_ISFIFO(info.st_mode))
        return;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    // A starter that stopped reading must never hold the copy up.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    savedStderr_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    // Started with standard error closed: it must not stay free for the next file or socket.
    if (savedStderr_ == -1)
        savedStderr_ = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previousPipeAction_);
    std::fflush(stderr);
    if (::dup2(fd, STDERR_FILENO) == -1) {
        ::sigaction(SIGPIPE, &previousPipeAction_, nullptr);
        ::close(fd);
        if (savedStderr_ != -1)
            ::close(savedStderr_);
        savedStderr_ = -1;
        return;
    }
    pipe_ = fd;
}

void StartReport::close()
{
    if (pipe_ == -1)
        return;
    std::fflush(stderr);
    struct stat current;
    struct stat pipe;
    if (savedStderr_ != -1 && ::fstat(STDERR_FILENO, &current) == 0 && ::fstat(pipe_, &pipe) == 0 &&
        current.st_dev == pipe.st_dev && current.st_ino == pipe.st_ino)
        ::dup2(savedStderr_, STDERR_FILENO);
    if (savedStderr_ != -1)
        ::close(savedStderr_);
    ::close(pipe_);
    ::sigaction(SIGPIPE, &previousPipeAction_, nullptr);
    pipe_ = -1;
    savedStderr_ = -1;
}

} // namespace qtservice
