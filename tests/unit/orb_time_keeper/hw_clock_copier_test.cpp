/*
 * Checks HwClockCopier through its two injected functions, a finder that returns candidate paths
 * for a program name and a runner that returns an exit code. FakeSystem serves both: it answers
 * from its maps, counts every search and records each command line. The first tests drive
 * copySystemTimeToHwClock and copyUnlessBusy against these fakes. They check that the first
 * hwclock that sudo -n runs with exit 0 is kept as command(), that a failed search is not
 * repeated, and that a failing kept command is logged and tried again. The last tests call the
 * static helpers runProcess, findExecutables and searchDirectories on real processes, files and
 * the PATH variable.
 */
#include <orb_time_keeper/hw_clock_copier.h>

#include "message_capture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <future>
#include <map>
#include <thread>

// Readable texts in failure reports.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

using namespace std::chrono_literals;
using orb::HwClockCopier;
using orb::test::MessageCapture;

namespace {

// The path the fake finder reports for sudo; every expected command line starts with it.
const QString SUDO = "/usr/bin/sudo";

// Programs found by name, and a run that answers per hwclock path and records every call.
struct FakeSystem
{
    // Name to candidate paths. A name not present yields an empty list, and one test erases sudo
    // to simulate a system without it.
    std::map<QString, QStringList> programs{{"sudo", {SUDO}}};
    std::map<QString, int> results; // by hwclock path; 1 when absent
    // Each run as one space-joined line of program and arguments, in call order; the tests compare
    // the whole list.
    QStringList runs;
    // Counts every lookup, so a test can show that a second copy made no new search.
    int searches = 0;

