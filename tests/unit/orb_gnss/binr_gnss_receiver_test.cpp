/*
 * Drives BinrGnssReceiver over a fake serial port in virtual time. Rig points the receiver's wall
 * and steady clocks at its own fields, records each offset the receiver emits and captures its log
 * text, while tick() fires the request timer by hand. Frames fed to the port are built with
 * binr::encodeMessage and BinrRawPacket, and the frames the receiver writes are cut back into
 * packets by a BinrFramer. The tests follow the receiver's cycle: which requests it sends and when
 * it repeats them, and the checks that decide whether an answer is valid, ignored or invalid. They
 * also cover the link state built from what has arrived, the pairing of a navigation message with
 * the next 1PPS edge into an offset, and finally the metrics text and last-response accessors.
 */
#include "fake_serial_device.h"

#include <orb_gnss/binr_gnss_receiver.h>

#include <gtest/gtest.h>

#include <QTimerEvent>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace {

using namespace std::chrono_literals;
using orb::BinrGnssReceiver;
using orb::BinrMessageMetrics;
using orb::BinrRawPacket;
using orb::BinrReceiverMetrics;
using orb::StateData;
using orb::TimePoint;
using orb::test::FakeSerialDevice;
using std::chrono::nanoseconds;

constexpr char ID_4B = 0x4B, ID_52 = 0x52, ID_60 = 0x60, ID_70 = 0x70, ID_72 = 0x72, ID_74 = 0x74;
// Ids of 80h and above are cast explicitly, because char may be signed.
constexpr char ID_88 = char(0x88), ID_C2 = char(0xC2), ID_E7 = char(0xE7);

// Opens protected members: tick() calls timerEvent with the request timer's id as if that timer
// had fired, so each test decides when the request cycle runs.
class TestBinrReceiver : public BinrGnssReceiver
{
public:
    using BinrGnssReceiver::BinrGnssReceiver;

    void tick()
    {
        QTimerEvent event(m_request_timer_id);
        timerEvent(&event);
    }
    // The tests below expect it to be invalid after any refused or unreadable navigation message.
    TimePoint referenceTime() const { return m_reference_time; }
};

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// Wraps a packet, id first, into the little-endian framed bytes the receiver reads from its port.
QByteArray frameOf(const QByteArray& packet)
{
    return BinrRawPacket(packet).toFrame(QDataStream::LittleEndian);
}

// The id is a byte array, so it can also carry two bytes, as E7h 05h does.
template <typename Message> QByteArray frameOf(const QByteArray& id, const Message& message)
{
    return frameOf(binr::encodeMessage(id, message));
}

// The GNSS week (modulo 1024) and milliseconds of a time on the linear GPS scale.
template <typename Message> void setGpsTime(Message& message, const TimePoint& t)
{
    // 604800 s make one week. For the rig's 1700000000 s + 150 ms this gives 1384035200 s since
    // the epoch, week 2288 stored as 240, and 252800 s into that week, so 252800150 ms.
    constexpr qint64 GPS_EPOCH_UNIX = 315964800;
    const qint64 secs = t.toSecondsSinceUnixEpoch() - GPS_EPOCH_UNIX;
    message.gps_week_number = qint16((secs / 604800) % 1024);
    message.msecs_in_week = binr::FP80((secs % 604800) * 1000.0L + t.nsec / 1000000.0L);
}

// A message that passes every check: π/4 and -π/6 radians read back as 45° and -30°, with an rms
// of 2.5 m.
binr::Message88h navigation(const TimePoint& gnss_time)
{
    binr::Message88h message;
    message.latitude_rad = M_PI / 4;
    message.longitude_rad = -M_PI / 6;
    message.rms_m = 2.5f;
    message.solution_status = binr::Message88h::SolutionObtainedAtThePrevInterval;
    setGpsTime(message, gnss_time);
    return message;
}

// The 18 s deviation matters: a case below sets it to 0, and that message is refused as unknown.
binr::Message72h timeMessage(const TimePoint& gnss_time, quint8 scale = binr::Message72h::UTC)
{
    binr::Message72h message;
    setGpsTime(message, gnss_time);
    message.time_scale_type = scale;
    message.gps_utc_scale_deviation_sec = 18;
    return message;
}

// Only the status flags are set, so each case chooses which scales count as valid.
binr::Message74h timeScales(quint8 status)
{
    binr::Message74h message;
    message.status = status;
    return message;
}

binr::Message70h softwareVersion(const QString& id, quint32 serial)
{
    binr::Message70h message;
    message.number_of_channels = 24;
    message.software_id.setText(id);
    message.serial_number = serial;
    return message;
}

// Warnings, info and debug lines of the receiver, for the cases that differ only in their
// reason.
QStringList g_messages;
// Type and context are dropped, because the cases match on text alone.
void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message)
{
    g_messages.append(message);
}

