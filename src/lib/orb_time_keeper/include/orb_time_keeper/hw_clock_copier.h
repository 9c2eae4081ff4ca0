#pragma once

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>

namespace orb {

// Copies the system time to the battery-backed hardware clock with "sudo -n <hwclock> -uw". The
// usable hwclock program is found once; no shell is involved at any point.
class HwClockCopier
{
public:
    // Results of a run besides the program's own exit code.
    enum RunFailure {
        RunFailedToStart = -1,
        RunTimedOut = -2,
        RunCrashed = -3,
    };

    // Runs a program (absolute path) with arguments and returns its exit code or a RunFailure.
    using Runner = std::function<int(const QString& program, const QStringList& arguments)>;
    // Absolute paths of the executable files of the given name, in search order.
    using Finder = std::function<QStringList(const QString& name)>;

    static constexpr std::chrono::milliseconds RUN_TIMEOUT{20000};

    HwClockCopier();
    HwClockCopier(Finder finder, Runner runner);

    // One copy; the first one also searches for the command. True when the command ran with exit
    // status 0.
    bool copySystemTimeToHwClock();
    // The same unless another copy is under way, which is then left alone with a warning.
    bool copyUnlessBusy();

    // The kept command ("sudo -n <path> -uw"), empty while none is known.
    QString command() const;

    // PATH's absolute directories followed by the usual system directories.
    static QStringList searchDirectories();
    static QStringList findExecutables(const QString& name, const QStringList& directories);
    // Runs without a shell, input and output on the null device; a program that does not end
    // within the time-out is terminated, then killed.
    static int runProcess(const QString& program, const QStringList& arguments,
                          std::chrono::milliseconds timeout);

    // The copier shared by the tasks of the process.
    static HwClockCopier& instance();

private:
    void searchCommand();

    Finder m_finder;
    Runner m_runner;
    std::atomic<int> m_running{0};
    bool m_initialized = false;
    QString m_program;
    QStringList m_arguments;
};

// Starts one copy in the global thread pool without waiting for it, unless the check below says
// no thread may start now; that copy is then left out (the next comes a minute later) and the
// first one left out of a run of them is logged.
void startHwClockCopy();
// Asked before each copy whether a pool thread may start: Qt ends the process when a thread cannot
// have the descriptors it needs. Without a check every copy starts.
void setHwClockCopyThreadCheck(std::function<bool()> may_start_thread);

} // namespace orb
