/*
 * Tests OldZrdCommunicator, which turns the ConfigData and StateData given to updateCache into a
 * cached binary state answer for an old ZRD monitor and serves it through a remote-object server
 * on OLD_COMMUNICATION_PORT. image() rebuilds the expected answer field by field in big-endian
 * order from an Expected record, so tests compare whole hex dumps and then spot-check fixed
 * offsets. Other tests cover the mapping of GNSS states to monitor codes, a per-minute satellite
 * history ordered by uptime, the time encoding, serialization of status records, and start-up in a
 * thread of its own with a free or taken port.
 */
#include "old_zrd_communicator.h"

#include "remint_client/remint_client.h"

#include "listen_queue_probe.h"
#include "message_capture.h"

#include <orb_types/net_address_data.h>
#include <orb_types/protocol.h>

#include <remote_objects/qex_remint_server.h>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QSignalSpy>
#include <QTcpServer>
#include <QThread>
#include <QtEndian>

#include <array>
#include <cstring>
#include <vector>

using orb::ConfigData;
using orb::OldZrdCommunicator;
using orb::StateData;
using orb::test::MessageCapture;
using orb::test::RemintClient;

namespace {

// The key the monitor sends, written down here as the wire constant it is.
const QByteArray KEY = "{b669ab5b-1d54-430f-9d62-97eb6b335259}";
constexpr qint64 MINUTE_MS = 60000;

using Satellites = std::array<int, 4>; // visible GPS, visible GLONASS, used GPS, used GLONASS

// The state answer as the monitor reads it, byte by byte.
struct Expected
{
    qint64 time_from_start = 0;
    qint64 time_from_sync = 0;
    qint64 sum_time_move = 0;
    qint64 last_offset = 0;
    qint64 max_offset = 0;
    qint64 max_move = 0;
    qint64 move_timeout = 0;
    // Carried in 32 bits, so an uptime past 2^31 ms wraps to a negative value, as longRunningCase
    // shows.
    qint32 time_work_current_status = 0;
    int gps_state = 0;
    double latitude = 0;
    double longitude = 0;
    std::vector<Satellites> satellites;
    qint32 work_type = 0;
    QString source;
};

template <typename T> QByteArray bigEndian(T value)
{
    // Writes sizeof(T) bytes, most significant first; for example, bigEndian<quint32>(1) gives 00
    // 00 00 01.
    QByteArray bytes(int(sizeof value), '\0');
    qToBigEndian<T>(value, bytes.data());
    return bytes;
}

QByteArray doubleBytes(double value)
{
    // The double's IEEE-754 bit pattern goes out as a big-endian 64-bit integer, the form in which
    // the answer carries coordinates.
    quint64 bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bigEndian(bits);
}

QByteArray byte(int value)
{
    // Only the low 8 bits survive; for example, 300 becomes 44.
    return QByteArray(1, char(value));
}

QByteArray image(const Expected& e)
{
    // Layout: 4-byte 1, a 1 byte, eight 8-byte fields (the sixth fixed at 0) at bytes 5 to 68,
    // primary at 69, status at 70, a zero word at 74, ntp_run at 78, gps_state at 79, latitude at
    // 80, longitude at 88, the satellite count at 96, then 4-byte entries from 100, work_type, and
    // the source string. The fixed part totals 108 bytes.
    QByteArray bytes;
    bytes += bigEndian<quint32>(1);
    bytes += byte(1);
    for (qint64 field : {e.time_from_start, e.time_from_sync, e.sum_time_move, e.last_offset,
                         e.max_offset, qint64(0), e.max_move, e.move_timeout})
        bytes += bigEndian(field);
    bytes += byte(1); // primary
    bytes += bigEndian(e.time_work_current_status);
    bytes += bigEndian<qint32>(0);
    bytes += byte(1); // ntp_run
    bytes += byte(e.gps_state);
    bytes += doubleBytes(e.latitude);
    bytes += doubleBytes(e.longitude);
    bytes += bigEndian<qint32>(qint32(e.satellites.size()));
    for (const Satellites& s : e.satellites)
        for (int count : s)
            bytes += byte(count);
    bytes += bigEndian(e.work_type);
    // A null QString is written as length 0xffffffff with no characters, the data-stream marker
    // for null. Otherwise the length is given in bytes, two per UTF-16 unit.
    if (e.source.isNull()) {
        bytes += bigEndian<quint32>(0xffffffff);
    } else {
        bytes += bigEndian<quint32>(quint32(e.source.size() * 2));
        for (QChar c : e.source)
            bytes += bigEndian<quint16>(c.unicode());
    }
    return bytes;
}

ConfigData standaloneConfig(quint32 offset_limit = 120000, quint32 step = 25)
{
    ConfigData config;
    config.setOffsetLimit(offset_limit);
    config.setCorrectionStep(step);
    return config;
}

ConfigData gnssConfig(quint32 offset_limit = 120000, quint32 step = 25)
{
    // The serial port setting alone turns a stand-alone configuration into a GNSS one, which
    // changes work_type and whether satellites are reported.
    ConfigData config = standaloneConfig(offset_limit, step);
    config.setGpsSerialPort("ttyS1");
    return config;
}

StateData gnssState(qint64 uptime_ms, int gnss_state, const Satellites& counts = {7, 5, 6, 4})
{
    StateData state;
    state.setUptime(uptime_ms);
    // Uptime and last-sync uptime start equal, so time_from_sync is 0 unless a case overrides it.
    state.setLastSyncUptime(uptime_ms);
    state.setGpsState(gnss_state);
    state.setGpsVisibleSatelliteCount(counts[0]);
    state.setGpsGlonassVisibleSatelliteCount(counts[1]);
    state.setGpsSatelliteCount(counts[2]);
    state.setGpsGlonassSatelliteCount(counts[3]);
    state.setCurrentSource("GPS Receiver");
    return state;
}

// The satellite entries of a state answer.
std::vector<Satellites> satellitesOf(const QByteArray& answer)
{
    // The count sits at byte 96 and 4-byte entries follow from byte 100, per the layout in
    // image().
    const qint32 count = qFromBigEndian<qint32>(answer.constData() + 96);
    std::vector<Satellites> list;
    for (int i = 0; i < count; ++i) {
        const char* entry = answer.constData() + 100 + 4 * i;
        list.push_back({entry[0], entry[1], entry[2], entry[3]});
    }
    return list;
}

struct AnswerCase
{
    const char* name;
    ConfigData config;
    StateData state;
    Expected expected;
};

AnswerCase standaloneCase()
{
    AnswerCase c{"stand-alone", standaloneConfig(120000, 25), StateData(), Expected()};
    c.state.setUptime(3723004);
    c.state.setLastSyncUptime(3700000);
    c.state.setCorrectionSum(-1500);
    c.state.setLastOffsetMs(-42);
    c.state.setPeakOffsetMs(987654321);
    c.state.setGpsState(StateData::GnssStateDisabled);
    c.state.setGpsLatitude(55.75);
    c.state.setGpsLongitude(-37.625);
    c.state.setCurrentSource("Standalone");

    Expected& e = c.expected;
    e.time_from_start = 3723004;
    // 3723004 − 3700000 = 23004 ms since the last sync.
    e.time_from_sync = 23004;
    e.sum_time_move = -1500;
    e.last_offset = -42;
    e.max_offset = 987654321;
    // max_move and move_timeout come straight from the offset limit and correction step.
    e.max_move = 120000;
    e.move_timeout = 25;
    e.time_work_current_status = 3723004;
    e.gps_state = 1;
    e.latitude = 55.75;
    e.longitude = -37.625;
    e.work_type = 0;
    e.source = "Standalone";
    return c;
}

AnswerCase gnssCase()
{
    AnswerCase c{"GNSS, no offset limit", gnssConfig(0, 7),
                 gnssState(2 * MINUTE_MS + 17, StateData::GnssStateOk), Expected()};
    c.state.setLastSyncUptime(2 * MINUTE_MS);
    c.state.setGpsLatitude(59.9375);
    c.state.setGpsLongitude(30.3125);

    Expected& e = c.expected;
    e.time_from_start = 2 * MINUTE_MS + 17;
    e.time_from_sync = 17;
    // An offset limit of 0 is reported as max_move −1.
    e.max_move = -1;
    e.move_timeout = 7;
    e.time_work_current_status = 2 * MINUTE_MS + 17;
    e.gps_state = 4;
    e.latitude = 59.9375;
    e.longitude = 30.3125;
    e.satellites = {{7, 5, 6, 4}};
    e.work_type = 1;
    e.source = "GPS Receiver";
    return c;
}

// Past 2^31 ms of uptime only the low 32 bits are left for the status time.
AnswerCase longRunningCase()
{
    AnswerCase c{"GNSS disabled, long uptime", gnssConfig(600000, 500),
                 gnssState(0x80000005LL, StateData::GnssStateDisabled), Expected()};
    c.state.setCurrentSource("No source");

    Expected& e = c.expected;
    e.time_from_start = 0x80000005LL;
    e.max_move = 600000;
    e.move_timeout = 500;
    // 0x80000005 keeps its low 32 bits, which read as a negative qint32.
    e.time_work_current_status = qint32(0x80000005u);
    e.gps_state = 1;
    // With a GNSS configuration, a history entry is kept even while the receiver state is
    // disabled.
    e.satellites = {{7, 5, 6, 4}};
    e.work_type = 2;
    e.source = "No source";
    return c;
}

// What the communicator holds before anything has been handed to it.
AnswerCase emptyCase()
{
    AnswerCase c{"empty records", ConfigData(), StateData(), Expected()};
    // Default records still give max_move −1, move_timeout 25 and gps_state 4, and the null source
    // adds no characters.
    c.expected.max_move = -1;
    c.expected.move_timeout = 25;
    c.expected.gps_state = 4;
    return c;
}

TEST(OldZrdCommunicatorTest, StateAnswerHoldsEveryFieldAtItsOffset)
{
    for (const AnswerCase& c : {standaloneCase(), gnssCase(), longRunningCase(), emptyCase()}) {
        SCOPED_TRACE(c.name);
        OldZrdCommunicator communicator;
        communicator.updateCache(c.config, c.state);
        const QByteArray answer = communicator.state_answer();
        // Hex strings make a failure show exactly which bytes differ.
        EXPECT_EQ(answer.toHex(), image(c.expected).toHex());
        const int n = int(c.expected.satellites.size());
        EXPECT_EQ(answer.size(), 108 + 4 * n + 2 * c.expected.source.size());
        // Offset 53 is 5 + 6 × 8, the seventh 8-byte field.
        EXPECT_EQ(answer.mid(53, 8), bigEndian(c.expected.max_move));
        EXPECT_EQ(answer.at(79), char(c.expected.gps_state));
        // work_type follows the n satellite entries, so its offset moves with the history length.
        EXPECT_EQ(answer.mid(100 + 4 * n, 4), bigEndian(c.expected.work_type));
    }
}

TEST(OldZrdCommunicatorTest, GnssStateDecidesTheMonitorsCodeValidityAndPrimary)
{
    struct Case
    {
        int state;
        int code;
    };
    const Case cases[] = {
        {StateData::GnssStateOk, 4},
        {StateData::GnssStateErrorOpen, 0},
        {StateData::GnssStateErrorNoData, 1},
        {StateData::GnssStateErrorParsing, 2},
        {StateData::GnssStateErrorInvalidData, 3},
        {StateData::GnssStateErrorNoOnePPS, 1},
        {StateData::GnssStateDisabled, 1},
        {7, 4},
    };
    for (const Case& c : cases) {
        for (bool standalone : {false, true}) {
            SCOPED_TRACE(testing::Message()
                         << "state " << c.state << ", stand-alone " << standalone);
            OldZrdCommunicator communicator;
            communicator.updateCache(standalone ? standaloneConfig() : gnssConfig(),
                                     gnssState(1000, c.state));
            const bool ok = c.state == StateData::GnssStateOk;
            // The code at byte 79 depends only on the GNSS state, not on the configuration; state
            // 7 is included as a value outside the named constants.
            EXPECT_EQ(communicator.state_answer().at(79), char(c.code));
            EXPECT_EQ(communicator.is_gps_valid(), ok);
            const zrd::zrd_server_state_answer answer =
                communicator.on_status_request({true, true, true});
            EXPECT_TRUE(answer.answer_valid);
            EXPECT_EQ(answer.primary, standalone || ok);
        }
    }
}

TEST(OldZrdCommunicatorTest, SatelliteHistoryKeepsTheLastCountsOfEachMinute)
{
    OldZrdCommunicator communicator;
    communicator.updateCache(gnssConfig(), gnssState(0, StateData::GnssStateOk, {1, 2, 3, 4}));
    // Both updates fall in minute 0 of uptime; only the later counts are kept for that minute.
    communicator.updateCache(gnssConfig(), gnssState(59999, StateData::GnssStateOk, {5, 6, 7, 8}));
    // Counts keep only their low 8 bits.
    communicator.updateCache(gnssConfig(),
                             gnssState(MINUTE_MS, StateData::GnssStateOk, {300, 2, -1, 0}));
    // Minute 2 never receives an update, so it leaves no entry.
    communicator.updateCache(gnssConfig(),
                             gnssState(3 * MINUTE_MS, StateData::GnssStateDisabled, {9, 9, 0, 0}));
    EXPECT_EQ(satellitesOf(communicator.state_answer()),
              (std::vector<Satellites>{{5, 6, 7, 8}, {44, 2, -1, 0}, {9, 9, 0, 0}}));

    // A stand-alone configuration reports no satellites and leaves the history as it was.
    communicator.updateCache(standaloneConfig(),
                             gnssState(4 * MINUTE_MS, StateData::GnssStateOk, {1, 1, 1, 1}));
    EXPECT_TRUE(satellitesOf(communicator.state_answer()).empty());
    // The GNSS update at minute 5 appends after the three entries kept from before the stand-alone
    // period.
    communicator.updateCache(gnssConfig(),
                             gnssState(5 * MINUTE_MS, StateData::GnssStateOk, {2, 2, 2, 2}));
    EXPECT_EQ(satellitesOf(communicator.state_answer()),
              (std::vector<Satellites>{{5, 6, 7, 8}, {44, 2, -1, 0}, {9, 9, 0, 0}, {2, 2, 2, 2}}));
}

TEST(OldZrdCommunicatorTest, SatelliteHistoryDropsTheOldestMinuteOfUptimeWhateverTheClockSays)
{
    OldZrdCommunicator communicator;
    const qint64 day_ms = 86400000;
    const qint64 start_ms = 1700000000000;
    for (int minute = 0; minute < 65; ++minute) {
        // Updates land 500 ms into each of 65 uptime minutes; only minutes 5 to 64, the latest 60,
        // remain.
        StateData state = gnssState(minute * MINUTE_MS + 500, StateData::GnssStateOk,
                                    {minute, minute + 1, minute + 2, minute + 3});
        state.setSystemTime(start_ms + minute * MINUTE_MS);
        communicator.updateCache(gnssConfig(), state);
    }
    std::vector<Satellites> expected;
    for (int minute = 5; minute < 65; ++minute)
        expected.push_back({minute, minute + 1, minute + 2, minute + 3});
    EXPECT_EQ(satellitesOf(communicator.state_answer()), expected);

    // The daemon stepped the system clock a day back: the newest minute is still the newest.
    StateData stepped = gnssState(65 * MINUTE_MS, StateData::GnssStateOk, {99, 98, 97, 96});
    stepped.setSystemTime(start_ms + 65 * MINUTE_MS - day_ms);
    communicator.updateCache(gnssConfig(), stepped);
    expected.erase(expected.begin());
    expected.push_back({99, 98, 97, 96});
    EXPECT_EQ(satellitesOf(communicator.state_answer()), expected);
    // 108 fixed bytes, 60 entries of 4 bytes, and "GPS Receiver" as 12 UTF-16 units of 2 bytes
    // each.
    EXPECT_EQ(communicator.state_answer().size(), 108 + 4 * 60 + 2 * 12);
}

TEST(OldZrdCommunicatorTest, CurrentTimeIsUtcInTheQt46DataStreamForm)
{
    OldZrdCommunicator communicator;
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const QByteArray bytes = communicator.currentTime();
    const QDateTime after = QDateTime::currentDateTimeUtc();

    // Nine bytes: a 32-bit Julian day, 32-bit milliseconds since midnight, and one time-spec byte.
    ASSERT_EQ(bytes.size(), 9);
    const QDate date = QDate::fromJulianDay(qFromBigEndian<quint32>(bytes.constData()));
    const QTime time =
        QTime::fromMSecsSinceStartOfDay(int(qFromBigEndian<quint32>(bytes.constData() + 4)));
    EXPECT_EQ(bytes.at(8), 2); // UTC
    const QDateTime sent(date, time, Qt::UTC);
    EXPECT_LE(before, sent);
    EXPECT_LE(sent, after);
}

TEST(OldZrdCommunicatorTest, StatusRecordsTravelAsTheirFieldsInDeclarationOrder)
{
    const OldZrdCommunicator communicator; // registers them
    const int request_type = QMetaType::type("zrd::zrd_server_state_request");
    const int answer_type = QMetaType::type("zrd::zrd_server_state_answer");
    ASSERT_NE(request_type, QMetaType::UnknownType);
    ASSERT_NE(answer_type, QMetaType::UnknownType);

    const auto save = [](int type, const void* value) {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_6);
        EXPECT_TRUE(QMetaType::save(out, type, value));
        return bytes;
    };
    // Each bool is written as one byte in declaration order, so {true, false, true} gives 01 00
    // 01.
    const zrd::zrd_server_state_request request{true, false, true};
    EXPECT_EQ(save(request_type, &request).toHex(), "010001");
    const zrd::zrd_server_state_answer answer{false, true};
    EXPECT_EQ(save(answer_type, &answer).toHex(), "0001");

