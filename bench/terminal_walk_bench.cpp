// The cost of one look at the controlling terminals of every process, on /proc-like trees of
// 2,000, 10,000 and 30,000 processes made in a temporary folder, and on this machine's /proc; and
// what the watch spends on looks a second with no pseudo-terminal named (no look unasked) and with
// one held (a look a second).
//
//   terminal_walk_bench [rounds] [seconds]
//
// One in ten made-up processes has a pseudo-terminal as its controlling terminal, as logins and
// their shells do, with three descriptors on it, which the look reads.

#include <controlling_terminal_watch.h>
#include <controlling_terminals.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

bool makeTree(const QString& root, int processes)
{
    QDir dir(root);
    for (int pid = 1; pid <= processes; ++pid) {
        const QString name = QString::number(pid);
        if (!dir.mkdir(name))
            return false;
        // A login's pts/N (136, N) in one process of ten, none in the others.
        const int tty = pid % 10 == 0 ? (136 << 8) | (pid % 256) : 0;
        QFile stat(dir.filePath(name + "/stat"));
        if (!stat.open(QIODevice::WriteOnly))
            return false;
        stat.write(QByteArray::number(pid) + " (worker " + QByteArray::number(pid) + ") S 1 " +
                   QByteArray::number(pid) + ' ' + QByteArray::number(pid) + ' ' +
                   QByteArray::number(tty) +
                   " -1 4194560 1234 0 0 0 12 34 0 0 20 0 1 0 5678 12345678 901 "
                   "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n");
        if (tty == 0)
            continue;
        if (!dir.mkdir(name + "/fd"))
            return false;
        for (const char* fd : {"0", "1", "2"})
            if (!QFile::link(QStringLiteral("/dev/pts/%1").arg(pid % 256),
                             dir.filePath(name + "/fd/" + fd)))
                return false;
    }
    // What /proc holds beside the processes.
    for (const char* other : {"self", "sys", "tty", "net", "meminfo"})
        dir.mkdir(other);
    return true;
}

// The median time of `rounds` looks, in milliseconds.
// The median time of `rounds` looks, in milliseconds.
double medianLook(const QString& root, int rounds, int* processes)
{
    std::vector<double> times;
    for (int round = 0; round < rounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        const orb::ControllingTerminals found = orb::ControllingTerminals::walk(root);
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
        *processes = found.processes();
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// The looks a second that a watch of `root` begins over `seconds`, with one pseudo-terminal held
// or none named.
double looksPerSecond(const QString& root, bool held, int seconds)
{
    orb::ControllingTerminalWatch watch(root);
    QObject holder;
    int looks = 0;
    QObject::connect(&watch, &orb::ControllingTerminalWatch::lookRequested, [&] { ++looks; });
    if (held)
        watch.watch(&holder);
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < seconds * 1000)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    return looks * 1000.0 / double(timer.elapsed());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 11;
    const int seconds = argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 5;
    std::printf("%-10s %10s %10s %12s %22s %22s\n", "tree", "processes", "look (ms)",
                "per proc (us)", "none named (looks/s, ms/s)", "one held (looks/s, ms/s)");
    for (const int size : {2000, 10000, 30000}) {
        QTemporaryDir dir;
        if (!dir.isValid() || !makeTree(dir.path(), size)) {
            std::fprintf(stderr, "cannot make a tree of %d processes\n", size);
            return 1;
        }
        int processes = 0;
        const double ms = medianLook(dir.path(), rounds, &processes);
        const double idle = looksPerSecond(dir.path(), false, seconds);
        const double held = looksPerSecond(dir.path(), true, seconds);
        std::printf("%-10s %10d %10.2f %12.2f %12.2f %9.2f %12.2f %9.2f\n", "made-up", processes,
                    ms, ms * 1000.0 / std::max(1, processes), idle, idle * ms, held, held * ms);
    }
    int processes = 0;
    const double ms = medianLook(QStringLiteral("/proc"), rounds, &processes);
    std::printf("%-10s %10d %10.2f %12.2f\n", "/proc", processes, ms,
                ms * 1000.0 / std::max(1, processes));
    return 0;
}
