/*
 * Tests how the service reads its settings at start, reports them, checks requested changes, and
 * writes the settings file back. Every test builds its own ServiceRig, which stores settings or
 * takes hand-written file text, then starts, stops and restarts the service and exposes a fake
 * receiver. Expected configurations are DEFAULT_CONFIG with a case's changes laid over it by
 * withChanges, compared with what getConfig returns. Logged lines are read from a MessageCapture
 * made just before the step under test, and the file is judged by its text, by QSettings and by a
 * ReplacementWitness. Where servers are configured, a test waits for that many upstream clients
 * before it goes on.
 */
#include "service.h"

#include "service_rig/service_rig.h"

#include "message_capture.h"
#include "replacement_witness.h"

#include <orb_core/logger.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <functional>
#include <memory>

#include <sys/resource.h>

using orb::Service;
using orb::StateData;
using orb::test::changeMessages;
using orb::test::MessageCapture;
using orb::test::Pty;
using orb::test::ReplacementWitness;
using orb::test::ServiceRig;

namespace {

// Keys here are the names getConfig uses, not the keys in the settings file; for example
// "correction step ms" is stored as correction_max_step_msecs. The ten entries match the ten keys
// a save writes. An empty port name and an empty server list are the values in force when nothing
// is stored.
const QVariantMap DEFAULT_CONFIG{
    {"correction step ms", 25},        {"offset limit", 120000},
    {"gps serial port", ""},           {"gps serial port baud rate", 115200},
    {"gps sender serial port", ""},    {"gps sender serial port baud rate", 115200},
    {"gps serial port pps pinout", 9}, {"servers", QStringList()},
    {"debug logging", false},          {"adjtimex tuning", true},
};

// Keys that the service reads but never writes back.
const QStringList READ_ONLY_KEYS{"inhibit_origin_timestamp_mismatch_log", "even_without_1pps",
                                 "request_all_data_to_state_ok"};

// The settings file's text, as the next start or an operator would read it.
QByteArray fileText(const ServiceRig& rig)
{
    // A missing or unopenable file yields an empty array, not a failure, so a polling caller such
    // as waitForFirstSave just sees no match yet and tries again.
    QFile file(rig.settingsFile());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Until the file holds keys that no file written by hand in these tests holds together.
bool waitForFirstSave(const ServiceRig& rig)
{
    // Processes events between checks for up to 3000 ms and returns false if time runs out; tests
    // ASSERT on it where later steps compare against the saved text.
    return QTest::qWaitFor(
        [&] {
            const QByteArray text = fileText(rig);
            return text.contains("gps_port_pps_pinout=") && text.contains("adjtimex_tuning=") &&
                   text.contains("gps_sender_port_baud_rate=");
        },
        3000);
}

// Texts of `count` distinct server addresses, each on port 123, in the order of their texts.
QStringList serverTexts(int count)
{
    QStringList texts;
    for (int i = 10; i < 10 + count; ++i)
        texts << QString("127.0.1.%1:124").arg(i);
    return texts;
}

// The map is taken by value so the caller's map stays as it was; a key in changes replaces the
// same key, and a new key is added. withChanges(DEFAULT_CONFIG, {{"offset limit", 5000}}) differs
// from the defaults in that entry alone.
QVariantMap withChanges(QVariantMap map, const QVariantMap& changes)
{
    for (auto it = changes.cbegin(); it != changes.cend(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

// The lines of the start-up report, one message each.
QStringList reportLines(const MessageCapture& capture)
{
    // Only info messages with this prefix count, and the prefix is cut off, so expected lines are
    // written without it; a warning that starts the same way is not a report line.
    const QString prefix = "Configuration: ";
    QStringList lines;
    for (const MessageCapture::Message& message : capture.snapshot())
        if (message.type == QtInfoMsg && message.text.startsWith(prefix))
            lines << message.text.mid(prefix.size());
    return lines;
}

// The settings file's text written by hand.
void writeSettingsText(const ServiceRig& rig, const QByteArray& text)
{
    // A fresh rig's settings folder may not exist yet, so it is made first. The file is truncated,
    // and it is closed when the QFile leaves scope, before the caller starts the service.
    // ASSERT_TRUE in a void helper returns from the helper only, so the test goes on after a
    // failure here.
    QDir().mkpath(QFileInfo(rig.settingsFile()).path());
    QFile file(rig.settingsFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
}

// While it lives, files of this process cannot grow beyond `bytes`: a write beyond fails as on a
// full disk.
class FileSizeLimit
{
public:
    // SIGXFSZ is ignored before the limit is lowered: a write past RLIMIT_FSIZE raises that
    // signal, whose default action ends the process, whereas with it ignored the write fails with
    // EFBIG and the service sees a failed write. Only the soft limit changes, and the hard limit
    // is kept as it was, so the destructor can raise the soft limit back.
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_previous);
        m_signal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // The limit is restored before the handler, so no write between the two steps can meet the
    // small limit while SIGXFSZ has its default action again.
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_previous);
        std::signal(SIGXFSZ, m_signal);
    }
    // Each object restores what it saved, so a copy could undo another's restoration or restore
    // twice; copying is therefore deleted.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    // Soft and hard file-size limits as found on construction, written back by the destructor.
    rlimit m_previous{};
    // The SIGXFSZ disposition that std::signal handed back on construction, put back by the
    // destructor.
    void (*m_signal)(int) = SIG_DFL;
};

// Each case gets its own rig and stored values, so no case sees another's settings. A case's
// expected lines need only be among the report, not make up all of it.
TEST(ServiceConfigTest, StartUpReadAppliesStoredValuesAndReportsEachOfThem)
{
    // Stored values are QVariants by settings key: mostly text, as a file gives them, but some
    // ints or bools, such as gps_sender_port_baud_rate 4800, to show that both read the same.
    struct Case
    {
        const char* name;
        QVariantMap stored; // by settings key
        QStringList arguments;
        QVariantMap config; // what getConfig then holds
        QStringList lines;  // among the report lines
    };
    // Worked examples of the fallbacks: 501 is above the 500 ms step bound, so 25 is used; 600001
    // is above the 600000 offset bound, so 120000 is used; 14400 baud is not accepted; pinout 1 is
    // neither 8 nor 9. The text "fast" for a baud rate is reported as '0' with its raw text beside
    // it. Of four stored servers, two survive, with 123 added where no port was given.
    const Case cases[] = {
        {"nothing stored",
         {},
         {},
         DEFAULT_CONFIG,
         {"debug logging: 'disabled' (default value, config file does not contains "
          "'debug_logging' parameter)",
          "adjtimex tuning: '1'. (default value, config file does not contains 'adjtimex_tuning' "
          "parameter)",
          "correction step ms: '25' ms. (default value, config file does not contains "
          "'correction_max_step_msecs' parameter)",
          "offset limit: '120000' ms. (default value, config file does not contains "
          "'offset_limit' parameter)",
          "gps serial port: <undefined> (config file does not contains 'gps_port' parameter)",
          "gps serial port baud rate: 115200 baud (default value, config file does not contains "
          "'gps_port_baud_rate' parameter)",
          "gps serial port pps pinout: 9 pps pinout (default value, config file does not "
          "contains 'gps_port_pps_pinout' parameter)",
          "gps sender serial port: <undefined> (config file does not contains 'gps_sender_port' "
          "parameter)",
          "gps sender serial port baud rate: 115200 baud (default value, config file does not "
          "contains 'gps_sender_port_baud_rate' parameter)",
          "servers: '' (default value, config file does not contains 'servers' parameter)"}},
        {"values in range",
         {{"correction_max_step_msecs", "0"},
          {"offset_limit", "600000"},
          {"gps_port_baud_rate", "9600"},
          {"gps_port_pps_pinout", "8"},
          {"gps_sender_port_baud_rate", 4800},
          {"adjtimex_tuning", "false"},
          {"debug_logging", "true"}},
         {},
         withChanges(DEFAULT_CONFIG, {{"correction step ms", 0},
                                      {"offset limit", 600000},
                                      {"gps serial port baud rate", 9600},
                                      {"gps serial port pps pinout", 8},
                                      {"gps sender serial port baud rate", 4800},
                                      {"adjtimex tuning", false},
                                      {"debug logging", true}}),
         {"debug logging: '1' (loaded from config file as 'debug_logging' )",
          "adjtimex tuning: '0'. (loaded from config file as 'adjtimex_tuning': 'false')",
          "correction step ms: '0' ms. (loaded from config file as 'correction_max_step_msecs': "
          "'0' ms.)",
          "offset limit: '600000' ms. (loaded from config file as 'offset_limit': '600000' ms.)",
          "gps serial port baud rate: 9600 baud (loaded from config file as 'gps_port_baud_rate' "
          ")",
          "gps serial port pps pinout: 8 pps pinout (loaded from config file as "
          "'gps_port_pps_pinout' )",
          "gps sender serial port baud rate: 4800 baud (loaded from config file as "
          "'gps_sender_port_baud_rate' )"}},
        {"values out of range",
         {{"correction_max_step_msecs", "501"},
          {"offset_limit", "600001"},
          {"gps_port_baud_rate", "14400"},
          {"gps_port_pps_pinout", "1"}},
         {},
         DEFAULT_CONFIG,
         {"correction step ms: '25' ms. (default value, config file contains invalid value '501' "
          "for parameter 'correction_max_step_msecs')",
          "offset limit: '120000' ms. (default value, config file contains invalid value '600001' "
          "for parameter 'offset_limit')",
          "gps serial port baud rate: 115200 baud (default value, config file contains invalid "
          "value '14400' (raw: '14400') for parameter 'gps_port_baud_rate')",
          "gps serial port pps pinout: 9 pps pinout (default value, config file contains invalid "
          "value '1' (raw: '1') for parameter 'gps_port_pps_pinout')"}},
        // A text read as 0 would make the correction step unbounded: it counts as invalid.
        {"values that are no numbers",
         {{"correction_max_step_msecs", "25ms"},
          {"offset_limit", "-1"},
          {"gps_sender_port_baud_rate", "fast"}},
         {},
         DEFAULT_CONFIG,
         {"correction step ms: '25' ms. (default value, config file contains invalid value "
          "'25ms' for parameter 'correction_max_step_msecs')",
          "offset limit: '120000' ms. (default value, config file contains invalid value '-1' for "
          "parameter 'offset_limit')",
          "gps sender serial port baud rate: 115200 baud (default value, config file contains "
          "invalid value '0' (raw: 'fast') for parameter 'gps_sender_port_baud_rate')"}},
        {"servers with blanks and ports",
         {{"servers", QStringList{" 192.0.2.2 ", "192.0.2.3:124", "bad:host:x", "localhost:"}}},
         {},
         withChanges(DEFAULT_CONFIG, {{"servers", QStringList{"192.0.2.2:123", "192.0.2.3:124"}}}),
         {"servers: ' 192.0.2.2 ,192.0.2.3:124,bad:host:x,localhost:' (loaded from config file "
          "as 'servers' )"}},
        {"port names",
         {{"gps_port", "/nonexistent/orb-gnss"}, {"gps_sender_port", "/nonexistent/orb-nmea"}},
         {},
         withChanges(DEFAULT_CONFIG, {{"gps serial port", "/nonexistent/orb-gnss"},
                                      {"gps sender serial port", "/nonexistent/orb-nmea"}}),
         {"gps serial port: '/nonexistent/orb-gnss' (loaded from config file as 'gps_port' )",
          "gps sender serial port: '/nonexistent/orb-nmea' (loaded from config file as "
          "'gps_sender_port' )"}},
        // The entry point has applied the switch already; the file does not override it.
        {"--debug given",
         {{"debug_logging", false}},
         {"--debug"},
         withChanges(DEFAULT_CONFIG, {{"debug logging", true}}),
         {"debug logging: 'enabled' (forced by --debug input argument)"}},
        {"--no-debug given",
         {{"debug_logging", true}},
         {"--no-debug"},
         DEFAULT_CONFIG,
         {"debug logging: 'disabled' (forced by --no-debug input argument)"}},
    };
    for (const Case& c : cases) {
        // Names the case in every failure message from this iteration.
        SCOPED_TRACE(c.name);
        ServiceRig rig;
        // Appended so the service sees the case's switches among its arguments.
        rig.arguments << c.arguments;
        // Does here what the entry point does for --debug; in every other case it clears the
        // global flag, so a flag left by an earlier case cannot leak into the next.
        orb::setDebugLoggingEnabled(c.arguments.contains("--debug"));
        // Stored before start, so the start-up read is the one that sees them.
        rig.store(c.stored);
        // Made before start so the start-up report falls within what it collects; it is destroyed
        // at the end of each iteration.
        MessageCapture capture;
        Service& service = rig.start();
        // The pin-out reaches the 1PPS listener through its queue.
        EXPECT_TRUE(QTest::qWaitFor([&] { return service.getConfig() == c.config; }, 3000))
            << QVariant(service.getConfig()).toString().toStdString();
        // Waits for one upstream client per configured server: two for "servers with blanks and
        // ports" and none for the other cases.
        EXPECT_TRUE(orb::test::waitForUpstreamClients(
            service.getConfig().value("servers").toStringList().size()));
        // Thirteen lines are expected in every case, whatever was stored or passed, because items
        // that are missing or invalid still get a line.
        const QStringList lines = reportLines(capture);
        EXPECT_EQ(lines.size(), 13); // the ten saved keys and the three read-only ones
        // One line for each item, and for the service's version, arguments and addresses.
        for (const QString& line : lines)
            EXPECT_FALSE(line.contains('\n')) << line.toStdString();
        // The start message must be there, and not followed by a newline, so that it too stays one
        // line.
        EXPECT_TRUE(capture.contains(QtInfoMsg, "has successfuly started."));
        EXPECT_FALSE(capture.contains(QtInfoMsg, "has successfuly started.\n"));
        // Only the lines a case names are checked; the others may hold anything as long as the
        // count and the one-line rule hold.
        for (const QString& line : c.lines)
            EXPECT_TRUE(lines.contains(line)) << line.toStdString() << "\nnot among:\n"
                                              << lines.join('\n').toStdString();
    }
}

TEST(ServiceConfigTest, StartUpTakesNoMoreThanSixteenStoredServers)
{
    ServiceRig rig;
    // Twenty addresses, the first of them twice.
    rig.store({{"servers", QStringList{"127.0.1.10:124"} + serverTexts(20)}});
    MessageCapture capture;
    Service& service = rig.start();
    EXPECT_EQ(service.getConfig().value("servers").toStringList(), serverTexts(16));
    EXPECT_TRUE(capture.contains(
        QtWarningMsg, "The settings file lists 20 NTP servers; only the first 16 are used."));
    // The sixteen kept servers each get an upstream client.
    EXPECT_TRUE(orb::test::waitForUpstreamClients(16));
}

// These keys are not part of getConfig, so the fake receiver's accessors are the way to see that
// the stored values reached it.
TEST(ServiceConfigTest, ReadOnlySettingsReachTheReceiver)
{
    ServiceRig rig;
    rig.store({{"even_without_1pps", true}, {"request_all_data_to_state_ok", false}});
    rig.start();
    EXPECT_TRUE(rig.receiver->synchronizationEvenWithoutOnePPS());
    EXPECT_FALSE(rig.receiver->requestAllDataToStateOk());
}

TEST(ServiceConfigTest, FirstSaveWritesAllTenKeysAfterStartAndTheNextStartReadsThem)
{
    ServiceRig rig;
    // One server has no port and the other has a leading blank; the saved list checked below shows
    // both normalized to address:port, with 123 filled in.
    rig.store({{"offset_limit", "5000"}, {"servers", QStringList{"192.0.2.2", " 192.0.2.3:124"}}});
    QElapsedTimer elapsed;
    // Started before rig.start, so the measured time covers start-up as well as the wait for the
    // first save.
    elapsed.start();
    Service& service = rig.start();
    const QVariantMap config = service.getConfig();
    // The check relies on a default QSettings reaching the file the service writes;
    // adjtimex_tuning was not stored, so its presence marks the first save.
    const auto saved = [&] { return QSettings().contains("adjtimex_tuning"); };
    ASSERT_TRUE(QTest::qWaitFor(saved, 3000));
    // At least 100 ms pass between start and the first save, so the save is not done during
    // start-up itself.
    EXPECT_GE(elapsed.elapsed(), 100);

    QSettings settings;
    // Sorted so the comparison does not depend on the order QSettings returns. Exactly ten keys:
    // the read-only ones were not stored, and the save does not add them.
    QStringList keys = settings.allKeys();
    keys.sort();
    EXPECT_EQ(keys, (QStringList{"adjtimex_tuning", "correction_max_step_msecs", "debug_logging",
                                 "gps_port", "gps_port_baud_rate", "gps_port_pps_pinout",
                                 "gps_sender_port", "gps_sender_port_baud_rate", "offset_limit",
                                 "servers"}));
    EXPECT_EQ(settings.value("offset_limit").toInt(), 5000);
    EXPECT_EQ(settings.value("servers").toStringList(),
              (QStringList{"192.0.2.2:123", "192.0.2.3:124"}));

    EXPECT_TRUE(orb::test::waitForUpstreamClients(2));
    // Stopped only after both clients are up; the capture is made after the stop, so it holds the
    // second start's report alone.
    rig.stop();
    MessageCapture capture;
    // The restart must read back exactly what the first start had in force.
    EXPECT_EQ(rig.start().getConfig(), config);
    EXPECT_TRUE(orb::test::waitForUpstreamClients(2));
    const QStringList lines = reportLines(capture);
    ASSERT_EQ(lines.size(), 13);
    for (const QString& line : lines) {
        // section(':', 0, 0) takes the text before the first colon, e.g. "even_without_1pps" for
        // its report line. Only those three keys, which no save writes, may still come from their
        // defaults on the second start.
        const bool read_only = READ_ONLY_KEYS.contains(line.section(':', 0, 0));
        EXPECT_TRUE(read_only || !line.contains("default value")) << line.toStdString();
    }
}

TEST(ServiceConfigTest, SettingsFileThatCannotBeWrittenIsReported)
{
    ServiceRig rig;
    // The settings folder would have to be made under a plain file.
    QFile blocker(rig.settings_dir.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // With the config home pointing at a plain file, no folder below it can be made, so the first
    // save fails.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(blocker.fileName()));
    MessageCapture capture;
    Service& service = rig.start();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return capture.contains(QtCriticalMsg, "Unable to write the settings file"); },
        3000));
    // A change is not made: the next start would not have it.
    bool saved = true;
    // setConfig still returns true, since the request itself is valid; saved reports the failed
    // write, and the value stays at 120000.
    EXPECT_TRUE(service.setConfig({{"offset limit", 5000}}, QString(), &saved));
    EXPECT_FALSE(saved);
    EXPECT_EQ(service.getConfig().value("offset limit").toInt(), 120000);

    // Once the folder can be made, it is.
    ASSERT_TRUE(blocker.remove());
    EXPECT_TRUE(service.setConfig({{"offset limit", 5000}}, QString(), &saved));
    EXPECT_TRUE(saved);
    // Reads the file by its path below the old blocker name, in INI format, to show where the
    // change landed.
    EXPECT_EQ(QSettings(blocker.fileName() + "/KARVO/ORB.conf", QSettings::IniFormat)
                  .value("offset_limit")
                  .toInt(),
              5000);
}

TEST(ServiceConfigTest, ChangeThatCannotBeSavedIsNotMadeAndLeavesTheFileAsItWas)
{
    ServiceRig rig;
    // Pseudo-terminals give real paths a port can be opened on; only gnss is stored, and sender is
    // given later as a change.
    Pty gnss;
    Pty sender;
    rig.store({{"gps_port", gnss.path()}});
    Service& service = rig.start();
    // Waits for the first save so that the text kept as before is the service's own written form,
    // not the stored one.
    ASSERT_TRUE(waitForFirstSave(rig));
    const QByteArray before = fileText(rig);
    const QVariantMap config = service.getConfig();
    // Several changes within a second, each on a full disk, one of every kind.
    const QVariantMap requests[] = {
        {{"offset limit", 5001}},
        {{"correction step ms", 30}, {"adjtimex tuning", false}},
        {{"servers", QStringList{"127.0.0.1:124"}}},
        {{"gps serial port", ""}, {"gps serial port baud rate", 9600}},
        {{"gps sender serial port", sender.path()}},
        {{"debug logging", true}},
    };
    for (const QVariantMap& request : requests) {
        SCOPED_TRACE(request.firstKey().toStdString());
        MessageCapture capture;
        bool saved = true;
        {
            // Sixteen bytes is far less than a full settings file, so every rewrite fails; the
            // limit ends with the block, right after the call, so only the service's write falls
            // under it.
            const FileSizeLimit full_disk(16);
            // The origin text given here is quoted in the warning checked below.
            EXPECT_TRUE(service.setConfig(request, "HTTP API from 192.0.2.1", &saved));
        }
        EXPECT_FALSE(saved);
        EXPECT_TRUE(capture.contains(QtCriticalMsg, "Unable to write the settings file"));
        EXPECT_TRUE(capture.contains(QtWarningMsg, "have not been changed (HTTP API from "
                                                   "192.0.2.1), as the settings file could not "
                                                   "be written"));
        EXPECT_FALSE(capture.contains(QtInfoMsg, "have been changed"));
        // Neither the configuration in force nor the file's text may differ from what they were
        // before the failed change.
        EXPECT_EQ(service.getConfig(), config);
        EXPECT_EQ(fileText(rig), before);
        // Nothing of the failed write is left beside it.
        EXPECT_EQ(QDir(QFileInfo(rig.settingsFile()).path()).entryList(QDir::Files),
                  QStringList{"ORB.conf"});
    }

    // With room again, a change is saved and made; the same one again writes nothing.
    for (int round = 0; round < 2; ++round) {
        // Starts false so the second round shows that saved is set true even when the same value
        // needs no new write.
        bool saved = false;
        EXPECT_TRUE(service.setConfig({{"offset limit", 5003}}, QString(), &saved));
        EXPECT_TRUE(saved);
        EXPECT_EQ(service.getConfig(), withChanges(config, {{"offset limit", 5003}}));
        EXPECT_TRUE(fileText(rig).contains("offset_limit=5003\n"));
    }
    // Values as the service shows them are what the file gets, and what a start reads.
    bool saved = false;
    EXPECT_TRUE(service.setConfig({{"gps sender serial port", "/dev/./" + sender.path().mid(5)},
                                   {"servers", QStringList{"192.0.2.2"}}},
                                  QString(), &saved));
    EXPECT_TRUE(saved);
    const QVariantMap in_force = service.getConfig();
    EXPECT_EQ(in_force.value("gps sender serial port").toString(), sender.path().mid(5));
    EXPECT_EQ(in_force.value("servers").toStringList(), QStringList{"192.0.2.2:123"});
    // Made after the change was saved, so it sees only what saveConfig does next.
    const ReplacementWitness witness(rig.settingsFile());
    EXPECT_TRUE(service.saveConfig());
    // Nothing changed since the last write, so the explicit save returns true without replacing
    // the file.
    EXPECT_FALSE(witness.replaced());
    EXPECT_TRUE(orb::test::waitForUpstreamClients(1));
    rig.stop();
    // The normalized names and list that were written are read back unchanged by a fresh start.
    EXPECT_EQ(rig.start().getConfig(), in_force);
    EXPECT_TRUE(orb::test::waitForUpstreamClients(1));
}

TEST(ServiceConfigTest, SettingsFileThatCannotBeReadIsNeverOverwritten)
{
    struct Case
    {
        const char* name;
        std::function<void(const QString& path)> make;
        const char* reason;
    };
    const Case cases[] = {
        {"a directory in its place", [](const QString& path) { QDir().mkpath(path); },
         "it is not a plain file"},
        {"a file over 1 MiB",
         [](const QString& path) {
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             // 18 bytes of setting plus 1048576 bytes of filler make 1048594 bytes, just over the
             // 1 MiB limit named in the reason.
             file.write("offset_limit=5000\n" + QByteArray(1024 * 1024, '#'));
         },
         "it is larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRig rig;
        QDir().mkpath(QFileInfo(rig.settingsFile()).path());
        c.make(rig.settingsFile());
        const QFileInfo before(rig.settingsFile());
        MessageCapture capture;
        Service& service = rig.start();
        // The critical message names both the path and the reason, e.g. "...: it is not a plain
        // file.".
        EXPECT_TRUE(capture.contains(QtCriticalMsg, QString("Unable to read the settings file %1: "
                                                            "%2.")
                                                        .arg(rig.settingsFile(), c.reason)));
        // Nothing from the oversized file is used, not even its offset_limit=5000 at the top.
        EXPECT_EQ(service.getConfig(), DEFAULT_CONFIG);
        // Neither the first save nor a change writes over it.
        EXPECT_TRUE(QTest::qWaitFor(
            [&] { return capture.contains(QtCriticalMsg, "it could not be read at start"); },
            3000));
        bool saved = true;
        // The change is valid, so setConfig returns true, yet it is neither saved nor made, since
        // the file may not be written.
        EXPECT_TRUE(service.setConfig({{"offset limit", 5000}}, QString(), &saved));
        EXPECT_FALSE(saved);
        EXPECT_EQ(service.getConfig(), DEFAULT_CONFIG);
        const QFileInfo after(rig.settingsFile());
        // The kind, size and modification time must match, showing that nothing wrote to the path.
        EXPECT_EQ(after.isDir(), before.isDir());
        EXPECT_EQ(after.size(), before.size());
        EXPECT_EQ(after.lastModified(), before.lastModified());
    }
}

TEST(ServiceConfigTest, SettingsFileReadsAsPeopleWriteIt)
{
    struct Case
    {
        const char* name;
        QByteArray text;    // of the settings file, written by hand
        QVariantMap config; // what getConfig then holds, beyond the defaults
        QStringList warnings;
        QStringList lines;       // among the report lines
        QList<QByteArray> saved; // lines of the file once the service has written it
    };
    const Case cases[] = {
        {"servers separated by blanks, commas or both",
         "servers=192.0.2.2 192.0.2.3:124,192.0.2.4 , 192.0.2.5\n",
         {{"servers",
           QStringList{"192.0.2.2:123", "192.0.2.3:124", "192.0.2.4:123", "192.0.2.5:123"}}},
         {},
         {"servers: '192.0.2.2 192.0.2.3:124,192.0.2.4,192.0.2.5' (loaded from config file as "
          "'servers' )"},
         {"servers=192.0.2.2:123, 192.0.2.3:124, 192.0.2.4:123, 192.0.2.5:123"}},
        {"servers of which some are no addresses",
         "servers=192.0.2.2 bad:host:x, localhost: 192.0.2.3\n",
         {{"servers", QStringList{"192.0.2.2:123", "192.0.2.3:123"}}},
         {"The settings file lists servers that are no addresses; they are ignored: "
          "'bad:host:x', 'localhost:'"},
         {},
         {"servers=192.0.2.2:123, 192.0.2.3:123"}},
        {"servers of which some are this host's own NTP service",
         "servers=127.0.0.1:53822 192.0.2.2 127.0.0.9\n",
         {{"servers", QStringList{"192.0.2.2:123"}}},
         {"The settings file lists this host's own NTP service as a server; it is not followed: "
          "127.0.0.1:53822, 127.0.0.9:123"},
         {},
         {"servers=192.0.2.2:123"}},
        // What older versions wrote for no servers still reads as none; it is written empty.
        {"no servers as older versions wrote it", "servers=@Invalid()\n", {}, {}, {}, {"servers="}},
        {"no servers", "servers=\n", {}, {}, {}, {"servers="}},
        {"flags in every form",
         "debug_logging=Off\nadjtimex_tuning=no\neven_without_1pps=YES\n"
         "inhibit_origin_timestamp_mismatch_log=on\nrequest_all_data_to_state_ok=0\n",
         {{"adjtimex tuning", false}},
         {},
         {"debug logging: '0' (loaded from config file as 'debug_logging' )",
          "adjtimex tuning: '0'. (loaded from config file as 'adjtimex_tuning': 'no')",
          "even_without_1pps: '1'. (loaded from config file as 'even_without_1pps': 'YES')",
          "inhibit_origin_timestamp_mismatch_log: '1'. (loaded from config file as "
          "'inhibit_origin_timestamp_mismatch_log': 'on')",
          "request_all_data_to_state_ok: '0'. (loaded from config file as "
          "'request_all_data_to_state_ok': '0')"},
         {"debug_logging=false", "adjtimex_tuning=false"}},
        {"flags that are none",
         "debug_logging=maybe\nadjtimex_tuning=2\neven_without_1pps=\n",
         {},
         {"The settings file holds 'maybe' for 'debug_logging', which is not true/false, yes/no, "
          "on/off or 1/0; '0' is used.",
          "The settings file holds '2' for 'adjtimex_tuning', which is not true/false, yes/no, "
          "on/off or 1/0; '1' is used.",
          "The settings file holds '' for 'even_without_1pps', which is not true/false, yes/no, "
          "on/off or 1/0; '0' is used."},
         {"debug logging: 'disabled' (default value, config file contains invalid value 'maybe' "
          "for parameter 'debug_logging')",
          "adjtimex tuning: '1'. (default value, config file contains invalid value '2' for "
          "parameter 'adjtimex_tuning')",
          "even_without_1pps: '0'. (default value, config file contains invalid value '' for "
          "parameter 'even_without_1pps')"},
         {"debug_logging=false", "adjtimex_tuning=true"}},
        {"a misspelt key",
         "gps_prot=/nonexistent/orb-gnss\n",
         {},
         {"holds keys that the service does not know; they are ignored: gps_prot"},
         {"gps serial port: <undefined> (config file does not contains 'gps_port' parameter)"},
         {}},
        {"comments after '#' and ';' on every key",
         "# written by hand\n"
         "[General]\n"
         "servers=192.0.2.2 # lab server\n"
         "correction_max_step_msecs=100 # max\n"
         "offset_limit=5000\t# five seconds\n"
         "gps_port_baud_rate=9600 ; the receiver's\n"
         "even_without_1pps=YES # on the bench\n"
         "  # indented\n",
         {{"servers", QStringList{"192.0.2.2:123"}},
          {"correction step ms", 100},
          {"offset limit", 5000},
          {"gps serial port baud rate", 9600}},
         {},
         {"servers: '192.0.2.2' (loaded from config file as 'servers' )",
          "correction step ms: '100' ms. (loaded from config file as 'correction_max_step_msecs': "
          "'100' ms.)"},
         {"servers=192.0.2.2:123", "even_without_1pps=YES # on the bench"}},
        {"'#' inside a word or quotes",
         "gps_port=/nonexistent/orb#1\ngps_sender_port=\"/nonexistent/orb #2\"\n",
         {{"gps serial port", "/nonexistent/orb#1"},
          {"gps sender serial port", "/nonexistent/orb #2"}},
         {},
         {},
         {"gps_port=\"/nonexistent/orb#1\"", "gps_sender_port=\"/nonexistent/orb #2\""}},
        {"a byte-order mark without a section",
         "\xEF\xBB\xBFoffset_limit=5000\r\ncorrection_max_step_msecs=50\r\n",
         {{"offset limit", 5000}, {"correction step ms", 50}},
         {},
         {},
         {"offset_limit=5000"}},
        {"a key given twice",
         "offset_limit=5000\nservers=192.0.2.2\noffset_limit=6000\n",
         {{"offset limit", 6000}, {"servers", QStringList{"192.0.2.2:123"}}},
         {"The settings file holds 'offset_limit' 2 times (lines 1, 3); the last one is used."},
         {},
         {"offset_limit=6000"}},
        {"values not taken as written",
         "correction_max_step_msecs=501\noffset_limit=1,000\ngps_port_baud_rate=9601\n"
         "gps_port_pps_pinout=7\n",
         {},
         {"The settings file holds '501' for 'correction_max_step_msecs', which is not a whole "
          "number of milliseconds from 0 to 500; '25' is used.",
          "The settings file holds '1,000' for 'offset_limit', which is not a whole number of "
          "milliseconds from 0 to 600000; '120000' is used.",
          "The settings file holds '9601' for 'gps_port_baud_rate', which is not a standard baud "
          "rate; '115200' is used.",
          "The settings file holds '7' for 'gps_port_pps_pinout', which is neither 8 nor 9; '9' "
          "is used."},
         {},
         {"offset_limit=120000", "gps_port_pps_pinout=9"}},
        // Each line stands alone: no backslash or quote reaches into the next.
        {"lines a backslash or quote would carry on",
         "gps_notes=x\\;y\ngps_port=/nonexistent/orb-gnss\nnote=C:\\dir\\\noffset_limit=5000\n"
         "note=it's 2\" wide\ncorrection_max_step_msecs=100\nnote=\"unclosed\n"
         "gps_port_baud_rate=9600\naaa=x\\;c\n",
         {{"gps serial port", "/nonexistent/orb-gnss"},
          {"offset limit", 5000},
          {"correction step ms", 100},
          {"gps serial port baud rate", 9600}},
         {"at line 1 what is no section, comment or setting it can read; the line is ignored and "
          "kept as it stands: 'gps_notes=x\\;y'",
          "at line 3 what is no section", "at line 5 what is no section",
          "at line 7 what is no section", "at line 9 what is no section"},
         {},
         {"gps_notes=x\\;y", "note=C:\\dir\\", "note=it's 2\" wide", "note=\"unclosed", "aaa=x\\;c",
          "gps_port=/nonexistent/orb-gnss", "offset_limit=5000"}},
        {"lines ended by CR alone, a comment among them",
         "# by an old editor\roffset_limit=5000\rservers=192.0.2.2\rgps_port_baud_rate=9600\r",
         {{"offset limit", 5000},
          {"servers", QStringList{"192.0.2.2:123"}},
          {"gps serial port baud rate", 9600}},
         {},
         {},
         {"offset_limit=5000", "servers=192.0.2.2:123"}},
        {"text in UTF-8, and a line that is not",
         "gps_port=/nonexistent/caf\xC3\xA9\ngps_sender_port=/nonexistent/caf\xE9\n",
         {{"gps serial port", "/nonexistent/caf\u00e9"}},
         {"at line 2 what is no section"},
         {"gps serial port: '/nonexistent/caf\u00e9' (loaded from config file as 'gps_port' )"},
         {"gps_port=\"/nonexistent/caf\\xe9\"", "gps_sender_port=/nonexistent/caf\xE9"}},
        {"keys as written: no percent decoding, no other group",
         "gps%5Fport=/nonexistent/x\nservers=192.0.2.2\ngeneral/servers=192.0.2.9\n"
         "[general]\nservers=192.0.2.8\n",
         {{"servers", QStringList{"192.0.2.2:123"}}},
         {"they are ignored: general/servers, gps%5Fport, general/servers"},
         {},
         {"gps%5Fport=/nonexistent/x", "general/servers=192.0.2.9", "[general]",
          "servers=192.0.2.8", "servers=192.0.2.2:123"}},
        {"a key on 20,000 lines",
         QByteArray("offset_limit=5000\n").repeated(20000),
         {{"offset limit", 5000}},
         {"The settings file holds 'offset_limit' 20000 times (lines 1, 2, 3, 4, 5, ...); the "
          "last one is used."},
         {},
         {"offset_limit=5000"}},
        {"port names that are no single text",
         "gps_port=@Invalid()\ngps_sender_port=/nonexistent/a,b\n",
         {},
         {"The settings file holds '@Invalid()' for 'gps_port', which is no single port name; "
          "'' is used.",
          "The settings file holds '/nonexistent/a,b' for 'gps_sender_port', which is no single "
          "port name; '' is used."},
         {},
         {"gps_port=", "gps_sender_port="}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceRig rig;
        // Turned off by the file, or by its default when the file holds no flag.
        orb::setDebugLoggingEnabled(true);
        // Written as raw bytes, so byte-order marks, CR-only line ends and bytes that are not
        // UTF-8 reach the service as they stand.
        writeSettingsText(rig, c.text);
        // Reading the file must not need a temporary folder: here none can be written, even by
        // root, as a plain file stands where it should be.
        const QByteArray temporary_folder = qgetenv("TMPDIR");
        const QString no_folder = rig.settings_dir.filePath("no-folder");
        // Opening for writing creates an empty plain file where TMPDIR will point.
        QFile(no_folder).open(QIODevice::WriteOnly);
        qputenv("TMPDIR", QFile::encodeName(no_folder));
        MessageCapture capture;
        Service& service = rig.start();
        // Restored right after start, so only the start-up read runs without a temporary folder;
        // the first save, awaited below, runs with TMPDIR as it was.
        qputenv("TMPDIR", temporary_folder);
        EXPECT_EQ(service.getConfig(), withChanges(DEFAULT_CONFIG, c.config));
        // Only cases whose text holds "=YES" turn even_without_1pps on, for example "flags in
        // every form"; every other case expects it off.
        EXPECT_EQ(rig.receiver->synchronizationEvenWithoutOnePPS(), c.text.contains("=YES"));
        QStringList warnings;
        // Warnings are kept in the order they were logged and compared one by one with the case's,
        // so the order of warnings is part of what is tested.
        for (const MessageCapture::Message& message : capture.snapshot())
            if (message.type == QtWarningMsg && message.text.startsWith("The settings file"))
                warnings << message.text;
        EXPECT_EQ(warnings.size(), c.warnings.size()) << warnings.join('\n').toStdString();
        for (int i = 0; i < warnings.size() && i < c.warnings.size(); ++i) {
            EXPECT_TRUE(warnings.at(i).contains(c.warnings.at(i))) << warnings.at(i).toStdString();
            if (warnings.at(i).contains(" times (lines ")) {
                // A duplicate-key warning stays within 256 bytes of UTF-8, however many lines
                // repeat the key; with 20000 lines a full list would be far longer.
                EXPECT_LE(warnings.at(i).toUtf8().size(), 256);
            }
        }
        const QStringList lines = reportLines(capture);
        EXPECT_EQ(lines.size(), 13);
        for (const QString& line : c.lines)
            EXPECT_TRUE(lines.contains(line)) << line.toStdString() << "\nnot among:\n"
                                              << lines.join('\n').toStdString();

        EXPECT_TRUE(waitForFirstSave(rig));
        const QByteArray saved = fileText(rig);
        // No case may leave "@Invalid()" in the saved file, including the case whose stored text
        // held it.
        EXPECT_FALSE(saved.contains("@Invalid()")) << saved.constData();
        // Split at '\n', so each expected saved line must be a whole line of the file, not just a
        // piece of one.
        const QList<QByteArray> saved_lines = saved.split('\n');
        for (const QByteArray& line : c.saved)
            EXPECT_TRUE(saved_lines.contains(line)) << line.constData() << "\nnot in:\n"
                                                    << saved.constData();
        // Waits for the clients before stopping, as for the first start.
        EXPECT_TRUE(orb::test::waitForUpstreamClients(
            service.getConfig().value("servers").toStringList().size()));
        // What the service wrote reads back the same.
        rig.stop();
        // The file the service wrote, read by a fresh start, must give the same configuration as
        // the hand-written one did.
        EXPECT_EQ(rig.start().getConfig(), withChanges(DEFAULT_CONFIG, c.config));
        EXPECT_TRUE(orb::test::waitForUpstreamClients(
            rig.service->getConfig().value("servers").toStringList().size()));
    }
}

TEST(ServiceConfigTest, SettingsFileIsWrittenOnlyWhenWhatItHoldsChangesAndBeforeTheSaveReturns)
{
    ServiceRig rig;
    Service& service = rig.start();
    ASSERT_TRUE(waitForFirstSave(rig));
    // Made after the first save, so replacement counts only what the steps below do.
    const ReplacementWitness witness(rig.settingsFile());
    ASSERT_TRUE(witness.isValid());

    // The configuration as it stands, and a change that is refused, leave the file alone.
    EXPECT_TRUE(service.setConfig(service.getConfig()));
    EXPECT_TRUE(service.saveConfig());
    // 600 is above the 500 ms bound, so the request is refused and nothing is saved.
    EXPECT_FALSE(service.setConfig({{"correction step ms", 600}}));
    EXPECT_TRUE(service.saveConfig());
    EXPECT_FALSE(witness.replaced());

    // The rig's steady clock stands still: every change of the burst comes within the same
    // second, and each is in the file when its save returns.
    for (int limit = 1001; limit <= 1020; ++limit) {
        EXPECT_TRUE(service.setConfig({{"offset limit", limit}}));
        EXPECT_TRUE(service.saveConfig());
        EXPECT_TRUE(fileText(rig).contains(QString("offset_limit=%1\n").arg(limit).toUtf8()));
    }
    // The burst did replace the file, so the witness can see a replacement when one happens.
    EXPECT_TRUE(witness.replaced());
}

TEST(ServiceConfigTest, ChangeLinesNameWhoAskedForTheChange)
{
    struct Case
    {
        QVariantMap request;
        QString origin;
        QString message;
    };
    // Cases run in order on one service: the refused 600001 leaves the offset at 5000, so the
    // third case reports 5000->6000. A change together with a refusal is logged once, as a warning
    // holding both parts.
    const Case cases[] = {
        {{{"offset limit", 5000}},
         "HTTP API from 192.0.2.1",
         "info: The following configration's parameters have been changed (HTTP API from "
         "192.0.2.1):\n\toffset limit 120000->5000 ms."},
        {{{"offset limit", 600001}},
         "control panel from 192.0.2.2",
         "warning: The following parameters of the new configuration are invalid (control panel "
         "from 192.0.2.2):\n\toffset limit '600001' ms.."},
        {{{"offset limit", 6000}, {"correction step ms", 501}},
         "HTTP API from 192.0.2.3",
         "warning: The following configration's parameters have been changed (HTTP API from "
         "192.0.2.3):\n\toffset limit 5000->6000 ms..\nThe following parameters of the new "
         "configuration are invalid:\n\tcorrection step ms '501' ms.."},
    };
    ServiceRig rig;
    Service& service = rig.start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin.toStdString());
        MessageCapture capture;
        // The return value is not checked here; only the logged line and the origin named in it
        // are.
        service.setConfig(c.request, c.origin);
        EXPECT_EQ(changeMessages(capture), QStringList{c.message});
    }
}

TEST(ServiceConfigTest, ChangeLineQuotesAServerListOnlyInPart)
{
    // Sixteen names of 60 characters: a list of some 1000.
    QStringList servers;
    // arg(i, 2, 10, '0') pads to two digits, so names run h00 to h15, each followed by 48 letters
    // and ".example:123".
    for (int i = 0; i < 16; ++i)
        servers << QString("h%1-%2.example:123").arg(i, 2, 10, QChar('0')).arg(QString(48, 'a'));
    ServiceRig rig;
    Service& service = rig.start();
    MessageCapture capture;
    EXPECT_TRUE(service.setConfig({{"servers", servers}}, "HTTP API from 192.0.2.1"));
    const QStringList messages = changeMessages(capture);
    ASSERT_EQ(messages.size(), 1);
    // The excerpt begins at the list's start, with the first server in full.
    EXPECT_TRUE(messages.first().contains("servers ''->'" + servers.first()));
    // The cut excerpt ends by counting the characters it leaves out.
    EXPECT_TRUE(messages.first().contains("more characters)'")) << messages.first().toStdString();
    // Two excerpts of at most 256 characters each, and the words around them.
    EXPECT_LT(messages.first().size(), 700);
    // All sixteen long names are still taken as servers.
    EXPECT_TRUE(orb::test::waitForUpstreamClients(16));
}

TEST(ServiceConfigTest, ChangeRequestsTakeOnlyValuesOfTheRightKindAndRange)
{
    struct Case
    {
        const char* name;
        QVariantMap request;
        bool accepted;
        QStringList messages;
        QVariantMap changes; // of the configuration, after the earlier cases
    };
    const Case cases[] = {
        {"step over the bound",
         {{"correction step ms", 600}},
         false,
         {"warning: The following parameters of the new configuration are invalid:\n\t"
          "correction step ms '600' ms.."},
         {}},
        {"step that would wrap", {{"correction step ms", 4294967306.0}}, false, {}, {}},
        {"step as text", {{"correction step ms", "25ms"}}, false, {}, {}},
        {"step as a boolean", {{"correction step ms", true}}, false, {}, {}},
        {"step as null", {{"correction step ms", QVariant()}}, false, {}, {}},
        {"step with a fraction", {{"correction step ms", 2.5}}, false, {}, {}},
        {"negative step", {{"correction step ms", -1}}, false, {}, {}},
        {"step as a JSON number",
         {{"correction step ms", 50.0}},
         true,
         {"info: The following configration's parameters have been changed:\n\t"
          "correction step ms 25->50 ms."},
         {{"correction step ms", 50}}},
        {"the same step again", {{"correction step ms", 50u}}, true, {}, {}},
        {"offset limit at its bound",
         {{"offset limit", 600000}},
         true,
         {"info: The following configration's parameters have been changed:\n\t"
          "offset limit 120000->600000 ms."},
         {{"offset limit", 600000}}},
        {"offset limit over it", {{"offset limit", 600001}}, false, {}, {}},
        {"standard baud rate",
         {{"gps serial port baud rate", 9600}},
         true,
         {"info: The following configration's parameters have been changed:\n\t"
          "gps serial port baud rate '115200 baud'->'9600 baud'"},
         {{"gps serial port baud rate", 9600}}},
        {"other baud rate",
         {{"gps sender serial port baud rate", 14400}},
         false,
         {"warning: The following parameters of the new configuration are invalid:\n\t"
          "gps sender serial port baud rate '14400'."},
         {}},
        {"baud rate as text", {{"gps serial port baud rate", "4800"}}, false, {}, {}},
        {"port name that is no text",
         {{"gps sender serial port", 5}},
         false,
         {"warning: The following parameters of the new configuration are invalid:\n\t"
          "gps sender serial port '5'."},
         {}},
        // One refused entry refuses the list: the others are not taken either.
        {"servers, some unusable",
         {{"servers", QVariantList{" 192.0.2.2 ", "192.0.2.3:124", "bad:host:x", 7}}},
         false,
         {"warning: The following parameters of the new configuration are invalid:\n\t"
          "servers 'bad:host:x,7'."},
         {}},
        {"servers that are this host's own NTP service",
         {{"servers", QVariantList{"192.0.2.3:124", "127.0.0.1:53822", "127.0.0.2"}}},
         false,
         {"warning: The following parameters of the new configuration are invalid:\n\t"
          "servers '127.0.0.1:53822 (this host's own NTP service),127.0.0.2:123 (this host's own "
          "NTP service)'."},
         {}},
        {"servers",
         {{"servers", QVariantList{" 192.0.2.3:124 ", "192.0.2.2"}}},
         true,
         {"info: The following configration's parameters have been changed:\n\t"
          "servers ''->'192.0.2.2:123,192.0.2.3:124'"},
         {{"servers", QStringList{"192.0.2.2:123", "192.0.2.3:124"}}}},
        {"servers as one text", {{"servers", "192.0.2.3"}}, false, {}, {}},
        {"the same servers again",
         {{"servers", QStringList{"192.0.2.2:123", "192.0.2.3:124"}}},
         true,
         {},
         {}},
        {"the same servers in another order and repeated",
         {{"servers", QStringList{"192.0.2.3:124", "192.0.2.2:123", "192.0.2.2", "192.0.2.3:124"}}},
         true,
         {},
         {}},
        {"more servers than the bound",
         {{"servers", serverTexts(17)}},
         false,
         {"warning: The following parameters of the new configuration are invalid:\n\t"
          "servers '17 servers, at most 16'."},
         {}},
        {"as many servers as the bound, one of them twice",
         {{"servers", serverTexts(16) << "127.0.1.25:124"}},
         true,
         {"info: The following configration's parameters have been changed:\n\t"
          "servers '192.0.2.2:123,192.0.2.3:124'->'" +
          serverTexts(16).join(',') + "'"},
         {{"servers", serverTexts(16)}}},
        {"no servers",
         {{"servers", QStringList()}},
         true,
         {"info: The following configration's parameters have been changed:\n\t"
          "servers '" +
          serverTexts(16).join(',') + "'->''"},
         {{"servers", QStringList()}}},
        {"flags that are no booleans",
         {{"debug logging", 1}, {"adjtimex tuning", "false"}},
         false,
         {"warning: The following parameters of the new configuration are invalid:\n\t"
          "debug logging '1'\n\tadjtimex tuning 'false'."},
         {}},
        {"flags",
         {{"debug logging", true}, {"adjtimex tuning", false}},
         true,
         {"info: The following configration's parameters have been changed:\n\t"
          "debug logging '0'->'1'\n\tadjtimex tuning '1'->'0'"},
         {{"debug logging", true}, {"adjtimex tuning", false}}},
        {"unknown keys and the current pinout",
         {{"gps serial port pps pinout", 9}, {"something else", 1}},
         true,
         {},
         {}},
        {"a change and a refusal",
         {{"correction step ms", 30}, {"offset limit", "x"}},
         false,
         {"warning: The following configration's parameters have been changed:\n\t"
          "correction step ms 50->30 ms..\n"
          "The following parameters of the new configuration are invalid:\n\t"
          "offset limit 'x' ms.."},
         {{"correction step ms", 30}}},
    };
    ServiceRig rig;
    Service& service = rig.start();
    // Changes build up over the cases, so each case's expected configuration includes what earlier
    // accepted cases changed.
    QVariantMap expected = DEFAULT_CONFIG;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MessageCapture capture;
        EXPECT_EQ(service.setConfig(c.request), c.accepted);
        // A refused case that lists no messages must still log exactly one line, whose text is not
        // checked.
        if (!c.messages.isEmpty() || c.accepted)
            EXPECT_EQ(changeMessages(capture), c.messages);
        else
            EXPECT_EQ(changeMessages(capture).size(), 1);
        expected = withChanges(expected, c.changes);
        EXPECT_EQ(service.getConfig(), expected);
        // A case that changes the list waits for the matching number of clients before the next
        // case runs.
        EXPECT_TRUE(orb::test::waitForUpstreamClients(
            service.getConfig().value("servers").toStringList().size()));
    }
}

