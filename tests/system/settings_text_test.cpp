// Settings files written by hand, read by the real daemon and checked from outside: what it serves,
// what its first save and a change leave in the file, and what a restart then serves; files that
// are no settings files (a FIFO, a huge sparse file, UTF-16), which must neither hold the start nor
// be overwritten; and the save's order of syncs, seen with strace.

#include "daemon_rig.h"
#include "folder_entries.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QVariantMap>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using orb::test::DaemonRig;

// Polls for up to 10 s until the settings file holds "adjtimex_tuning=", a key that no text these
// tests write holds, so its presence shows that the daemon has saved the file at least once.
bool waitForFirstSave(const DaemonRig& rig)
{
    return QTest::qWaitFor(
        [&] { return DaemonRig::readFile(rig.settingsPath()).contains("adjtimex_tuning="); },
        10000);
}

// The configuration served, with the values a case expects compared as JSON.
void expectServed(const QVariantMap& expected)
{
    // An answer cut short on a loaded machine is asked again.
    QJsonObject served;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return !(served = DaemonRig::getJson("/api/config")).isEmpty(); }, 10000));
    // Only the keys a case names are compared; any other key served is not checked, so a case
    // states just the values it is about.
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        EXPECT_EQ(served.value(it.key()).toVariant(), it.value())
            << it.key().toStdString() << " in "
            << QJsonDocument(served).toJson(QJsonDocument::Compact).constData();
}