    // The lambdas capture this by pointer, so the FakeSystem must outlive the copier, and later
    // edits to programs or results are seen by it.
    HwClockCopier copier()
    {
        return HwClockCopier(
            [this](const QString& name) {
                ++searches;
                auto it = programs.find(name);
                return it == programs.end() ? QStringList() : it->second;
            },
            [this](const QString& program, const QStringList& arguments) {
                runs << (QStringList{program} + arguments).join(' ');
                // Index 1 is the hwclock path: for '/usr/bin/sudo -n /sbin/hwclock -uw' the runner
                // gets program /usr/bin/sudo and arguments -n, /sbin/hwclock, -uw.
                auto it = results.find(arguments.value(1));
                return it == results.end() ? 1 : it->second;
            });
    }
};

TEST(HwClockCopierTest, KeepsTheFirstHwclockThatSudoRunsWithoutAPassword)
{
    MessageCapture log;
    FakeSystem system;
    system.programs["hwclock"] = QStringList{"/sbin/hwclock", "/usr/sbin/hwclock"};
    system.results["/usr/sbin/hwclock"] = 0;
    HwClockCopier copier = system.copier();

    EXPECT_TRUE(copier.copySystemTimeToHwClock());
    EXPECT_EQ(copier.command(), "/usr/bin/sudo -n /usr/sbin/hwclock -uw");
    // Three runs: /sbin/hwclock fails with the default 1, /usr/sbin/hwclock succeeds during the
    // search, and the kept command then runs once more for the copy itself.
    EXPECT_EQ(system.runs, (QStringList{"/usr/bin/sudo -n /sbin/hwclock -uw",
                                        "/usr/bin/sudo -n /usr/sbin/hwclock -uw",
                                        "/usr/bin/sudo -n /usr/sbin/hwclock -uw"}));
    EXPECT_TRUE(log.contains(
        QtDebugMsg, "The '/usr/bin/sudo -n /usr/sbin/hwclock -uw' is successfuly executed."));

    // Later copies only run the kept command.
    system.runs.clear();
    EXPECT_TRUE(copier.copySystemTimeToHwClock());
    EXPECT_EQ(system.runs, QStringList{"/usr/bin/sudo -n /usr/sbin/hwclock -uw"});
}

// Each case leaves the copier with no command; the second call must then fail at once, with no
// search, no run and no log message.
TEST(HwClockCopierTest, FailedSearchIsNotRepeated)
{
    const struct
    {
        const char* what;
        QStringList hwclocks;
        bool sudo;
        const char* message;
    } cases[] = {
        {"no hwclock", {}, true, "Could not get hwclock's path. Cause:"},
        {"none runs",
         {"/sbin/hwclock", "/usr/sbin/hwclock"},
         true,
         "Could not get hwclock with sudo right"},
        {"no sudo", {"/sbin/hwclock"}, false, "Could not get hwclock with sudo right"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MessageCapture log;
        FakeSystem system;
        system.programs["hwclock"] = c.hwclocks;
        if (!c.sudo)
            system.programs.erase("sudo");
        HwClockCopier copier = system.copier();

        EXPECT_FALSE(copier.copySystemTimeToHwClock());
        EXPECT_TRUE(log.contains(QtCriticalMsg, c.message));
        EXPECT_TRUE(copier.command().isEmpty());
        // Counts taken after the first failure, so the second attempt can be shown to add nothing.
        const int searches = system.searches;
        const int runs = system.runs.size();
        log.clear();

        EXPECT_FALSE(copier.copySystemTimeToHwClock());
        EXPECT_EQ(system.searches, searches);
        EXPECT_EQ(system.runs.size(), runs);
        EXPECT_TRUE(log.messages.empty());
    }
}

// The named run failures and plain non-zero exits must all produce a critical log that quotes the
// kept command. A later success runs only that command, so a failure does not drop it.
TEST(HwClockCopierTest, FailingCopyNamesTheCommandAndIsTriedAgainNextTime)
{
    const struct
    {
        int result;
        const char* message;
    } cases[] = {
        {HwClockCopier::RunFailedToStart,
         "could not be created, or its status could not be retrived."},
        {HwClockCopier::RunTimedOut, "did not finish in time and has been stopped."},
        {HwClockCopier::RunCrashed, "could not be executed correctly."},
        {127, "could not be executed correctly."},
        {1, "could not be executed correctly."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        MessageCapture log;
        FakeSystem system;
        system.programs["hwclock"] = QStringList{"/sbin/hwclock"};
        system.results["/sbin/hwclock"] = 0;
        HwClockCopier copier = system.copier();
        ASSERT_TRUE(copier.copySystemTimeToHwClock());

        system.results["/sbin/hwclock"] = c.result;
        EXPECT_FALSE(copier.copySystemTimeToHwClock());
        EXPECT_TRUE(log.contains(QtCriticalMsg, "('/usr/bin/sudo -n /sbin/hwclock -uw')"));
        EXPECT_TRUE(log.contains(QtCriticalMsg, c.message));

        system.results["/sbin/hwclock"] = 0;
        system.runs.clear();
        EXPECT_TRUE(copier.copySystemTimeToHwClock());
        EXPECT_EQ(system.runs, QStringList{"/usr/bin/sudo -n /sbin/hwclock -uw"});
    }
}

// A runner blocked on a promise holds the first copyUnlessBusy inside its run, so the call from
// the test thread arrives while the copier is busy.
TEST(HwClockCopierTest, CopyStartedWhileAnotherRunsIsSkipped)
{
    MessageCapture log;
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    int runs = 0;
    HwClockCopier copier([](const QString& name) { return QStringList{"/bin/" + name}; },
                         [&](const QString&, const QStringList&) {
                             // Only the first run blocks, and it is the search run of the first
                             // copy.
                             if (++runs == 1) {
                                 entered.set_value();
                                 released.wait();
                             }
                             return 0;
                         });

    std::future<bool> first =
        std::async(std::launch::async, [&] { return copier.copyUnlessBusy(); });
    entered.get_future().wait();
    EXPECT_FALSE(copier.copyUnlessBusy());
    EXPECT_TRUE(log.contains(QtWarningMsg, "copySystemTimeToHwClock() skip calling"));
    release.set_value();
    EXPECT_TRUE(first.get());
    // Both runs come from the first copy, one while searching and one for the copy; the skipped
    // call added none.
    EXPECT_EQ(runs, 2);

    // The mark is released once the copy has ended.
    EXPECT_TRUE(copier.copyUnlessBusy());
    // The third copy reuses the kept command, so it adds a single run.
    EXPECT_EQ(runs, 3);
}

TEST(HwClockCopierTest, RunsProgramsWithoutAShellAndStopsThemAfterTheTimeOut)
{
    const struct
    {
        QString program;
        QStringList arguments;
        int result;
    } cases[] = {
        {"/bin/true", {}, 0},
        {"/bin/false", {}, 1},
        {"/nonexistent/hwclock", {"-uw"}, HwClockCopier::RunFailedToStart},
        // Arguments reach the program as they are, shell characters included.
        {"/bin/test", {"a;b", "=", "a;b"}, 0},
        {"/bin/sleep", {"30"}, HwClockCopier::RunTimedOut},
        // A program that ignores the termination request is killed.
        {"/bin/sh", {"-c", "trap '' TERM; exec sleep 30"}, HwClockCopier::RunTimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.program + " " + c.arguments.join(' ')).toStdString());
        // Real processes with a 300 ms limit, so each sleeping case takes about that long before
        // it ends in RunTimedOut.
        EXPECT_EQ(HwClockCopier::runProcess(c.program, c.arguments, 300ms), c.result);
    }
}

// Only a and d are expected. A non-executable file, a directory named hwclock, a link in c to the
// file already found in a, and a relative directory are all left out, and the result follows the
// order of the given list.
TEST(HwClockCopierTest, FindsExecutablesOnceEachInSearchOrder)
{
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const QDir dir(root.path());
    for (const char* sub : {"a", "b", "c", "d"})
        ASSERT_TRUE(dir.mkdir(sub));
    auto program = [&](const QString& path, bool executable) {
        QFile file(dir.filePath(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Owner bits only, so whether a file counts as executable rests on the owner's execute
        // bit.
        file.setPermissions(executable ? QFile::ReadOwner | QFile::ExeOwner : QFile::ReadOwner);
    };
    program("a/hwclock", true);
    program("b/hwclock", false);
    ASSERT_TRUE(QFile::link(dir.filePath("a/hwclock"), dir.filePath("c/hwclock")));
    program("d/hwclock", true);
    ASSERT_TRUE(dir.mkpath("e/hwclock")); // a directory of that name

    const QStringList found = HwClockCopier::findExecutables(
        "hwclock", {dir.filePath("a"), dir.filePath("b"), dir.filePath("c"), dir.filePath("e"),
                    dir.filePath("d"), "relative"});
    EXPECT_EQ(found, (QStringList{dir.filePath("a/hwclock"), dir.filePath("d/hwclock")}));
}

TEST(HwClockCopierTest, SearchesOnlyAbsoluteDirectoriesOfThePathThenTheSystemOnes)
{
    const QByteArray saved = qgetenv("PATH");
    // Relative entries, an empty entry and two absolute ones; only the absolute ones must come
    // first, in PATH order.
    qputenv("PATH", "bin::/opt/tools/bin:./sbin:/usr/bin");
    const QStringList directories = HwClockCopier::searchDirectories();
    // Restored before any assertion, so a failing check cannot leave the altered PATH for later
    // tests.
    qputenv("PATH", saved);

    ASSERT_GE(directories.size(), 3);
    EXPECT_EQ(directories.mid(0, 2), (QStringList{"/opt/tools/bin", "/usr/bin"}));
    EXPECT_TRUE(directories.contains("/sbin"));
    EXPECT_TRUE(directories.contains("/usr/sbin"));
    for (const QString& directory : directories)
        EXPECT_TRUE(QDir::isAbsolutePath(directory)) << directory.toStdString();
}

} // namespace
