#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <csignal>

// A start in the background and its daemon copy: the copy gets the writing end of a pipe as its
// standard error until its start is over, so that whatever it says on the way (a refusal above
// all) reaches the starter, which waits until the copy serves or ends and tells how it went.
namespace qtservice {

// Marks the daemon copy.
constexpr char RUN_VARIABLE[] = "QTSERVICE_RUN";
// Names the copy's end of the pipe.
constexpr char REPORT_VARIABLE[] = "QTSERVICE_REPORT";
// How long a start waits for its copy to serve or end.
constexpr int START_TIMEOUT_MS = 30000;
// What a start keeps of the copy's words; the rest is read and dropped, so the copy never waits.
constexpr int MAX_REPORT = 65536;
// A daemon copy stopped by a signal before it began to serve exits with this plus the signal's
// number, as a shell reports a process ended by that signal.
constexpr int EXIT_SIGNAL_BASE = 128;
// The exit code of a start that finds, or loses the race to, another copy of this user.
constexpr int EXIT_NOT_STARTED = -4;

struct StartOutcome
{
    // 0 once this start's own copy serves (the process that answers "alive" on the control socket
    // is that copy), or when it ended with 0 without being stopped (it only passed something on
    // to a copy that runs already). -4 when it could not be run, or when it ended and another copy
    // of this user serves instead, or holds the control socket without answering. Else the copy's
    // exit code, 1 when it was killed, was told to stop before it served or did not serve in time.
    int exitCode = 0;
    // What the copy wrote to its standard error meanwhile.
    QByteArray report;
    // Why the start failed, in words; empty when it did not.
    QString failure;
};

// Runs the program with the arguments in a session of its own, working directory "/", with
// RUN_VARIABLE set, and waits until it serves on the control socket at the path or ends, at most
// START_TIMEOUT_MS. Another copy's answer there never counts for this one: the start waits for its
// own copy to end then. A copy that does neither in time is sent SIGTERM.
StartOutcome startDaemon(const QString& program, const QStringList& arguments,
                         const QString& socketPath);

// The daemon copy's end of the pipe.
class StartReport
{
public:
    StartReport() = default;
    ~StartReport();
    StartReport(const StartReport&) = delete;
    StartReport& operator=(const StartReport&) = delete;

    // Takes the pipe that REPORT_VARIABLE names, if any, and points standard error at it. The
    // starter may be gone meanwhile (its wait ran out, or it was killed): until close(), writing
    // to the pipe then fails instead of ending the copy with SIGPIPE.
    void open();
    // Points standard error back where it was, unless the copy captured it elsewhere meanwhile,
    // and closes the pipe: the starter sees that the start is over.
    void close();

private:
    int pipe_ = -1;
    int savedStderr_ = -1;
    struct sigaction previousPipeAction_ = {};
};

} // namespace qtservice