// Each case gets its own rig and daemon. The text is written byte for byte, then the test checks
// what is served, waits for the first save and changes the offset limit. It then checks the file's
// lines and the log's warnings, restarts the daemon, and requires the next first save to write the
// very same bytes.
TEST(SettingsTextTest, HandWrittenFilesReadLineByLineAcrossSaveAndRestart)
{
    struct Case
    {
        const char* name;
        QByteArray text;
        QVariantMap served;
        QList<QByteArray> warnings; // among the log's lines
        QList<QByteArray> saved;    // lines of the file after the first save and a change
        // When set, TMPDIR names a plain file, yet the case's saved lines are still expected, so
        // the save must not need a temporary folder.
        bool no_temporary_folder;
    };
    const Case cases[] = {
        {"a backslash or quote that would carry on into the next line",
         "gps_notes=x\\;y\ngps_port=/nonexistent/orb-gnss\nnote=C:\\dir\\\noffset_limit=5000\n"
         "note=it's 2\" wide\ncorrection_max_step_msecs=100\nnote=\"unclosed\n"
         "servers=192.0.2.2\naaa=x\\;c\ngps_port_baud_rate=9600\n",
         {{"gps serial port", "/nonexistent/orb-gnss"},
          {"correction step ms", 100},
          {"servers", QStringList{"192.0.2.2:123"}},
          {"gps serial port baud rate", 9600}},
         {"at line 1 what is no section, comment or setting it can read; the line is ignored and "
          "kept as it stands: 'gps_notes=x\\\\;y'", // the log escapes the backslash
          "at line 9 what is no section"},
         {"gps_notes=x\\;y", "note=C:\\dir\\", "note=it's 2\" wide", "note=\"unclosed", "aaa=x\\;c",
          "gps_port=/nonexistent/orb-gnss", "correction_max_step_msecs=100"},
         false},
        {"lines ended by CR alone after a comment",
         "# an old editor's\roffset_limit=5000\rservers=192.0.2.2\rgps_port_baud_rate=9600\r",
         {{"servers", QStringList{"192.0.2.2:123"}}, {"gps serial port baud rate", 9600}},
         {},
         {"servers=192.0.2.2:123", "gps_port_baud_rate=9600"},
         false},
        {"text in UTF-8",
         "gps_port=/nonexistent/caf\xC3\xA9\n",
         {{"gps serial port", QString::fromUtf8("/nonexistent/caf\xC3\xA9")}},
         {},
         {"gps_port=\"/nonexistent/caf\\xe9\""},
         false},
        {"a comment with no temporary folder to be written",
         "servers=192.0.2.2 # lab\n",
         {{"servers", QStringList{"192.0.2.2:123"}}},
         {},
         {"servers=192.0.2.2:123"},
         true},
        {"keys as written",
         "gps%5Fport=/nonexistent/x\nservers=192.0.2.2\ngeneral/servers=192.0.2.9\n",
         {{"gps serial port", ""}, {"servers", QStringList{"192.0.2.2:123"}}},
         {"they are ignored: general/servers, gps%5Fport"},
         {"gps%5Fport=/nonexistent/x", "general/servers=192.0.2.9", "servers=192.0.2.2:123"},
         false},
        {"section headers that cannot be read",
         "[General]\noffset_limit=5000\n[R\xe9glages]\noffset_limit=100\n[General]\n"
         "servers=192.0.2.2\n[Other] x\ncorrection_max_step_msecs=200\n",
         {{"offset limit", 5000}, {"servers", QStringList{"192.0.2.2:123"}}},
         {"at line 3 what is no section, comment or setting it can read",
          "at line 7 what is no section, comment or setting it can read; the line is ignored and "
          "kept as it stands: '[Other] x'"},
         {"[R\xe9glages]", "offset_limit=100", "[Other] x", "correction_max_step_msecs=200",
          "correction_max_step_msecs=25"},
         false},
        {"port names that are no single text",
         "gps_port=@Invalid()\ngps_sender_port=/nonexistent/a,b\n",
         {{"gps serial port", ""}, {"gps sender serial port", ""}},
         {"The settings file holds '@Invalid()' for 'gps_port', which is no single port name",
          "for 'gps_sender_port', which is no single port name"},
         {"gps_port=", "gps_sender_port="},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // What the restart must serve: the case's own values plus the offset limit of 7000 that
        // the change set.
        QVariantMap changed = c.served;
        changed.insert("offset limit", 7000);
        {
            DaemonRig rig;
            // A temporary folder that cannot be written, even by root: a plain file stands there.
            if (c.no_temporary_folder) {
                QFile(rig.folder() + "/no-folder").open(QIODevice::WriteOnly);
                rig.setEnvironment("TMPDIR", rig.folder() + "/no-folder");
            }
            QFile file(rig.settingsPath());
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(c.text);
            file.close();
            // Waiting for the first save before the change means the file read afterwards holds
            // both that save and the change. A 200 answer is taken to mean the change is already
            // on disk.
            ASSERT_TRUE(rig.startForeground()) << rig.log().constData();
            expectServed(c.served);
            ASSERT_TRUE(waitForFirstSave(rig));
            EXPECT_EQ(DaemonRig::request("PUT", "/api/config", R"({"offset limit": 7000})").status,
                      200);
            // The file is split into whole lines, so "offset_limit=70000" or a longer line holding
            // the expected text does not count as a match.
            const QByteArray saved = DaemonRig::readFile(rig.settingsPath());
            EXPECT_TRUE(saved.split('\n').contains("offset_limit=7000")) << saved.constData();
            for (const QByteArray& line : c.saved)
                EXPECT_TRUE(saved.split('\n').contains(line)) << line.constData() << "\nnot in:\n"
                                                              << saved.constData();
            const QByteArray log = rig.log();
            // Each warning must appear exactly once; a warning logged again, for instance on each
            // save, fails the case.
            for (const QByteArray& warning : c.warnings)
                EXPECT_EQ(DaemonRig::linesWith(log, warning).size(), 1) << warning.constData();

            struct stat before
            {
            };
            // The inode before the restart lets the wait below tell when the restarted daemon has
            // replaced the file with its own first save.
            ASSERT_EQ(::stat(QFile::encodeName(rig.settingsPath()), &before), 0);
            rig.stopForeground();
            ASSERT_TRUE(rig.startForeground()) << rig.log().constData();
            expectServed(changed);
            // What the daemon wrote reads back the same: its first save writes the same bytes.
            EXPECT_TRUE(QTest::qWaitFor(
                [&] {
                    struct stat now
                    {
                    };
                    // A new inode shows that the file was replaced. A stat that fails while the
                    // name is briefly absent counts as not yet.
                    return ::stat(QFile::encodeName(rig.settingsPath()), &now) == 0 &&
                           now.st_ino != before.st_ino;
                },
                10000));
            // The restarted daemon read the bytes it wrote and wrote them back unchanged, so
            // reading and saving round-trip.
            EXPECT_EQ(DaemonRig::readFile(rig.settingsPath()), saved);
        }
    }
}

// The bytes of the file named by the bytes `name`.
QByteArray fileBytes(const QByteArray& name)
{
    QByteArray bytes;
    // The raw byte name goes to open(2), so a path that is not UTF-8, such as the "t\xff" case, is
    // read as it stands. A file that cannot be opened reads as empty.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return bytes;
    char buffer[65536];
    // Reads 64 KiB at a time until end of file or an error; on an error the bytes read so far are
    // returned.
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, int(got));
    ::close(fd);
    return bytes;
}