    zrd::zrd_server_state_request loaded;
    QDataStream in(QByteArray::fromHex("000101"));
    in.setVersion(QDataStream::Qt_4_6);
    ASSERT_TRUE(QMetaType::load(in, request_type, &loaded));
    EXPECT_FALSE(loaded.gps_valid);
    EXPECT_TRUE(loaded.primary);
    EXPECT_TRUE(loaded.fix_primary);
}

// The communicator in a thread of its own, as the service core runs it.
class OldZrdCommunicatorThreadTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // No parent is set, because an object with a parent cannot be moved to another thread.
        communicator = new OldZrdCommunicator;
        communicator->moveToThread(&thread);
        // start() runs in the worker thread as soon as it starts.
        QObject::connect(&thread, &QThread::started, communicator, &OldZrdCommunicator::start);
        // Direct connection makes the thread quit as the communicator is destroyed in that thread,
        // so TearDown's wait can return.
        QObject::connect(communicator, &QObject::destroyed, &thread, &QThread::quit,
                         Qt::DirectConnection);
    }
    void TearDown() override
    {
        // A thread that never started has no event loop to carry out deleteLater, so the object is
        // deleted here.
        if (!thread.isRunning())
            delete communicator;
        else
            communicator->deleteLater();
        EXPECT_TRUE(thread.wait(5000));
    }
    // Returns once start() has run in the communicator's thread. A spy's wait() would miss a
    // report sent before the wait begins.
    void startThread()
    {
        thread.start();
        // The empty lambda runs only once the worker's event loop is up, which happens after
        // started has triggered start().
        QMetaObject::invokeMethod(
            communicator, [] {}, Qt::BlockingQueuedConnection);
    }

    OldZrdCommunicator* communicator = nullptr;
    QThread thread;
};