TEST(ServiceConfigTest, GnssPortNameChangeClosesTheOldPortAndOpensTheNewOne)
{
    Pty first;
    Pty second;
    ServiceRig rig;
    rig.store({{"gps_port", first.path()}});
    Service& service = rig.start();
    // Runs what the retry timer would do on its next timeout, so the first open need not wait for
    // it.
    service.defferedOpenGnssSerialPort(); // the retry timer's next timeout, now
    // Opened once a look at the sessions has found the terminal free.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.receiver->starts.size() == 1u; }, 5000));
    ASSERT_EQ(rig.receiver->starts.back(), std::make_pair(first.portName(), true));

    // The same port object is kept through the changes; its baud rate is read again at the end.
    QSerialPort* port = rig.receiver->port();
    QSignalSpy closing(port, &QIODevice::aboutToClose);
    // Records each value the service sends to the 1PPS listener: false when the receiver stops,
    // true when the new port opens.
    QSignalSpy listener(&service, &Service::setPpsListenerActive);
    QElapsedTimer elapsed;
    elapsed.start();
    EXPECT_TRUE(service.setConfig({{"gps serial port", second.path()}}));
    // The name is set at once; the receiver and the 1PPS listener stop; the old port stays open.
    EXPECT_EQ(service.getConfig().value("gps serial port").toString(), second.portName());
    EXPECT_EQ(rig.receiver->state(), StateData::GnssStateDisabled);
    ASSERT_EQ(listener.count(), 1);
    EXPECT_FALSE(listener.at(0).at(0).toBool());
    EXPECT_TRUE(port->isOpen());

    // The old port closes later, at least 100 ms after the change, with no new start in between.
    ASSERT_TRUE(closing.wait(3000));
    EXPECT_GE(elapsed.elapsed(), 100);
    EXPECT_EQ(rig.receiver->starts.size(), 1u);
    // The retry timer, armed again by the close, opens the new port on its first timeout.
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.receiver->starts.size() == 2; }, 5000));
    // The second start comes at least a second after the change, since a coarse timer's first
    // timeout comes no sooner.
    EXPECT_GE(elapsed.elapsed(), 1000); // the retry timer is a coarse one
    EXPECT_EQ(rig.receiver->starts.back(), std::make_pair(second.portName(), true));
    ASSERT_EQ(listener.count(), 2);
    EXPECT_TRUE(listener.at(1).at(0).toBool());

    // Name and rate in one request: the second continuation finds the timer running and opens
    // the port at once.
    elapsed.restart();
    // Both keys in one request go back to the first pty and set its rate; the port object checked
    // below reports 57600.
    EXPECT_TRUE(service.setConfig(
        {{"gps serial port", first.path()}, {"gps serial port baud rate", 57600}}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return rig.receiver->starts.size() == 3; }, 5000));
    EXPECT_GE(elapsed.elapsed(), 100);
    EXPECT_EQ(rig.receiver->starts.back(), std::make_pair(first.portName(), true));
    EXPECT_EQ(port->baudRate(), 57600);
}