// A file just under the size the daemon reads, which its first save would take beyond.
QByteArray fileNearTheSizeLimit()
{
    // A 37-byte head, then 100-byte lines ("x=", 97 x's, newline) while they fit: 10483 lines
    // bring it to 1048337 bytes. The 98 bytes left are 97 y's and a newline.
    QByteArray text = "[General]\noffset_limit=7000\n\n[other]\n";
    const QByteArray line = "x=" + QByteArray(97, 'x') + '\n';
    while (text.size() + line.size() <= 1048435)
        text += line;
    // The result is always exactly 1048435 bytes, leaving 141 bytes under 1048576, fewer than the
    // first save needs.
    return text + QByteArray(1048435 - text.size() - 1, 'y') + '\n';
}

// Where links lead the daemon to its settings file, a save changes that file and nothing else;
// where it may not keep the file as it is (its owner, its group, the size the next start reads),
// the change is answered 500 and not made, and the file stays as it was.
TEST(SettingsTextTest, SaveChangesTheFileTheDaemonReadsOrNothing)
{
    struct Case
    {
        const char* name;
        // Under the rig's "config" folder, which holds "KARVO/ORB.conf": folders as "name/",
        // links as "name=target", and `file` written last with offset_limit=7000.
        QList<QByteArray> layout;
        QByteArray file;
        QByteArray text;
        // The daemon's user and groups, as DaemonRig::runAs takes them; the file's owner, group
        // and mode. Root's, when no user is given.
        uid_t user;
        QString groups;
        uid_t owner;
        gid_t group;
        mode_t mode;
        // The expected answer to the change. The reason is a text that must appear in some log
        // line when the answer is 500.
        int status;
        QByteArray reason;
    };
    const QByteArray plain = "[General]\noffset_limit=7000\n";
    const Case cases[] = {
        {"a relative link through a linked folder",
         {"real/", "real/KARVO/", "real/shared/", "KARVO=real/KARVO",
          "real/KARVO/ORB.conf=../shared/ORB.conf"},
         "real/shared/ORB.conf",
         plain,
         0,
         {},
         0,
         0,
         0644,
         200,
         {}},
        {"a link whose target is not UTF-8",
         {"KARVO/t\xff/", "KARVO/ORB.conf=t\xff/ORB.conf"},
         "KARVO/t\xff/ORB.conf",
         plain,
         0,
         {},
         0,
         0,
         0644,
         200,
         {}},
        {"a chain of two links",
         {"KARVO/etc/", "KARVO/ORB.conf=etc/ORB.conf", "KARVO/etc/ORB.conf=ORB.conf.v2"},
         "KARVO/etc/ORB.conf.v2",
         plain,
         0,
         {},
         0,
         0,
         0644,
         200,
         {}},
        {"a file that its first save would take beyond 1 MiB",
         {},
         "KARVO/ORB.conf",
         fileNearTheSizeLimit(),
         0,
         {},
         0,
         0,
         0644,
         500,
         "(it would be larger than 1048576 bytes, which the next start refuses)"},
        {"a root's file under a daemon that is not root",
         {},
         "KARVO/ORB.conf",
         plain,
         4000,
         {},
         0,
         0,
         0644,
         500,
         "(this process may not write it: Permission denied)"},
        {"a file of a group the daemon is not in",
         {},
         "KARVO/ORB.conf",
         plain,
         4000,
         {},
         4000,
         5000,
         0640,
         500,
         "(its owner and group (4000:5000) cannot be kept: Operation not "
         "permitted)"},
        {"a file of a group the daemon is in",
         {},
         "KARVO/ORB.conf",
         plain,
         4000,
         "5000",
         4000,
         5000,
         0640,
         200,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases of another user come last.
        if (c.user != 0 && !DaemonRig::mayRunAs(c.user))
            GTEST_SKIP() << "the daemon cannot be run as uid " << c.user << " here";
        DaemonRig rig;
        const QByteArray config = QFile::encodeName(rig.folder() + "/config");
        for (const QByteArray& entry : c.layout) {
            const int equals = entry.indexOf('=');
            // An entry without "=" is a folder. An entry with "=" first removes an empty folder of
            // that name, if any, so the link can take its place. A failed rmdir is ignored because
            // most link names do not exist yet.
            if (equals < 0) {
                ASSERT_EQ(::mkdir((config + '/' + entry).constData(), 0755), 0);
            } else {
                ::rmdir((config + '/' + entry.left(equals)).constData());
                ASSERT_EQ(::symlink(entry.mid(equals + 1).constData(),
                                    (config + '/' + entry.left(equals)).constData()),
                          0);
            }
        }
        const QByteArray file = config + '/' + c.file;
        {
            // O_EXCL makes sure that no earlier entry already stands at the file's path. The mode
            // is still subject to the umask, which is why the mode is compared before and after
            // rather than with c.mode.
            const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL, c.mode);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, c.text.constData(), size_t(c.text.size())),
                      ssize_t(c.text.size()));
            // Setting another owner or group needs a test run with the right to chown.
            ASSERT_EQ(::fchown(fd, c.owner, c.group), 0);
            ::close(fd);
        }
        // The daemon's group id is set equal to its user id, and the extra groups come from the
        // case.
        if (c.user != 0)
            rig.runAs(c.user, c.user, c.groups);
        struct stat before
        {
        };
        ASSERT_EQ(::stat(file.constData(), &before), 0);
        // The folder's entries are listed before the start, so the check after the change can see
        // any temporary file left behind or any link replaced.
        const QList<QByteArray> entries = orb::test::folderEntries(config);

        ASSERT_TRUE(rig.startForeground()) << rig.log().constData();
        expectServed({{"offset limit", 7000}});
        // A refused change leaves the 7000 written in the file in force.
        const int expected = c.status == 200 ? 8000 : 7000;
        // Only cases that may save have a first save to wait for; in the 500 cases the first save
        // fails for the same reason as the change.
        if (c.status == 200) {
            EXPECT_TRUE(
                QTest::qWaitFor([&] { return fileBytes(file).contains("servers="); }, 10000));
        }
        const orb::test::HttpAnswer answer =
            DaemonRig::request("PUT", "/api/config", R"({"offset limit": 8000})");
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(QJsonDocument::fromJson(answer.body).object().value("offset limit").toInt(),
                  expected);
        expectServed({{"offset limit", expected}});
        // Nothing made elsewhere, no link replaced; the file itself as it was or changed.
        EXPECT_EQ(orb::test::folderEntries(config), entries);
        struct stat after
        {
        };
        ASSERT_EQ(::stat(file.constData(), &after), 0);
        // Owner, group and mode must survive even a save that replaces the file, so the new file
        // takes them from the old one.
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode, before.st_mode);
        const QByteArray text = fileBytes(file);
        if (c.status == 200) {
            EXPECT_TRUE(text.contains("\noffset_limit=8000\n")) << text.left(2000).constData();
        } else {
            // A refused change must leave the same inode and the same bytes: the file was neither
            // replaced nor written.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(text, c.text);
            const QByteArray log = rig.log();
            EXPECT_FALSE(DaemonRig::linesWith(log, c.reason).isEmpty()) << log.constData();
        }
        // The next start reads the change from the file it was written to; a file left as it was
        // needs no start to show it.
        if (c.status == 200) {
            rig.stopForeground();
            ASSERT_TRUE(rig.startForeground()) << rig.log().constData();
            expectServed({{"offset limit", expected}});
        }
    }
}