// A receiver on a fake port, in virtual time, already started.
struct Rig
{
    Rig()
    {
        // The returned dependency reads both clocks from the rig's fields, so time moves only when
        // a test advances them.
        receiver.rwDI(true, [this](orb::AbstractGnssReceiver::Dependency d) {
            d.now = [this] { return system_now; };
            d.steadyNow = [this] { return steady; };
            return d;
        });
        // Records every offset in emission order, so tests can count the edges that produced one.
        QObject::connect(
            &receiver, &orb::AbstractGnssReceiver::evOffset, &receiver,
            [this](nanoseconds offset, orb::SourceType) { offsets.push_back(offset); });
        // Started before the log is cleared and the capture installed, so start-up lines never
        // reach a case's matches.
        receiver.start();
        g_messages.clear();
        // The previous handler is kept and restored by the destructor. The fixture is itself a Rig
        // and the table cases build nested ones, and these unwind in order.
        previous_handler = qInstallMessageHandler(captureMessage);
    }
    ~Rig() { qInstallMessageHandler(previous_handler); }

    // Per-message counters, found under the key that messageKey derives from the id.
    BinrMessageMetrics entry(char id) const
    {
        return receiver.receiverMetrics().messagesGetItem(BinrReceiverMetrics::messageKey(id));
    }

    // The packets written to the port since the last call.
    QList<QByteArray> sent()
    {
        // A separate framer cuts everything written so far back into packets, and the buffer is
        // then cleared, so the next call sees only new writes.
        QList<QByteArray> packets;
        orb::BinrFramer framer([&](const orb::BinrRawFrame& frame) {
            packets.append(frame.toPacket(QDataStream::LittleEndian));
        });
        for (const char byte : port->written)
            framer.push(byte);
        port->written.clear();
        return packets;
    }

    QList<char> sentIds()
    {
        QList<char> ids;
        for (const QByteArray& packet : sent())
            ids.append(packet.at(0));
        return ids;
    }

    void feed(const QByteArray& frame) { port->feed(frame); }

    // One valid answer per id. The 72h answer carries the current system time and the 88h answer
    // the current whole second, so both pass the time checks.
    void feedAnswer(char id)
    {
        switch (id) {
        case ID_70:
            feed(frameOf(QByteArray(1, ID_70), softwareVersion("SIM", 1)));
            break;
        case ID_74:
            feed(frameOf(QByteArray(1, ID_74), timeScales(0x0F)));
            break;
        case ID_72:
            feed(frameOf(QByteArray(1, ID_72), timeMessage(system_now)));
            break;
        case ID_52:
            feed(frameOf(hex("52 01 05 00 2D 78 00 2A")));
            break;
        case ID_60:
            feed(frameOf(QByteArray(1, ID_60), binr::Message60h()));
            break;
        case ID_88:
            feed(frameOf(QByteArray(1, ID_88), navigation(gnssSecond())));
            break;
        case ID_4B:
            feed(frameOf(QByteArray(1, ID_4B), binr::Message4Bh()));
            break;
        case ID_C2:
            feed(frameOf(QByteArray(1, ID_C2), BinrGnssReceiver::genValidMessageB2C2()));
            break;
        case ID_E7:
            feed(frameOf(hex("E7 05"), BinrGnssReceiver::genValidMessageD7hE7hPps()));
            break;
        }
    }

    // The six answers the state needs by default: on their own they rate as no 1PPS, and with one
    // edge the state is Ok.
    void feedAllRequired()
    {
        for (const char id : {ID_70, ID_74, ID_72, ID_52, ID_60, ID_88})
            feedAnswer(id);
    }

    // The second the last navigation message described, as the receiver would send it.
    TimePoint gnssSecond() const { return TimePoint(system_now.sec_since_1900, 0); }

    // An edge 0.9 s after the navigation message, `offset` off the GNSS time.
    void edge(nanoseconds offset = 0ns)
    {
        // The steady clock moves 900 ms so age checks see a gap. The stamp is gnssSecond + 1 s +
        // offset, which the acceptance test reads back as exactly the offset.
        steady += 900ms;
        receiver.onPpsReceived((gnssSecond() + 1s + offset).toChronoSystemClockTimePoint(), 0ns);
    }

    // Starts well away from zero, so stamps differ from a default time point.
    std::chrono::steady_clock::time_point steady{1000s};
    // 150 ms into a second: the navigation message for that second is handled 150 ms late, which
    // is the offset the mode without 1PPS reports.
    TimePoint system_now = TimePoint::fromSecondsSinceUnixEpoch(1700000000) + 150ms;
    std::shared_ptr<FakeSerialDevice> port = std::make_shared<FakeSerialDevice>();
    // Declared after port and the clocks, because the constructor and the injected clocks use
    // them.
    TestBinrReceiver receiver{port};
    std::vector<nanoseconds> offsets;
    QtMessageHandler previous_handler = nullptr;
};

