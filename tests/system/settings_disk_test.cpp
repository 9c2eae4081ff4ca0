// The settings file of the real daemon, checked from outside on one daemon whose settings folder is
// a small file system of its own: a file written by hand with comments, a byte-order mark, a value
// out of range and a key given twice; the log line that stands for the change lines it left out;
// changes answered while the disk is full; and the debug switch of a second copy.

#include "daemon_rig.h"

#include "raw_http_client.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSettings>

#include <algorithm>
#include <memory>

namespace {

using orb::test::DaemonRig;
using orb::test::HttpAnswer;
using orb::test::RawHttpConnection;

HttpAnswer putFrom(const char* source, const QByteArray& body)
{
    RawHttpConnection connection(orb::test::HTTP_PORT, source);
    if (!connection.send("PUT /api/config HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                         "application/json\r\nContent-Length: " +
                         QByteArray::number(body.size()) + "\r\n\r\n" + body))
        return {};
    return connection.read();
}

QByteArray offsetLimit(int value)
{
    return QStringLiteral(R"({"offset limit": %1})").arg(value).toUtf8();
}

class SettingsDiskTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_rig = std::make_unique<DaemonRig>();
        QFile file(s_rig->settingsPath());
        if (file.open(QIODevice::WriteOnly))
            file.write("\xEF\xBB\xBF"
                       "servers=127.0.0.1:9 # lab server\n"
                       "correction_max_step_msecs=100 # max\n"
                       "offset_limit=1,000\n"
                       "gps_port_baud_rate=9601\n"
                       "gps_port_baud_rate=9600\n");
        file.close();
        s_rig->smallSettingsDisk("64k");
        s_started = s_rig->startForeground();
    }
    static void TearDownTestSuite() { s_rig.reset(); }

    void SetUp() override { ASSERT_TRUE(s_started) << s_rig->log().constData(); }

    static QString settingsPath() { return s_rig->daemonPath(s_rig->settingsPath()); }
    static QByteArray settingsText() { return DaemonRig::readFile(settingsPath()); }

    // Fills the settings folder's file system to its last byte.
    static bool fillDisk()
    {
        QFile fill(s_rig->daemonPath(s_rig->folder() + "/config/KARVO/fill"));
        if (!fill.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return false;
        const QByteArray block(4096, 'x');
        while (fill.write(block) == block.size()) {
        }
        while (fill.write("x", 1) == 1) {
        }
        return true;
    }
    static bool freeDisk()
    {
        return QFile::remove(s_rig->daemonPath(s_rig->folder() + "/config/KARVO/fill"));
    }

    static std::unique_ptr<DaemonRig> s_rig;
    static bool s_started;
};

std::unique_ptr<DaemonRig> SettingsDiskTest::s_rig;
bool SettingsDiskTest::s_started = false;

TEST_F(SettingsDiskTest, ReadsAFileWrittenByHandAndNamesWhatItDoesNotTake)
{
    const QJsonObject config = DaemonRig::getJson("/api/config");
    EXPECT_EQ(config.value("servers").toArray(), QJsonArray{"127.0.0.1:9"});
    EXPECT_EQ(config.value("correction step ms").toInt(), 100);
    EXPECT_EQ(config.value("offset limit").toInt(), 120000);
    EXPECT_EQ(config.value("gps serial port baud rate").toInt(), 9600);

    const QByteArray log = s_rig->log();
    EXPECT_EQ(DaemonRig::linesWith(
                  log, "The settings file holds '1,000' for 'offset_limit', which is not a "
                       "whole number of milliseconds from 0 to 600000; '120000' is used.")
                  .size(),
              1)
        << log.constData();
    EXPECT_EQ(DaemonRig::linesWith(
                  log, "The settings file holds 'gps_port_baud_rate' 2 times (lines 4, 5); "
                       "the last one is used.")
                  .size(),
              1);
    EXPECT_TRUE(DaemonRig::linesWith(log, "Unable to resolve hostname").isEmpty());
    EXPECT_TRUE(DaemonRig::linesWith(log, "does not know").isEmpty());
    // The start-up report: one line for each item.
    EXPECT_EQ(DaemonRig::linesWith(log, "] Configuration: ").size(), 13);
    EXPECT_EQ(DaemonRig::linesWith(
                  log, "Configuration: servers: '127.0.0.1:9' (loaded from config file as "
                       "'servers' )")
                  .size(),
              1);
    EXPECT_FALSE(log.contains("\\n\\t")) << log.constData();
}