TEST(SettingsTextTest, FilesThatAreNoSettingsFilesNeitherHoldTheStartNorAreOverwritten)
{
    struct Case
    {
        const char* name;
        std::function<void(const QString& path)> make;
        QByteArray reason;
    };
    const Case cases[] = {
        {"a FIFO",
         [](const QString& path) { ASSERT_EQ(::mkfifo(QFile::encodeName(path), 0600), 0); },
         "it is not a plain file"},
        {"a link to a FIFO",
         [](const QString& path) {
             // The link target is relative, so it resolves to the FIFO beside the settings file.
             ASSERT_EQ(::mkfifo(QFile::encodeName(path + ".fifo"), 0600), 0);
             ASSERT_TRUE(QFile::link("ORB.conf.fifo", path));
         },
         "it is not a plain file"},
        {"a sparse file of 512 MB",
         [](const QString& path) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             file.write("offset_limit=5000\n");
             // Resizing leaves a sparse 512 MiB file whose only text is the first line; the daemon
             // must refuse it by its size without reading it.
             ASSERT_TRUE(file.resize(512LL * 1024 * 1024));
         },
         "it is larger than 1048576 bytes"},
        {"a file in UTF-16",
         [](const QString& path) {
             const QString text = "[General]\r\noffset_limit=5000\r\n";
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             // After the FF FE mark, the QString's UTF-16 units are written in host byte order.
             // Each ASCII character thus brings a NUL byte, which the daemon names as its reason.
             file.write(QByteArray("\xff\xfe") +
                        QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2));
         },
         "it holds NUL bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DaemonRig rig;
        c.make(rig.settingsPath());
        struct stat before
        {
        };
        // lstat checks the settings name itself, so in the link case it is the link that must stay
        // untouched, not the FIFO.
        ASSERT_EQ(::lstat(QFile::encodeName(rig.settingsPath()), &before), 0);
        ASSERT_TRUE(rig.startForeground()) << rig.log().constData();
        // The file was not taken in, so the daemon serves 120000 as the offset limit.
        EXPECT_EQ(DaemonRig::getJson("/api/config").value("offset limit").toInt(), 120000);
        const QByteArray log = rig.log();
        EXPECT_EQ(DaemonRig::linesWith(log, "Unable to read the settings file " +
                                                rig.settingsPath().toUtf8() + ": " + c.reason)
                      .size(),
                  1)
            << log.constData();
        // The whole file was never taken in: the daemon's peak memory stays far below its size.
        const QByteArray status =
            DaemonRig::readFile(QStringLiteral("/proc/%1/status").arg(rig.foregroundPid()));
        // Reads the peak resident size from a line such as "VmHWM:\t  5120 kB". The text after the
        // colon is trimmed and its first word is taken, giving 5120 kB, which must stay under
        // 262144 kB, half the sparse file's size.
        const int peak = status.indexOf("VmHWM:");
        ASSERT_GE(peak, 0);
        EXPECT_LT(status.mid(peak + 6, status.indexOf('\n', peak) - peak - 6)
                      .trimmed()
                      .split(' ')
                      .value(0)
                      .toLongLong(),
                  256 * 1024)
            << status.constData();
        // A file the daemon could not read is one it may not overwrite, so any change is refused.
        EXPECT_EQ(DaemonRig::request("PUT", "/api/config", R"({"offset limit": 7000})").status,
                  500);
        struct stat after
        {
        };
        ASSERT_EQ(::lstat(QFile::encodeName(rig.settingsPath()), &after), 0);
        // Inode, size and modification time down to the nanosecond all match, so nothing wrote to
        // or replaced the file.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        // SIGTERM ends it.
        const pid_t daemon = rig.foregroundPid();
        rig.stopForeground();
        EXPECT_NE(::kill(daemon, 0), 0);
    }
}