TEST(ServiceConfigTest, NmeaPortNameChangeMovesTheOutputAndLeavesTheReceiverAlone)
{
    Pty first;
    Pty second;
    ServiceRig rig;
    rig.store({{"gps_sender_port", first.path()}});
    Service& service = rig.start();
    // The sender writes its sentences once a second.
    ASSERT_TRUE(QTest::qWaitFor([&] { return first.read().startsWith('$'); }, 5000));

    QSignalSpy listener(&service, &Service::setPpsListenerActive);
    EXPECT_TRUE(service.setConfig({{"gps sender serial port", second.path()}}));
    // Sentences begin to arrive on the new port after the change.
    ASSERT_TRUE(QTest::qWaitFor([&] { return second.read().startsWith('$'); }, 5000));
    // Drains what reached the old port before it closed, so the check below sees only later
    // writes.
    first.read(); // what was written before the close
    // After more output on the new port, the old port must have received nothing, so output moved
    // rather than being copied to both.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !second.read().isEmpty(); }, 5000));
    EXPECT_TRUE(first.read().isEmpty());
    // The GNSS side is untouched: the 1PPS listener is not switched and the receiver is never
    // stopped.
    EXPECT_EQ(listener.count(), 0);
    EXPECT_EQ(rig.receiver->stops, 0);
}

} // namespace