TEST_F(SettingsDiskTest, LineForChangesLeftOutOfTheLogNamesTheirOrigins)
{
    // Enough changes from one address to make the log cut the lines of this kind, then some
    // from another, the last a long server list.
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(putFrom("127.0.0.1", offsetLimit(60000 + i)).status, 200);
    for (int i = 0; i < 8; ++i)
        ASSERT_EQ(putFrom("127.0.0.3", offsetLimit(70000 + i)).status, 200);
    QStringList servers;
    for (int i = 0; i < 16; ++i)
        servers << QStringLiteral("\"192.0.2.%1:%2\"").arg(i + 1).arg(10000 + i);
    ASSERT_EQ(putFrom("127.0.0.3", "{\"servers\": [" + servers.join(',').toUtf8() + "]}").status,
              200);

    QList<QByteArray> lines;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            return !(lines = DaemonRig::linesWith(s_rig->log(), "were left out of the log"))
                        .isEmpty();
        },
        20000));
    ASSERT_EQ(lines.size(), 1) << s_rig->log().right(3000).constData();
    EXPECT_TRUE(lines.first().contains("(2 by HTTP API from 127.0.0.1, 9 by HTTP API from "
                                       "127.0.0.3)"))
        << lines.first().constData();
    // The server list in part only.
    EXPECT_TRUE(lines.first().contains("servers")) << lines.first().constData();
    EXPECT_TRUE(lines.first().contains("192.0.2.10:10009")) << lines.first().constData();
    EXPECT_TRUE(lines.first().contains("more characters)")) << lines.first().constData();
    EXPECT_LT(lines.first().size(), 2000);
    ASSERT_EQ(putFrom("127.0.0.1", R"({"servers": ["127.0.0.1:9"]})").status, 200);
}

TEST_F(SettingsDiskTest, ChangeAnswered200IsOnDiskAndOneThatCannotBeWrittenIs500AndNotMade)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const int saved = 10000 + 10 * round;
        ASSERT_EQ(putFrom("127.0.0.1", offsetLimit(saved)).status, 200);
        EXPECT_TRUE(settingsText().contains("offset_limit=" + QByteArray::number(saved) + "\n"));

        // The second change within the second of the first, on a full disk.
        ASSERT_TRUE(fillDisk());
        const HttpAnswer answer = putFrom("127.0.0.1", offsetLimit(saved + 1));
        EXPECT_EQ(answer.status, 500);
        // The reason, as the system gives it.
        EXPECT_FALSE(DaemonRig::linesWith(s_rig->log(),
                                          "(No space left on device); the configuration has "
                                          "not been saved.")
                         .isEmpty())
            << s_rig->log().right(2000).constData();
        // Not made, and the file still whole with the change before.
        EXPECT_EQ(QJsonDocument::fromJson(answer.body).object().value("offset limit").toInt(),
                  saved);
        EXPECT_EQ(DaemonRig::getJson("/api/config").value("offset limit").toInt(), saved);
        const QSettings file(settingsPath(), QSettings::IniFormat);
        EXPECT_EQ(file.value("offset_limit").toInt(), saved);
        EXPECT_EQ(file.allKeys().size(), 10);
        EXPECT_TRUE(freeDisk());
    }
    // With room again, the next request is made and written with what is in force.
    ASSERT_EQ(putFrom("127.0.0.1", R"({"correction step ms": 30})").status, 200);
    EXPECT_TRUE(settingsText().contains("offset_limit=10020\n"));
    EXPECT_TRUE(settingsText().contains("correction_max_step_msecs=30\n"));
}

TEST_F(SettingsDiskTest, DebugSwitchOfASecondCopyIsInTheFileOnceInForceOrTheCopySaysItIsNot)
{
    ASSERT_TRUE(fillDisk());
    const orb::test::ProgramRun full = s_rig->run({"-e", "--debug"});
    EXPECT_EQ(full.exitCode, 1);
    EXPECT_TRUE(full.err.contains("could not save the switch in its settings file and has not "
                                  "switched debug logging"))
        << full.err.constData();
    EXPECT_FALSE(DaemonRig::getJson("/api/config").value("debug logging").toBool());
    EXPECT_TRUE(settingsText().contains("debug_logging=false\n"));
    EXPECT_TRUE(freeDisk());

    const orb::test::ProgramRun room = s_rig->run({"-e", "--debug"});
    EXPECT_EQ(room.exitCode, 0) << room.err.constData();
    EXPECT_TRUE(settingsText().contains("debug_logging=true\n"));
    const orb::test::ProgramRun off = s_rig->run({"-e", "--no-debug"});
    EXPECT_EQ(off.exitCode, 0) << off.err.constData();
    EXPECT_TRUE(settingsText().contains("debug_logging=false\n"));
}

} // namespace