TEST(SettingsTextTest, ChangeIsAnsweredOnlyOnceTheFileAndItsFolderAreSynced)
{
    DaemonRig rig;
    // A crash during a save left its temporary file beside the settings file.
    QFile left(rig.settingsPath() + ".saving");
    // The leftover temporary file holds offset_limit=1, so the check below requires the daemon to
    // be rid of it after its first save.
    ASSERT_TRUE(left.open(QIODevice::WriteOnly));
    left.write("offset_limit=1\n");
    left.close();
    ASSERT_TRUE(rig.startForeground()) << rig.log().constData();
    ASSERT_TRUE(waitForFirstSave(rig));
    EXPECT_FALSE(QFile::exists(rig.settingsPath() + ".saving"));

    // strace on every thread of the daemon, until an answer shows that it is attached.
    const QString trace = rig.folder() + "/strace.out";
    QProcess strace;
    strace.setProcessChannelMode(QProcess::ForwardedChannels);
    // -f follows every thread and -qq hides attach messages. -s 4096 shows enough of each buffer
    // for "offset_limit=7000" and "HTTP/1.1 200" to appear in the trace, and -e limits it to the
    // calls the order check reads.
    strace.start("/usr/bin/strace",
                 {"-f", "-qq", "-s", "4096", "-e",
                  "trace=openat,fsync,fdatasync,rename,renameat,renameat2,write,writev,sendto,"
                  "sendmsg",
                  "-o", trace, "-p", QString::number(rig.foregroundPid())});
    ASSERT_TRUE(strace.waitForStarted());
    // GETs are sent until one of their answers shows up in the trace, proving that strace is
    // attached before the change is sent.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            DaemonRig::get("/api/config");
            return DaemonRig::readFile(trace).contains("HTTP/1.1 200");
        },
        10000));
    ASSERT_EQ(DaemonRig::request("PUT", "/api/config", R"({"offset limit": 7000})").status, 200);
    // True once the trace holds the change's write and a 200 answer after it. strace writes its
    // output on its own schedule, so this is polled.
    const auto answered = [&] {
        const QByteArray calls = DaemonRig::readFile(trace);
        const int change = calls.indexOf("offset_limit=7000");
        return change >= 0 && calls.indexOf("HTTP/1.1 200", change) >= 0;
    };
    EXPECT_TRUE(QTest::qWaitFor(answered, 10000));
    // strace is stopped before the trace is read, so the analysis below sees a file that no longer
    // grows.
    strace.terminate();
    EXPECT_TRUE(strace.waitForFinished(10000));

    // The calls of the change: the new file written and synced once, renamed, the folder synced,
    // and only then the answer. A call another thread interrupts is split in two lines, the
    // second "<... name resumed>" with its result.
    const QList<QByteArray> calls = DaemonRig::readFile(trace).split('\n');
    // Drops the leading thread id, for example "1234 fsync(5) = 0" becomes "fsync(5) = 0".
    const auto callOf = [&](int i) {
        const QByteArray& line = calls.at(i);
        return line.mid(line.indexOf(' ') + 1).trimmed();
    };
    // Takes the result from line i itself, or else from a later "<... resumed>" line of the same
    // thread, skipping lines that are still unfinished. It returns the first word after " = ", for
    // example "7" from "= 7" or "-1" from "= -1 ENOENT". It returns empty bytes if no result is
    // found.
    const auto resultOf = [&](int i) {
        const QByteArray pid = calls.at(i).left(calls.at(i).indexOf(' '));
        for (int j = i; j < calls.size(); ++j) {
            if (j > i && !calls.at(j).startsWith(pid + " <... "))
                continue;
            const int equals = calls.at(j).lastIndexOf(" = ");
            if (equals >= 0 && !calls.at(j).endsWith("<unfinished ...>"))
                return calls.at(j).mid(equals + 3).trimmed().split(' ').value(0);
        }
        return QByteArray();
    };
    // Requiring ")" or " <" right after the descriptor keeps fd 5 from matching fd 51, and still
    // accepts a call split as "fsync(5 <unfinished ...>".
    const auto isCall = [&](int i, const QByteArray& name, const QByteArray& fd) {
        const QByteArray call = callOf(i);
        return call.startsWith(name + "(" + fd + ")") || call.startsWith(name + "(" + fd + " <");
    };
    // The first line holding the new value is the write of the new file.
    int change = -1;
    for (int i = 0; i < calls.size() && change < 0; ++i)
        if (calls.at(i).contains("offset_limit=7000"))
            change = i;
    ASSERT_GE(change, 0) << "no write of the change in the trace";
    QByteArray file_fd;
    // Searching back from that write finds the openat of the temporary file, whose result is the
    // descriptor that the fsync must use. The closing quote keeps longer names from matching.
    for (int i = change; i >= 0 && file_fd.isEmpty(); --i)
        if (callOf(i).startsWith("openat(") && calls.at(i).contains("ORB.conf.saving\""))
            file_fd = resultOf(i);
    ASSERT_FALSE(file_fd.isEmpty());
    QList<QByteArray> order;
    QByteArray folder_fd;
    // Walks forward to the answer, naming each relevant call. An fsync of the file counts as the
    // first step only if nothing came before it. Any later fsync of the file is recorded as
    // another one and so fails the comparison. The folder's descriptor is taken only from an
    // openat made after the rename.
    for (int i = change; i < calls.size() && !order.contains("answer"); ++i) {
        const QByteArray call = callOf(i);
        if (order.isEmpty() && isCall(i, "fsync", file_fd))
            order << "fsync file";
        else if (call.startsWith("rename") && call.contains("ORB.conf.saving"))
            order << "rename";
        else if (order.contains("rename") && call.startsWith("openat(") &&
                 call.contains("O_DIRECTORY") && call.contains("config/KARVO\""))
            folder_fd = resultOf(i);
        else if (!folder_fd.isEmpty() && isCall(i, "fsync", folder_fd))
            order << "fsync folder";
        else if (isCall(i, "fsync", file_fd))
            order << "another fsync of the file";
        else if (call.contains("HTTP/1.1 200"))
            order << "answer";
    }
    // The file must be synced once before the rename and the folder synced after it, and only then
    // may the 200 answer be sent.
    EXPECT_EQ(order, (QList<QByteArray>{"fsync file", "rename", "fsync folder", "answer"}))
        << DaemonRig::readFile(trace).mid(0, 20000).constData();
}

} // namespace