class BinrGnssReceiverTest : public ::testing::Test, public Rig
{
};

TEST_F(BinrGnssReceiverTest, FirstTickSendsEveryRequestInOrder)
{
    // The first tick sends nine requests: the two configuration packets B2h and D7h first, then
    // the seven data requests.
    receiver.tick();

    const QList<QByteArray> expected = {
        hex("B2 02 00"), hex("D7 05 3A 01 40 42 0F 00"),
        hex("1B"),       hex("1E"),
        hex("1F 01"),    hex("24 0D"),
        hex("21 07"),    hex("27 01"),
        hex("2B 01"),
    };
    EXPECT_EQ(sent(), expected);
    // Each of the nine answer ids shows one request, stamped with the current steady time.
    for (const char id : {ID_C2, ID_E7, ID_70, ID_74, ID_72, ID_52, ID_60, ID_88, ID_4B}) {
        SCOPED_TRACE(int(quint8(id)));
        EXPECT_EQ(entry(id).requests, 1);
        EXPECT_EQ(entry(id).last_request_timestamp, steady);
    }
}

TEST_F(BinrGnssReceiverTest, UnansweredRequestsAreRepeatedAfter2sOr21s)
{
    receiver.tick();
    sent();
    const auto start = steady;
    struct Probe
    {
        nanoseconds at;
        bool config_sent, data_sent;
    };
    // Repeats need strictly more than the interval. Configuration goes out at 2.1 s but not at 2
    // s, then not at 4.1 s but again at 4.2 s. Data waits for 21.1 s.
    const Probe probes[] = {
        {2s, false, false},    {2100ms, true, false}, {4100ms, false, false},
        {4200ms, true, false}, {21s, true, false},    {21100ms, false, true},
    };
    for (const Probe& p : probes) {
        SCOPED_TRACE(p.at.count());
        steady = start + p.at;
        receiver.tick();
        const QList<char> ids = sentIds();
        EXPECT_EQ(ids.contains(char(0xB2)) && ids.contains(char(0xD7)), p.config_sent);
        EXPECT_EQ(ids.contains(0x1B), p.data_sent);
        // Nothing but the requests may go out: two for configuration and seven for data.
        EXPECT_EQ(ids.size(), (p.config_sent ? 2 : 0) + (p.data_sent ? 7 : 0));
    }
}

TEST_F(BinrGnssReceiverTest, AnsweredConfigurationIsAskedAgainAfter21sIfRightAnd7sIfNot)
{
    struct Case
    {
        quint16 reported_status;
        nanoseconds quiet_until;
    };
    const Case cases[] = {{binr::MessageB2C2h::EnabledCheckSumFlag, 21s}, {0, 7s}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported_status);
        // Restarted for every case, so each one begins with a first tick that sends everything.
        receiver.stop();
        receiver.start();
        receiver.tick();
        sent();
        steady += 500ms;
        binr::MessageB2C2h answer;
        answer.status = c.reported_status;
        feed(frameOf(QByteArray(1, ID_C2), answer));
        // The deadline counts from the answer: nothing at exactly quiet_until, and B2h once 100 ms
        // past it.
        const auto answered = steady;

        steady = answered + c.quiet_until;
        receiver.tick();
        EXPECT_FALSE(sentIds().contains(char(0xB2)));
        steady = answered + c.quiet_until + 100ms;
        receiver.tick();
        EXPECT_TRUE(sentIds().contains(char(0xB2)));
    }
}

TEST_F(BinrGnssReceiverTest, AnsweredDataIsAskedAgainOnceTheAnswerIs15sOld)
{
    receiver.tick();
    sent();
    steady += 1s;
    // Answered 1 s after the request, so the data request returns once the answer is just over 15
    // s old. That is 16.1 s after the request, earlier than the 21 s repeat for unanswered data.
    feedAnswer(ID_70);
    const auto answered = steady;

    steady = answered + 15s;
    receiver.tick();
    EXPECT_FALSE(sentIds().contains(0x1B));
    steady = answered + 15s + 100ms;
    receiver.tick();
    EXPECT_TRUE(sentIds().contains(0x1B));
}

TEST_F(BinrGnssReceiverTest, RequestThatThePortDoesNotTakeWholeIsNotCountedAndGoesAgain)
{
    // With the port taking the request frames only in part, no request may be counted as sent.
    port->write_limit = 3;
    receiver.tick();
    EXPECT_EQ(entry(ID_88).requests, 0);
    EXPECT_EQ(entry(ID_C2).requests, 0);

    // -1 lifts the limit, and the partial bytes are discarded so that sent() sees whole frames.
    // Since no request was counted, all nine go out again.
    port->write_limit = -1;
    port->written.clear();
    receiver.tick();
    EXPECT_EQ(sent().size(), 9);
    EXPECT_EQ(entry(ID_88).requests, 1);
}

