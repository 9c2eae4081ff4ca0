/*
 * Tests the service's endpoint for old ZRD monitors on the old communication port. The four tests
 * cover the state answer cached at construction, the five monitor methods called over the wire, a
 * port already taken by another listener, and shutdown. ServiceRig starts the service with stored
 * settings and a forced receiver, and RemintClient calls methods by name on METHODS. Ticks are
 * sent straight to the service. Answers are then polled, because the communicator's thread picks
 * up each tick on its own.
 */
#include "service.h"

#include "remint_client/remint_client.h"
#include "service_rig/service_rig.h"

#include "message_capture.h"

#include <orb_types/protocol.h>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTimerEvent>
#include <QtEndian>

#include <functional>
#include <thread>

using namespace std::chrono_literals;
using orb::Service;
using orb::StateData;
using orb::test::MessageCapture;
using orb::test::RemintClient;
using orb::test::ServiceRig;

namespace {

// KEY is presented when connecting, and METHODS names the object that every call addresses.
const QByteArray KEY = "{b669ab5b-1d54-430f-9d62-97eb6b335259}";
const QByteArray METHODS = "service_controller";

// One turn of the service's 500 ms tick, without waiting for it.
void tick(Service& service)
{
    // sendEvent runs synchronously, so the service has handled the tick by the time this returns.
    QTimerEvent event(0);
    QCoreApplication::sendEvent(&service, &event);
}

// Big-endian read with no bounds check, so the caller must know the answer holds offset plus 8
// bytes.
qint64 int64At(const QByteArray& bytes, int offset)
{
    return qFromBigEndian<qint64>(bytes.constData() + offset);
}

// The source text at the end of a state answer.
QString sourceOf(const QByteArray& answer)
{
    // The satellite count at byte 96 decides where the text starts. With 0 satellites, the text's
    // byte length sits at 104 and the text itself at 108; the 10 UTF-16 units of "Standalone" end
    // at byte 128.
    const qint32 satellites = qFromBigEndian<qint32>(answer.constData() + 96);
    const int at = 104 + 4 * satellites;
    const quint32 length = qFromBigEndian<quint32>(answer.constData() + at);
    QString text;
    // Reads whole big-endian UTF-16 units only, so an odd trailing byte is ignored.
    for (quint32 i = 0; i + 1 < length; i += 2)
        text += QChar(qFromBigEndian<quint16>(answer.constData() + at + 4 + i));
    return text;
}

// The state answer, asked for until it satisfies `wanted`: a tick reaches the communicator's
// thread on its own way, not with the monitor's call.
QByteArray stateAnswer(RemintClient& client,
                       const std::function<bool(const QByteArray&)>& wanted = {})
{
    // Without a predicate the loop runs once. After 5 s the last answer is returned even if
    // unwanted, while a missing or error reply returns an empty array at once.
    const QDeadlineTimer deadline(5000);
    QByteArray answer;
    do {
        const auto reply = client.call(METHODS, "state_answer()", "QByteArray");
        if (!reply || reply->isError())
            return QByteArray();
        answer = RemintClient::fromValue<QByteArray>(reply->value).value_or(QByteArray());
    } while (wanted && !wanted(answer) && !deadline.hasExpired());
    return answer;
}

TEST(ServiceOldZrdTest, MonitorConnectingBeforeTheFirstTickGetsTheConstructionTimeCache)
{
    ServiceRig rig;
    // Settings are stored before start so that they land in the cache built at construction.
    rig.store({{"offset_limit", 1234}, {"correction_max_step_msecs", 7}});
    Service& service = rig.start();
    // Later changes reach the monitor only with a tick, and the main event loop does not turn
    // until the call below has been answered.
    rig.advance(10min);
    rig.receiver->force(StateData::GnssStateOk);

    RemintClient client;
    ASSERT_TRUE(client.connectWhenListening(orb::OLD_COMMUNICATION_PORT, KEY));
    const QByteArray first = stateAnswer(client);
    // 108 fixed bytes plus 20 bytes for "Standalone", with no satellite entries.
    ASSERT_EQ(first.size(), 108 + 2 * 10);
    EXPECT_EQ(int64At(first, 5), 0);     // uptime at construction
    EXPECT_EQ(int64At(first, 53), 1234); // offset limit
    EXPECT_EQ(int64At(first, 61), 7);    // correction step
    EXPECT_EQ(first.at(79), 1);          // the receiver still disabled
    EXPECT_EQ(sourceOf(first), "Standalone");

    tick(service);
    const QByteArray ticked =
        stateAnswer(client, [](const QByteArray& answer) { return int64At(answer, 5) != 0; });
    // 600000 ms is the 10 minutes advanced before connecting.
    EXPECT_EQ(int64At(ticked, 5), 600000);
    EXPECT_EQ(ticked.at(79), 4);
    EXPECT_EQ(sourceOf(ticked), "GPS Receiver");
}

TEST(ServiceOldZrdTest, MonitorCallsTheFiveMethodsOverTheWire)
{
    ServiceRig rig;
    // The path cannot open, so the receiver's state comes only from force and setCounts.
    rig.store({{"gps_port", "/nonexistent/orb-gnss"}});
    MessageCapture capture; // the port's open failures
    Service& service = rig.start();
    // The port is already bound here, so a plain connectTo is enough.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.state().isRemintPortBound(); }, 5000));
    rig.receiver->force(StateData::GnssStateOk);
    rig.receiver->setCounts(6, 4);
    rig.advance(90s);
    tick(service);

    RemintClient client;
    ASSERT_TRUE(client.connectTo(orb::OLD_COMMUNICATION_PORT, KEY));

    const QByteArray answer =
        stateAnswer(client, [](const QByteArray& answer) { return int64At(answer, 5) != 0; });
    // 90000 ms matches the 90 s advance.
    EXPECT_EQ(int64At(answer, 5), 90000);
    EXPECT_EQ(answer.at(79), 4);
    // Minute 0 from the start, minute 1 now: visible GPS and GLONASS, used GPS and GLONASS.
    EXPECT_EQ(answer.mid(96, 12).toHex(), "000000020000000000000604");
    EXPECT_EQ(qFromBigEndian<qint32>(answer.constData() + 108), 1); // work type GNSS
    EXPECT_EQ(sourceOf(answer), "GPS Receiver");

    const auto test_state = client.call(METHODS, "test_state()", "");
    ASSERT_TRUE(test_state);
    EXPECT_TRUE(test_state->type.isEmpty());
    EXPECT_TRUE(test_state->value.isEmpty());

    const auto valid = client.call(METHODS, "is_gps_valid()", "bool");
    ASSERT_TRUE(valid);
    EXPECT_EQ(valid->type, "bool");
    EXPECT_EQ(valid->value.toHex(), "01");

    // Starts 1 ms early so that a stamp truncated to milliseconds still compares not earlier.
    const QDateTime before = QDateTime::currentDateTimeUtc().addMSecs(-1);
    const auto time = client.call(METHODS, "currentTime()", "QByteArray");
    ASSERT_TRUE(time);
    const QByteArray stamp = RemintClient::fromValue<QByteArray>(time->value).value_or("");
    // The first 4 bytes are the Julian day and the next 4 are milliseconds since midnight; the
    // ninth byte is not checked.
    ASSERT_EQ(stamp.size(), 9);
    const QDateTime sent(
        QDate::fromJulianDay(qFromBigEndian<quint32>(stamp.constData())),
        QTime::fromMSecsSinceStartOfDay(int(qFromBigEndian<quint32>(stamp.constData() + 4))),
        Qt::UTC);
    EXPECT_LE(before, sent);
    EXPECT_LE(sent, QDateTime::currentDateTimeUtc());

    // The request's fields are not read; primary follows the receiver.
    const auto status = [&] {
        // The request bytes are arbitrary. The answer's second byte is 01 while the receiver is Ok
        // and 00 after ErrorNoData.
        const auto reply =
            client.call(METHODS, "on_status_request(zrd::zrd_server_state_request)",
                        "zrd::zrd_server_state_answer", {"zrd::zrd_server_state_request"},
                        {QByteArray::fromHex("010101")});
        return reply ? reply->type + ":" + reply->value.toHex() : QByteArray("no answer");
    };
    EXPECT_EQ(status(), "zrd::zrd_server_state_answer:0101");
    rig.receiver->force(StateData::GnssStateErrorNoData);
    tick(service);
    QByteArray refreshed = status();
    // Polled for up to 5 s, because the new receiver state reaches the answer only after the tick
    // crosses threads.
    for (const QDeadlineTimer deadline(5000);
         refreshed != "zrd::zrd_server_state_answer:0100" && !deadline.hasExpired();)
        refreshed = status();
    EXPECT_EQ(refreshed, "zrd::zrd_server_state_answer:0100");
}

TEST(ServiceOldZrdTest, TakenMonitorPortIsReportedAndTheRestRunsOn)
{
    QTcpServer other;
    // Holding the port first makes the service's listen fail.
    ASSERT_TRUE(other.listen(QHostAddress::Any, orb::OLD_COMMUNICATION_PORT));
    ServiceRig rig;
    MessageCapture capture;
    Service& service = rig.start();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return capture.contains(QtWarningMsg, "Unable to listen 53808 port for communication "
                                                  "with an old ZRD monitor. Cause: ");
        },
        5000));
    // The NTP primary port being bound shows that startup went on past the failure.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.state().isNtpPrimaryPortBound(); }, 5000));
    const StateData state = service.state();
    EXPECT_FALSE(state.isRemintPortBound());
    EXPECT_TRUE(state.errorFlags() & orb::REMINT_PORT_ERROR_MASK);

    QSignalSpy states(&service, &Service::serviceStateChanged);
    tick(service);
    // A tick still emits exactly one state change with the monitor port down.
    EXPECT_EQ(states.count(), 1);
    EXPECT_TRUE(orb::test::threadRuns("oldzrd"));
}

TEST(ServiceOldZrdTest, DeletedServiceEndsTheOldZrdThreadAndItsConnections)
{
    ServiceRig rig;
    rig.start();
    RemintClient client;
    ASSERT_TRUE(client.connectWhenListening(orb::OLD_COMMUNICATION_PORT, KEY));
    // A non-empty answer proves the connection is live before shutdown.
    ASSERT_FALSE(stateAnswer(client).isEmpty());

    // At shut-down the main event loop ends right after the service: nothing more turns it.
    rig.service.reset();
    EXPECT_TRUE(client.waitForDisconnected());
    const QDeadlineTimer deadline(5000);
    // The thread's end is polled every 10 ms for up to 5 s.
    while (!deadline.hasExpired() && orb::test::threadRuns("oldzrd"))
        std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(orb::test::threadRuns("oldzrd"));
}

} // namespace