TEST_F(OldZrdCommunicatorThreadTest, StartListensOnThePortAndReportsIt)
{
    // The cache is filled before the thread starts, so the remote call should return exactly these
    // bytes.
    communicator->updateCache(gnssConfig(0, 9), gnssState(MINUTE_MS, StateData::GnssStateOk));
    const QByteArray cached = communicator->state_answer();
    QSignalSpy results(communicator, &OldZrdCommunicator::portBindResult);
    startThread();
    ASSERT_EQ(results.count(), 1);
    EXPECT_EQ(results.at(0).at(0).toUInt(), orb::OLD_COMMUNICATION_PORT);
    EXPECT_TRUE(results.at(0).at(1).toBool());

    RemintClient client;
    // KEY must match what the server expects, or the connection is refused.
    ASSERT_TRUE(client.connectTo(orb::OLD_COMMUNICATION_PORT, KEY));
    const auto answer = client.call("service_controller", "state_answer()", "QByteArray");
    ASSERT_TRUE(answer);
    EXPECT_EQ(RemintClient::fromValue<QByteArray>(answer->value), cached);
}

TEST_F(OldZrdCommunicatorThreadTest, TakenPortIsWarnedAboutAndReportedWithoutAServer)
{
    QTcpServer other;
    // Listening on all addresses takes the fixed port before the communicator tries to bind it.
    ASSERT_TRUE(other.listen(QHostAddress::Any, orb::OLD_COMMUNICATION_PORT));
    MessageCapture capture;
    QSignalSpy results(communicator, &OldZrdCommunicator::portBindResult);
    startThread();
    ASSERT_EQ(results.count(), 1);
    EXPECT_EQ(results.at(0).at(0).toUInt(), orb::OLD_COMMUNICATION_PORT);
    EXPECT_FALSE(results.at(0).at(1).toBool());
    EXPECT_TRUE(capture.contains(QtWarningMsg,
                                 "Unable to listen 53808 port for communication with an old ZRD "
                                 "monitor. Cause: "));
    // On a failed bind, no server object is left as a child.
    EXPECT_TRUE(communicator->findChildren<QexRemintServer*>().isEmpty());
}

TEST(OldZrdCommunicatorTest, TheKernelQueuesAFloodsWorthOfConnectionsUntilTheServerTakesThem)
{
    OldZrdCommunicator communicator;
    QSignalSpy results(&communicator, &OldZrdCommunicator::portBindResult);
    // start() runs in the test thread, and no event loop runs afterwards, so the server never
    // accepts the incoming connections.
    communicator.start();
    ASSERT_EQ(results.count(), 1);
    ASSERT_TRUE(results.at(0).at(1).toBool());
    // No event is processed meanwhile, so the server takes none of them.
    EXPECT_EQ(orb::test::establishedWhileNoneIsTaken(orb::OLD_COMMUNICATION_PORT, 200, 5000), 200);
}

} // namespace