TEST_F(BinrGnssReceiverTest, ResetWritesTheRestartFrameAndHoldsRequestsForOneSecond)
{
    receiver.tick();
    sent();
    receiver.resetReceiver();
    // The restart frame is written at once, outside the request cycle.
    EXPECT_EQ(port->written, frameOf(hex("01 00 01 21 01 00 01")));
    port->written.clear();

    // One nanosecond short of a second the port is still silent; at exactly one second the hold
    // ends.
    steady += 999999999ns;
    receiver.tick();
    EXPECT_TRUE(port->written.isEmpty());
    steady += 1ns;
    receiver.tick();
    // The reset forgot every request, so all go out again at once.
    EXPECT_EQ(sent().size(), 9);
}

TEST_F(BinrGnssReceiverTest, StoppedReceiverSendsNothingAndOnlyCountsInput)
{
    receiver.stop();
    receiver.tick();
    EXPECT_TRUE(port->written.isEmpty());
    feedAnswer(ID_88);
    EXPECT_EQ(entry(ID_88).valid_responses, 0);
    // Every byte of the frame is counted as discarded, and none of it is taken as an answer.
    EXPECT_EQ(receiver.receiverMetrics().discarded_bytes,
              frameOf(QByteArray(1, ID_88), navigation(gnssSecond())).size());
    EXPECT_EQ(receiver.state(), StateData::GnssStateDisabled);
}

