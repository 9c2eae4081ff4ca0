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
constexpr int EXIT_NOT_RUN = EXIT_NOT_STARTED;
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

const char* signalName(int signalNumber)
{
    const char* name = ::sigabbrev_np(signalNumber);
    return name ? name : "?";
}

// How the copy ended, in words, and the start's exit code for it.
void describeEnd(int status, bool toldToStop, StartOutcome* outcome)
{
    if (WIFSIGNALED(status)) {
        outcome->exitCode = EXIT_FAILED;
        outcome->failure = QStringLiteral("its copy was ended by signal %1").arg(WTERMSIG(status));
        return;
    }
    const int code = WEXITSTATUS(status);
    if (code == 0 && toldToStop) {
        outcome->exitCode = EXIT_FAILED;
        outcome->failure = QStringLiteral("its copy was told to stop before it served");
        return;
    }
    outcome->exitCode = code;
    const int signalNumber = code - EXIT_SIGNAL_BASE;
    if (signalNumber > 0 && signalNumber < NSIG)
        outcome->failure =
            QStringLiteral("its copy stopped on signal SIG%1 before it began to serve")
                .arg(QLatin1String(signalName(signalNumber)));
    else
        outcome->failure = QStringLiteral("its copy ended with exit code %1").arg(code);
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
    // A copy on its way out no longer answers; one that serves does at once. Whatever answers
    // "true" must be this start's own copy: another copy that won a race for the socket says
    // nothing about this one, which is then on its way out.
    const auto ask = [&] { return askAlive(socketPath, deadline); };
    bool toldToStop = false;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !toldToStop)
                return outcome;
            describeEnd(status, toldToStop, &outcome);
            const ControlReply other = ask();
            const QString process = other.listener > 0
                                        ? QStringLiteral(" (process %1)").arg(other.listener)
                                        : QString();
            if (other.accepted()) {
                outcome.exitCode = EXIT_NOT_STARTED;
                outcome.failure =
                    QStringLiteral("another copy serves%1; ").arg(process) + outcome.failure;
            } else if (other.unanswered()) {
                // Hung or too busy, as a plain start that finds it would say: it holds the socket
                // and the ports all the same.
                outcome.exitCode = EXIT_NOT_STARTED;
                outcome.failure = QStringLiteral("another copy%1 holds the control socket but has "
                                                 "not answered; ")
                                      .arg(process) +
                                  outcome.failure;
            }
            return outcome;
        }
        if (startOver) {
            const ControlReply reply = ask();
            if (reply.listener == pid && reply.accepted())
                return outcome;
            // Its own copy is stopping: told by a signal or "terminate" before the start knew it
            // served.
            if (reply.listener == pid && reply.answer == QLatin1String("false"))
                toldToStop = true;
        }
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