TEST_F(BinrGnssReceiverTest, StateRatesTheLinkByItsFirstMissingPart)
{
    struct Case
    {
        const char* name;
        std::function<void(Rig&)> setup;
        int state;
    };
    // The state names the first thing missing: bytes, then frames, then 1PPS, then fresh answers.
    // A 1PPS more than 2.3 s old counts as missing again.
    const Case cases[] = {
        {"nothing received", [](Rig&) {}, StateData::GnssStateErrorNoData},
        {"bytes without frames", [](Rig& t) { t.feed(hex("AB CD EF")); },
         StateData::GnssStateErrorParsing},
        {"answers without 1PPS", [](Rig& t) { t.feedAllRequired(); },
         StateData::GnssStateErrorNoOnePPS},
        {"one required answer stale",
         [](Rig& t) {
             t.feedAnswer(ID_70);
             // 31 s pass after the 70h answer, enough for it to count as stale when the state is
             // rated.
             t.steady += 31s;
             for (const char id : {ID_74, ID_72, ID_52, ID_60, ID_88})
                 t.feedAnswer(id);
             t.edge();
         },
         StateData::GnssStateErrorInvalidData},
        {"all good",
         [](Rig& t) {
             t.feedAllRequired();
             t.edge();
         },
         StateData::GnssStateOk},
        {"1PPS older than 2.3 s",
         [](Rig& t) {
             t.feedAllRequired();
             t.edge();
             // The edge is 1 ns past the allowed age of 2.3 s.
             t.steady += 2300ms + 1ns;
         },
         StateData::GnssStateErrorNoOnePPS},
        {"time answers only, all data required",
         [](Rig& t) {
             for (const char id : {ID_74, ID_72, ID_88})
                 t.feedAnswer(id);
             t.edge();
         },
         StateData::GnssStateErrorInvalidData},
        {"time answers only, time data required",
         [](Rig& t) {
             // Lowers the requirement to the time answers 74h, 72h and 88h.
             t.receiver.setRequestAllDataToStateOk(false);
             for (const char id : {ID_74, ID_72, ID_88})
                 t.feedAnswer(id);
             t.edge();
         },
         StateData::GnssStateOk},
        {"answers without 1PPS in the mode without it",
         [](Rig& t) {
             // In this mode the answers alone give Ok, with no edge at all.
             t.receiver.setSynchronizationEvenWithoutOnePPS(true);
             t.feedAllRequired();
         },
         StateData::GnssStateOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        c.setup(t);
        // One tick runs before the state is read, as it would in normal running.
        t.receiver.tick();
        EXPECT_EQ(t.receiver.state(), c.state);
    }
}

TEST_F(BinrGnssReceiverTest, NavigationMessageIsCheckedBeforeItBecomesTheReference)
{
    struct Case
    {
        const char* name;
        std::function<void(binr::Message88h&)> change;
        BinrGnssReceiver::ProcessStatus status;
        const char* log;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The rms bound is inclusive: 100 m is accepted and 100.5 m ignored. A week of -1 and a count
    // of one whole week in milliseconds are both invalid.
    const Case cases[] = {
        {"no solution", [](binr::Message88h& m) { m.solution_status = 0x10; },
         BinrGnssReceiver::IGNORED, "solution was not obtained"},
        {"negative rms", [](binr::Message88h& m) { m.rms_m = -1; }, BinrGnssReceiver::INVALID,
         "( -1 ) is invalid (negative)"},
        {"rms not a number", [=](binr::Message88h& m) { m.rms_m = nan; }, BinrGnssReceiver::INVALID,
         "is invalid"},
        {"rms of 100 m", [](binr::Message88h& m) { m.rms_m = 100; }, BinrGnssReceiver::VALID,
         "received x88"},
        {"rms over 100 m", [](binr::Message88h& m) { m.rms_m = 100.5f; }, BinrGnssReceiver::IGNORED,
         "( 100.5 ) is more than 100 meters"},
        {"negative week", [](binr::Message88h& m) { m.gps_week_number = -1; },
         BinrGnssReceiver::INVALID, "no valid time"},
        {"milliseconds beyond the week",
         [](binr::Message88h& m) { m.msecs_in_week = binr::FP80(604800000.0L); },
         BinrGnssReceiver::INVALID, "no valid time"},
        {"latitude not a number",
         [](binr::Message88h& m) { m.latitude_rad = std::numeric_limits<double>::infinity(); },
         BinrGnssReceiver::INVALID, "coordinates"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        // The previous second's reference is in place; a refused message must not leave it
        // for the next edge, which would then be a whole second off.
        t.feedAnswer(ID_88);
        const BinrMessageMetrics before = t.entry(ID_88);
        ASSERT_TRUE(t.receiver.referenceTime().isValid());
        // Both clocks move one second, so the new message describes the next second.
        t.steady += 1s;
        t.system_now = t.system_now + 1s;
        binr::Message88h message = navigation(t.gnssSecond());
        c.change(message);
        t.feed(frameOf(QByteArray(1, ID_88), message));

        const BinrMessageMetrics after = t.entry(ID_88);
        // Each outcome moves exactly one of the three counters, by one; the bool compares as 0 or
        // 1.
        EXPECT_EQ(after.valid_responses - before.valid_responses,
                  c.status == BinrGnssReceiver::VALID);
        EXPECT_EQ(after.ignored_responses - before.ignored_responses,
                  c.status == BinrGnssReceiver::IGNORED);
        EXPECT_EQ(after.invalid_responses - before.invalid_responses,
                  c.status == BinrGnssReceiver::INVALID);
        // Ignored answers still show the receiver is talking; invalid ones do not.
        EXPECT_EQ(after.last_response_timestamp == t.steady, c.status != BinrGnssReceiver::INVALID);
        EXPECT_FALSE(g_messages.filter(c.log).isEmpty()) << g_messages.join('\n').toStdString();
        // Only a valid message sets the reference to its own second; every refused one clears the
        // previous reference.
        if (c.status == BinrGnssReceiver::VALID) {
            EXPECT_EQ(t.receiver.referenceTime(), t.gnssSecond());
        } else {
            EXPECT_FALSE(t.receiver.referenceTime().isValid());
        }
        // The edge then yields an offset only after a valid message.
        t.edge();
        EXPECT_EQ(t.offsets.size(), c.status == BinrGnssReceiver::VALID ? 1u : 0u);
    }
}

TEST_F(BinrGnssReceiverTest, UnreadableNavigationMessageAlsoDropsTheReference)
{
    feedAnswer(ID_88);
    ASSERT_TRUE(receiver.referenceTime().isValid());
    // The trailing zero byte keeps the packet from reading as a 88h message. It counts as invalid
    // and clears the reference, just like a refused message.
    QByteArray packet = binr::encodeMessage(QByteArray(1, ID_88), navigation(gnssSecond()));
    packet.append('\0');
    feed(frameOf(packet));

    EXPECT_EQ(entry(ID_88).invalid_responses, 1);
    EXPECT_FALSE(receiver.referenceTime().isValid());
}

TEST_F(BinrGnssReceiverTest, AcceptedNavigationMessageSetsPositionAndPairsWithTheNextEdge)
{
    // delay() reports the cable delay in seconds, so 253 ns reads as 253e-9. The offset itself is
    // not corrected by it.
    receiver.setSourceCableDelay(253ns);
    feedAnswer(ID_88);
    EXPECT_DOUBLE_EQ(receiver.latitude(), 45.0);
    EXPECT_DOUBLE_EQ(receiver.longitude(), -30.0);

    // An edge 200 µs late against the reference gives an offset of exactly 200 µs.
    edge(200us);
    ASSERT_EQ(offsets.size(), 1u);
    EXPECT_EQ(offsets[0], 200us);
    EXPECT_DOUBLE_EQ(receiver.delay(), 253e-9);
}

TEST_F(BinrGnssReceiverTest, ModeWithoutOnePpsTakesTheOffsetFromTheNavigationMessage)
{
    receiver.setSynchronizationEvenWithoutOnePPS(true);
    feedAnswer(ID_88);
    ASSERT_EQ(offsets.size(), 1u);
    EXPECT_EQ(offsets[0], 150ms); // handled 150 ms into the second it describes
}

TEST_F(BinrGnssReceiverTest, TimeMessageIsCheckedAgainstTheTimeScaleParameters)
{
    struct Case
    {
        const char* name;
        quint8 scales_status;
        nanoseconds scales_age;
        std::function<void(binr::Message72h&)> change;
        BinrGnssReceiver::ProcessStatus status;
        const char* log;
    };
    // 74h scale data ages out at 60 s: a 72h message 59 s later is accepted, and one exactly 60 s
    // later is ignored as out of date.
    const Case cases[] = {
        {"UTC accepted", 0x0F, 1s, [](binr::Message72h&) {}, BinrGnssReceiver::VALID,
         "received x72"},
        {"scale deviation unknown", 0x0F, 1s,
         [](binr::Message72h& m) { m.gps_utc_scale_deviation_sec = 0; }, BinrGnssReceiver::IGNORED,
         "has not knew"},
        {"74h almost a minute old", 0x0F, 59s, [](binr::Message72h&) {}, BinrGnssReceiver::VALID,
         "received x72"},
        {"74h a minute old", 0x0F, 60s, [](binr::Message72h&) {}, BinrGnssReceiver::IGNORED,
         "out of date"},
        {"UTC(SU) valid but UTC expected", binr::Message74h::UTC_SU_VALID, 1s,
         [](binr::Message72h& m) { m.time_scale_type = binr::Message72h::UTC_SU; },
         BinrGnssReceiver::IGNORED, "scale type: 2"},
        {"UTC(SU) not valid", binr::Message74h::UTC_VALID, 1s,
         [](binr::Message72h& m) { m.time_scale_type = binr::Message72h::UTC_SU; },
         BinrGnssReceiver::IGNORED, "non valid"},
        {"unknown scale", 0xFF, 1s, [](binr::Message72h& m) { m.time_scale_type = 7; },
         BinrGnssReceiver::IGNORED, "non valid"},
        {"negative week", 0x0F, 1s, [](binr::Message72h& m) { m.gps_week_number = -5; },
         BinrGnssReceiver::INVALID, "Negative week"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        // 74h comes first, and the steady clock moves by its age before 72h arrives.
        t.feed(frameOf(QByteArray(1, ID_74), timeScales(c.scales_status)));
        t.steady += c.scales_age;
        binr::Message72h message = timeMessage(t.system_now);
        c.change(message);
        t.feed(frameOf(QByteArray(1, ID_72), message));

        const BinrMessageMetrics counters = t.entry(ID_72);
        EXPECT_EQ(counters.valid_responses, c.status == BinrGnssReceiver::VALID);
        EXPECT_EQ(counters.ignored_responses, c.status == BinrGnssReceiver::IGNORED);
        EXPECT_EQ(counters.invalid_responses, c.status == BinrGnssReceiver::INVALID);
        EXPECT_FALSE(g_messages.filter(c.log).isEmpty()) << g_messages.join('\n').toStdString();
    }
}

TEST_F(BinrGnssReceiverTest, TimeMessageOfEveryReferenceScaleIsAcceptedMoscowTimeShifted)
{
    using Scale = orb::AbstractGnssReceiver::TimeScale;
    struct Case
    {
        Scale reference;
        quint8 type;
        quint8 valid_flag;
        bool moscow_time; // counted 3 h ahead of UTC
    };
    const Case cases[] = {
        {Scale::Gps, binr::Message72h::GPS_SCALE, binr::Message74h::GPS_VALID, false},
        {Scale::Glonass, binr::Message72h::GLONASS_SCALE, binr::Message74h::GLONASS_VALID, true},
        {Scale::Utc, binr::Message72h::UTC, binr::Message74h::UTC_VALID, false},
        {Scale::UtcSu, binr::Message72h::UTC_SU, binr::Message74h::UTC_SU_VALID, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        Rig t;
        t.receiver.setReferenceTimeScale(c.reference);
        t.feed(frameOf(QByteArray(1, ID_74), timeScales(c.valid_flag)));
        const binr::Message72h message = timeMessage(t.system_now, c.type);
        t.feed(frameOf(QByteArray(1, ID_72), message));

        EXPECT_EQ(t.entry(ID_72).valid_responses, 1);
        // Reads back the same week and milliseconds the message carries.
        const TimePoint read = TimePoint::fromGpsTime(
            message.gps_week_number, double(message.msecs_in_week.data), t.system_now);
        // For GLONASS and UTC(SU) the logged reference must be 3 h earlier than the raw reading.
        const TimePoint reference = c.moscow_time ? read - 3h : read;
        EXPECT_FALSE(g_messages.filter("received x72 timestamp reftime: \"" + reference.toString())
                         .isEmpty())
            << g_messages.join('\n').toStdString();
    }
}

TEST_F(BinrGnssReceiverTest, SecondTimeMessageWithinHalfASecondIsSpamButStillAnAnswer)
{
    feedAnswer(ID_74);
    feedAnswer(ID_72);
    // 300 ms after an accepted 72h, the next one is ignored as spam but still stamps the last
    // response.
    steady += 300ms;
    feedAnswer(ID_72);

    EXPECT_EQ(entry(ID_72).valid_responses, 1);
    EXPECT_EQ(entry(ID_72).ignored_responses, 1);
    EXPECT_EQ(entry(ID_72).last_response_timestamp, steady);
    EXPECT_FALSE(g_messages.filter("spam_limit").isEmpty());

    // 201 ms after the ignored one, yet 501 ms after the accepted one: the half-second window
    // counts from the last accepted message.
    steady += 201ms;
    feedAnswer(ID_72);
    EXPECT_EQ(entry(ID_72).valid_responses, 2);
}

TEST_F(BinrGnssReceiverTest, SatelliteMessagesFillCountsAndTheVisibleList)
{
    // Systems 1, 2, 9 and 4, then number, slot, elevation, azimuth (16 bits) and SNR.
    feed(frameOf(hex("52"
                     "01 05 00 2D 78 00 2A"
                     "02 03 FC 3C 0A 00 28"
                     "09 07 00 0A 2C 01 10"
                     "04 21 00 05 10 27 11")));
    binr::Message60h used;
    used.gps_count = 6;
    used.glonass_count = 4;
    feed(frameOf(QByteArray(1, ID_60), used));

    const orb::visible_satellite_list list = receiver.visibleSatteliteList();
    ASSERT_EQ(list.size(), 4);
    EXPECT_EQ(list[0].satellite_system, orb::satellite_gps);
    EXPECT_EQ(list[1].satellite_system, orb::satellite_glonass);
    // A system the receiver does not know still yields an entry, marked satellite_undef.
    EXPECT_EQ(list[2].satellite_system, orb::satellite_undef);
    EXPECT_EQ(list[3].satellite_system, orb::satellite_sbas);
    EXPECT_EQ(list[1].on_board_number, 3);
    // The frequency slot is read as signed.
    EXPECT_EQ(list[1].carrier_frequency_slot_number, -4);
    EXPECT_EQ(list[1].height_mask_degrees, 60);
    EXPECT_EQ(list[2].azimuth_degrees, 300);
    // The azimuth field is 16 bits, so 10000 comes through whole.
    EXPECT_EQ(list[3].azimuth_degrees, 10000);
    EXPECT_EQ(list[0].signal_noise_ratio, 42);
    // The used counts come from 60h, separately from the visible list.
    EXPECT_EQ(receiver.gpsSatelliteCount(), 6);
    EXPECT_EQ(receiver.glonassSatelliteCount(), 4);
}

TEST_F(BinrGnssReceiverTest, SoftwareVersionIsLoggedCleanOnceAndAChangeIsIgnored)
{
    // The id carries an escape sequence and a line break. The logged line must keep the printable
    // text and the serial number but lose those control bytes.
    feed(frameOf(QByteArray(1, ID_70), softwareVersion("NV08C\x1b[2J\r\nEVIL", 4711)));
    EXPECT_EQ(entry(ID_70).valid_responses, 1);
    const QStringList received = g_messages.filter("has been received");
    ASSERT_EQ(received.size(), 1);
    EXPECT_TRUE(received[0].contains("NV08C[2JEVIL")) << received[0].toStdString();
    EXPECT_FALSE(received[0].contains(QChar(0x1b)));
    EXPECT_TRUE(received[0].contains("4711"));

    // The same version again still counts as valid.
    feed(frameOf(QByteArray(1, ID_70), softwareVersion("NV08C\x1b[2J\r\nEVIL", 4711)));
    EXPECT_EQ(entry(ID_70).valid_responses, 2);

    // A different version within the session is ignored and logged once as a change.
    feed(frameOf(QByteArray(1, ID_70), softwareVersion("OTHER", 1)));
    EXPECT_EQ(entry(ID_70).ignored_responses, 1);
    EXPECT_EQ(g_messages.filter("has been changed").size(), 1);

    // A new session forgets the version: the next one is the first again.
    receiver.stop();
    receiver.start();
    feed(frameOf(QByteArray(1, ID_70), softwareVersion("THIRD", 2)));
    EXPECT_EQ(entry(ID_70).valid_responses, 3);
    EXPECT_EQ(g_messages.filter("has been changed").size(), 1);
}

TEST_F(BinrGnssReceiverTest, FramesThatCannotBeHandledAreCountedWhereTheyBelong)
{
    struct Case
    {
        const char* name;
        QByteArray frame;
        qlonglong unknown;
        qlonglong c2_invalid;
        qlonglong e7_valid;
    };
    QByteArray bad_checksum = frameOf(hex("C2 02 00"));
    // Flipping one bit of the first checksum byte, which sits before the second checksum byte, DLE
    // and ETX, spoils the checksum, and such a frame is counted nowhere.
    bad_checksum[bad_checksum.size() - 4] = char(bad_checksum.at(bad_checksum.size() - 4) ^ 1);
    // E7h needs the 05h sub-id to be known, and C2h must have its exact length, otherwise it
    // counts as invalid under C2h.
    const Case cases[] = {
        {"unknown id", frameOf(hex("99 01 02")), 1, 0, 0},
        {"E7h without 05h", frameOf(hex("E7 06 3A 01 40 42 0F 00")), 1, 0, 0},
        {"E7h alone", frameOf(hex("E7")), 1, 0, 0},
        {"E7h 05h", frameOf(hex("E7 05 3A 01 40 42 0F 00")), 0, 0, 1},
        {"C2h too long", frameOf(hex("C2 02 00 00")), 0, 1, 0},
        {"C2h too short", frameOf(hex("C2 02")), 0, 1, 0},
        {"checksum wrong", bad_checksum, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig t;
        t.feed(c.frame);
        EXPECT_EQ(t.receiver.receiverMetrics().unknow_packets, c.unknown);
        EXPECT_EQ(t.entry(ID_C2).invalid_responses, c.c2_invalid);
        EXPECT_EQ(t.entry(ID_E7).valid_responses, c.e7_valid);
    }
}

TEST_F(BinrGnssReceiverTest, MetricsTextHoldsEveryReceiverAndFramerLine)
{
    // Twelve 88h answers and one C2h answer make 13 frames for the framer.
    receiver.tick();
    for (int i = 0; i < 12; ++i) {
        feedAnswer(ID_88);
        steady += 1s;
    }
    feedAnswer(ID_C2);

    const QString text = receiver.metrics();
    const int framer_header = text.indexOf("# HELP orb_binr_framer orb_binr_framer \n"
                                           "# TYPE orb_binr_framer counter\n");
    const int pps_header = text.indexOf("# TYPE orb_pps_receiver counter\n");
    ASSERT_TRUE(text.startsWith("# HELP orb_binr_receiver orb_binr_receiver \n"
                                "# TYPE orb_binr_receiver counter\n"));
    ASSERT_GT(framer_header, 0);
    ASSERT_GT(pps_header, framer_header);

    // The sections follow one another: receiver, framer, then 1PPS. mid(2) drops each section's
    // HELP and TYPE lines.
    const QStringList receiver_lines =
        text.left(framer_header).split('\n', Qt::SkipEmptyParts).mid(2);
    const QStringList framer_lines =
        text.mid(framer_header, pps_header - framer_header).split('\n', Qt::SkipEmptyParts).mid(2);
    // 4 receiver-wide lines plus 36 per-message lines give 40 lines, and the framer contributes
    // 13.
    EXPECT_EQ(receiver_lines.filter("{name=").size(), 4);
    EXPECT_EQ(receiver_lines.filter("{message=").size(), 36);
    EXPECT_EQ(receiver_lines.size(), 40);
    EXPECT_EQ(framer_lines.size(), 13);
    EXPECT_TRUE(
        receiver_lines.contains("orb_binr_receiver{message=\"88h\",name=\"valid_responses\"} 12"));
    EXPECT_TRUE(receiver_lines.contains("orb_binr_receiver{message=\"c2h\",name=\"requests\"} 1"));
    EXPECT_TRUE(receiver_lines.contains("orb_binr_receiver{message=\"4bh\",name=\"requests\"} 1"));
    EXPECT_TRUE(receiver_lines.contains("orb_binr_receiver{name=\"sessions\"} 1"));
    EXPECT_TRUE(framer_lines.contains("orb_binr_framer{name=\"frames_send_cnt\"} 13"));
}

TEST_F(BinrGnssReceiverTest, LastResponseIsHandedOutAsFieldsOrAsItsBytes)
{
    binr::Message60h used;
    used.gps_count = 6;
    used.hdop = 1.5f;
    feed(frameOf(QByteArray(1, ID_60), used));

    // The packed data is the message body without its id, as encodeMessage gives with an empty id.
    // The hash holds the fields by name.
    EXPECT_EQ(receiver.getLastResponseAsPackedData(ID_60), binr::encodeMessage(QByteArray(), used));
    EXPECT_EQ(receiver.getLastResponseAsHash(ID_60).value("gps_count").toInt(), 6);
    // An id that was never answered gives an empty hash, and an id the receiver keeps no answer
    // for gives empty bytes.
    EXPECT_TRUE(receiver.getLastResponseAsHash(ID_72).isEmpty());
    EXPECT_TRUE(receiver.getLastResponseAsPackedData(0x13).isEmpty());
}

} // namespace
