/*
 * Exercises an NtpResponder over real UDP on loopback. Each fixture binds a responder to a port
 * the OS reported free, and a Peer socket sends raw NTP bytes and reads replies with a bounded
 * wait. answered() tells whether a datagram got a reply by following it with a valid probe and
 * checking whose transmit value the first reply echoes, so a dropped datagram is detected without
 * waiting out the timeout. The tests cover published values, version, mode and size rules, repeat
 * suppression and its bounded memory, the per-turn read limit, the synchronization rules, the
 * reference-time clamp and bind failures.
 */
#include "ntp_responder.h"

#include "message_capture.h"

#include <orb_types/ntp_packet.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QNetworkDatagram>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QUdpSocket>

#include <cstring>
#include <memory>
#include <optional>

using orb::NtpPacket;
using orb::NtpReferenceIdentifier;
using orb::NtpResponder;
using orb::NtpTimeStamp;
using orb::TimePoint;

namespace {

quint16 freePort()
{
    // Port 0 lets the OS choose an unused IPv4 port; the probe socket closes on return, which
    // frees that number for the responder to bind.
    QUdpSocket probe;
    probe.bind(QHostAddress(QHostAddress::AnyIPv4), 0);
    return probe.localPort();
}

NtpTimeStamp randomStamp()
{
    NtpTimeStamp stamp;
    // Eight random bytes make each request's transmit value distinct with high probability, which
    // both the repeat filter and the origin matching in answered() depend on.
    const quint64 value = QRandomGenerator::global()->generate64();
    std::memcpy(static_cast<void*>(&stamp), &value, sizeof stamp);
    return stamp;
}

NtpPacket clientRequest(int version = 4)
{
    NtpPacket packet;
    packet.setVnFieldValue(version);
    // Mode 3 is the NTP client mode, the only one the responder answers.
    packet.setModeFieldValue(3);
    packet.transmit = randomStamp();
    return packet;
}

QByteArray bytesOf(const NtpPacket& packet, int size = NtpPacket::minimalPacketSize())
{
    // Copies at most maximalPacketSize bytes of the packet's memory and pads the rest with 0x5a.
    // For a size of 1000, the datagram is maximalPacketSize packet bytes followed by filler up to
    // 1000 bytes. At or below the maximum, the padding count is zero. A size of 0 yields an empty
    // datagram.
    QByteArray bytes(reinterpret_cast<const char*>(&packet),
                     qMin<int>(size, NtpPacket::maximalPacketSize()));
    bytes.append(QByteArray(size - bytes.size(), '\x5a'));
    return bytes;
}

// An NTP client socket on loopback.
class Peer
{
public:
    // Binding to an ephemeral loopback port gives each Peer its own address and port pair, so
    // separate Peers count as separate clients for the repeat filter.
    Peer() { m_socket.bind(QHostAddress(QHostAddress::LocalHost), 0); }

    void send(const QByteArray& datagram, quint16 port)
    {
        m_socket.writeDatagram(datagram, QHostAddress::LocalHost, port);
    }

    // The next datagram, with its size, or nothing within the bound.
    std::optional<QByteArray> receive(int timeout_ms = 3000)
    {
        // A datagram already queued is read at once; the spy is set up only when there is nothing
        // to read yet.
        if (!m_socket.hasPendingDatagrams()) {
            QSignalSpy ready(&m_socket, &QUdpSocket::readyRead);
            // The second check catches a datagram that arrived after the first check but before
            // the spy existed, whose readyRead the spy could not record.
            if (!ready.wait(timeout_ms) && !m_socket.hasPendingDatagrams()) {
                return std::nullopt;
            }
        }
        // Only the payload is kept, so callers can check the reply's size.
        return m_socket.receiveDatagram().data();
    }

    static NtpPacket packetOf(const QByteArray& bytes)
    {
        NtpPacket packet;
        // Copies no more than sizeof packet bytes. A short datagram leaves the trailing fields
        // default-constructed, and extra bytes are ignored.
        std::memcpy(static_cast<void*>(&packet), bytes.constData(),
                    qMin<size_t>(sizeof packet, static_cast<size_t>(bytes.size())));
        return packet;
    }

private:
    QUdpSocket m_socket;
};

class NtpResponderTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        port = freePort();
        responder = std::make_unique<NtpResponder>(port);
        // The spy is checked right after start() without waiting, so the bind result must be
        // emitted synchronously. Its arguments are the port and a success flag.
        QSignalSpy bound(responder.get(), &NtpResponder::portBindResult);
        responder->start();
        ASSERT_EQ(bound.count(), 1);
        EXPECT_EQ(bound.at(0).at(0).value<quint16>(), port);
        ASSERT_TRUE(bound.at(0).at(1).toBool());
    }

    // Sends `datagram`, then a valid probe, and tells whether the first answer that came back
    // belongs to `datagram` (true) or to the probe (false).
    bool answered(Peer& peer, const QByteArray& datagram)
    {
        // Relies on loopback keeping datagram order: a reply to `datagram`, if one is sent,
        // arrives before the probe's reply.
        peer.send(datagram, port);
        const NtpPacket probe = clientRequest();
        peer.send(bytesOf(probe), port);
        const auto first = peer.receive();
        EXPECT_TRUE(first.has_value());
        if (!first) {
            return false;
        }
        const NtpPacket reply = Peer::packetOf(*first);
        if (reply.origin == probe.transmit) {
            return false;
        }
        EXPECT_EQ(first->size(), NtpPacket::minimalPacketSize());
        // Draining the probe's reply leaves the socket empty, so the next call starts clean.
        EXPECT_TRUE(peer.receive().has_value()); // the probe's own answer
        return true;
    }

    // Sends one request and expects one reply; nullopt means nothing arrived within receive()'s 3
    // s bound.
    std::optional<NtpPacket> ask(Peer& peer, const NtpPacket& request)
    {
        peer.send(bytesOf(request), port);
        const auto answer = peer.receive();
        if (!answer) {
            return std::nullopt;
        }
        EXPECT_EQ(answer->size(), NtpPacket::minimalPacketSize());
        return Peer::packetOf(*answer);
    }

    quint16 port = 0;
    std::unique_ptr<NtpResponder> responder;
};

TEST_F(NtpResponderTest, RepliesWithPublishedValuesAndTimesAroundTheExchange)
{
    NtpReferenceIdentifier id;
    id.setIPv4address(0xc0a80001);
    // The TimePoint's arguments read as seconds and nanoseconds, matching how NtpTimeStamp is
    // built in the other tests.
    const TimePoint reference(3900000000LL, 123456789);
    responder->setStratum(2);
    responder->setRootDelay(0.5);
    responder->setRootDispersion(0.25);
    responder->setReferenceId(id);
    responder->setReferenceTimePoint(reference);
    responder->setSynchronized(true);

    Peer peer;
    const NtpPacket request = clientRequest(4);
    const TimePoint before = TimePoint::currentTime();
    const auto reply = ask(peer, request);
    const TimePoint after = TimePoint::currentTime();
    ASSERT_TRUE(reply.has_value());

    EXPECT_EQ(reply->getLiFieldValue(), 0);
    EXPECT_EQ(reply->getVnFieldValue(), 4);
    EXPECT_EQ(reply->getModeFieldValue(), 4);
    EXPECT_EQ(reply->stratum, 2);
    EXPECT_EQ(reply->poll, 6);
    EXPECT_EQ(reply->precision, responder->precision());
    EXPECT_LE(reply->precision, -10); // a clock of at least millisecond granularity
    EXPECT_GE(reply->precision, -30);
    // Root delay and dispersion travel as big-endian 16.16 fixed point. 0.5 × 65536 = 0x8000 gives
    // 00 00 80 00, and 0.25 gives 0x4000, or 00 00 40 00.
    const uchar delay_bytes[4] = {0x00, 0x00, 0x80, 0x00};
    const uchar dispersion_bytes[4] = {0x00, 0x00, 0x40, 0x00};
    EXPECT_EQ(std::memcmp(&reply->delay, delay_bytes, 4), 0);
    EXPECT_EQ(std::memcmp(&reply->dispersion, dispersion_bytes, 4), 0);
    EXPECT_EQ(reply->identifier, id);
    EXPECT_EQ(reply->reference, reference.toNtpTimeStamp());
    // Real clients put random values into their transmit field and expect them back unchanged.
    EXPECT_EQ(reply->origin, request.transmit);

    const TimePoint received = TimePoint::fromNtpTimeStamp(reply->receive, before);
    const TimePoint transmitted = TimePoint::fromNtpTimeStamp(reply->transmit, before);
    // Together these checks place receive and transmit inside [before, after], with transmit never
    // earlier than receive.
    EXPECT_GE(received - before, -1000); // conversion rounds to the nearest nanosecond
    EXPECT_GE(transmitted - received, 0);
    EXPECT_GE(after - transmitted, -1000);
}

TEST_F(NtpResponderTest, KeepsTheRequestsVersionAndTheSamePrecisionInEveryReply)
{
    responder->setSynchronized(true);
    Peer peer;
    std::optional<qint8> precision;
    // One Peer sends all four versions; each request has a fresh transmit value, so none counts as
    // a repeat.
    for (int version : {1, 2, 3, 4}) {
        SCOPED_TRACE(version);
        const auto reply = ask(peer, clientRequest(version));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->getVnFieldValue(), version);
        if (precision) {
            EXPECT_EQ(reply->precision, *precision);
        }
        precision = reply->precision;
    }
}

TEST_F(NtpResponderTest, AnswersOnlyDatagramsOf48To68Bytes)
{
    struct Case
    {
        int size;
        bool answered;
    } const cases[] = {{0, false}, {1, false}, {47, false}, {48, true},
                       {60, true}, {68, true}, {69, false}, {1000, false}};
    Peer peer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(answered(peer, bytesOf(clientRequest(), c.size)), c.answered);
    }
}

TEST_F(NtpResponderTest, AnswersOnlyClientMode)
{
    Peer peer;
    // Covers every value of the 3-bit mode field.
    for (int mode = 0; mode < 8; ++mode) {
        SCOPED_TRACE(mode);
        NtpPacket request = clientRequest();
        request.setModeFieldValue(mode);
        // A server-mode packet left unanswered is what keeps two responders from ping-ponging.
        EXPECT_EQ(answered(peer, bytesOf(request)), mode == 3);
    }
}

TEST_F(NtpResponderTest, DropsRepeatedRequestsPerClientAddressAndPort)
{
    Peer first;
    Peer second;
    const QByteArray request = bytesOf(clientRequest());
    // The second send of identical bytes from the same peer is dropped. The same bytes from
    // another port are answered, so repeats are tracked per client address and port.
    EXPECT_TRUE(answered(first, request));
    EXPECT_FALSE(answered(first, request));
    EXPECT_TRUE(answered(second, request));
}

// Shows that a zero transmit value is exempt from repeat suppression, since five identical
// requests from one port all get answers.
TEST_F(NtpResponderTest, AnswersEveryRequestWithAZeroTransmitTimestamp)
{
    // A minimal SNTP client leaves the transmit timestamp zero and sends from one port.
    Peer peer;
    NtpPacket request = clientRequest();
    request.transmit = NtpTimeStamp();
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(answered(peer, bytesOf(request)));
    }
}

TEST_F(NtpResponderTest, ForgetsTheOldestOfMoreThanAThousandRequests)
{
    struct Case
    {
        int others; // distinct requests sent after the first one
        bool answered_again;
    } const cases[] = {{NtpResponder::REQUEST_MEMORY_SIZE - 1, false},
                       {NtpResponder::REQUEST_MEMORY_SIZE, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.others);
        // A fresh Peer per case keeps the first case's remembered requests from matching, since
        // memory is kept per client port.
        Peer peer;
        const QByteArray first = bytesOf(clientRequest());
        // bytesOf(packetOf(first)) reproduces first's bytes at the default size, so the later
        // answered(peer, first) resends exactly what was remembered.
        ASSERT_TRUE(ask(peer, Peer::packetOf(first)).has_value());
        // In chunks, so that the replies never overflow the socket's receive buffer.
        for (int sent = 0; sent < c.others;) {
            const int chunk = qMin(100, c.others - sent);
            for (int i = 0; i < chunk; ++i) {
                peer.send(bytesOf(clientRequest()), port);
            }
            for (int i = 0; i < chunk; ++i) {
                ASSERT_TRUE(peer.receive().has_value());
            }
            sent += chunk;
        }
        EXPECT_EQ(answered(peer, first), c.answered_again);
    }
}

TEST_F(NtpResponderTest, ReadsABoundedNumberOfDatagramsPerTurnSoQueuedSettersApply)
{
    responder->setSynchronized(true);
    responder->setStratum(1);
    Peer peer;
    // Three turns' worth of requests are sent before anything is read, so the socket still holds
    // most of them after the first turn.
    const int total = 3 * NtpResponder::MAX_DATAGRAMS_PER_TURN;
    for (int i = 0; i < total; ++i) {
        peer.send(bytesOf(clientRequest()), port);
    }
    // The change is queued once the first replies are out, while most of the flood still waits
    // in the socket; it must come into force before the responder has drained it.
    int with_new_stratum = 0;
    for (int i = 0; i < total; ++i) {
        const auto reply = peer.receive();
        ASSERT_TRUE(reply.has_value()) << i;
        with_new_stratum += Peer::packetOf(*reply).stratum == 7;
        if (i == 0) {
            // The queued call runs only when the responder's event loop gets control between read
            // turns. Without the per-turn bound, the whole flood would be answered with stratum 1
            // first.
            QMetaObject::invokeMethod(responder.get(), "setStratum", Qt::QueuedConnection,
                                      Q_ARG(uchar, 7));
        }
    }
    EXPECT_GT(with_new_stratum, 0);
}

TEST_F(NtpResponderTest, UnsynchronizedAnswersWithAlarmButKeepsSilentToOldZrdClients)
{
    struct Case
    {
        const char* name;
        int version;
        quint32 origin_seconds;
        // A nullopt means the request gets no reply at all.
        std::optional<int> leap_indicator; // nothing: no reply
    } const cases[] = {
        {"v4 client", 4, 12345, 3},
        {"v3 client without origin", 3, 0, 3},
        {"old ZRD clock", 3, 12345, std::nullopt},
    };
    Peer peer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NtpPacket request = clientRequest(c.version);
        // A version-3 request carrying a nonzero origin is the case treated as an old ZRD clock
        // and left unanswered while unsynchronized.
        request.origin = NtpTimeStamp(c.origin_seconds, 0);
        const bool replied = answered(peer, bytesOf(request));
        EXPECT_EQ(replied, c.leap_indicator.has_value());
        if (replied) {
            // answered() consumed the reply; ask again from a fresh transmit value.
            request.transmit = randomStamp();
            const auto reply = ask(peer, request);
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->getLiFieldValue(), *c.leap_indicator);
        }
    }
    // With the flag and a reference time both set, the same version-3 request with an origin gets
    // a reply with leap indicator 0.
    responder->setSynchronized(true);
    responder->setReferenceTimePoint(TimePoint(3900000000LL, 0));
    NtpPacket zrd = clientRequest(3);
    zrd.origin = NtpTimeStamp(12345, 0);
    const auto reply = ask(peer, zrd);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->getLiFieldValue(), 0);
}

TEST_F(NtpResponderTest, IsSynchronizedOnlyWithTheFlagAndAReferenceTime)
{
    const TimePoint reference(3900000000LL, 250000000);
    struct Case
    {
        const char* name;
        bool synchronized;
        TimePoint published;
        int leap_indicator;
        bool old_zrd_answered;
    } const cases[] = {
        {"flag without a reference time", true, TimePoint(), 3, false},
        {"reference time without the flag", false, reference, 3, false},
        {"both", true, reference, 0, true},
        {"reference time withdrawn", true, TimePoint(), 3, false},
    };
    Peer peer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case sets both values afresh, so the last case also shows that withdrawing the
        // reference time undoes synchronization.
        responder->setStratum(1);
        responder->setSynchronized(c.synchronized);
        responder->setReferenceTimePoint(c.published);
        const auto reply = ask(peer, clientRequest());
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->getLiFieldValue(), c.leap_indicator);
        // An invalid published time goes out as the all-zero stamp.
        EXPECT_EQ(reply->reference,
                  c.published.isValid() ? c.published.toNtpTimeStamp() : NtpTimeStamp());
        // An old ZRD clock ignores the alarm, so it hears nothing until the time is good.
        NtpPacket zrd = clientRequest(3);
        zrd.origin = NtpTimeStamp(12345, 0);
        EXPECT_EQ(answered(peer, bytesOf(zrd)), c.old_zrd_answered);
    }
}

TEST_F(NtpResponderTest, NeverSetValuesGoOutAsDefaults)
{
    Peer peer;
    const auto reply = ask(peer, clientRequest());
    ASSERT_TRUE(reply.has_value());
    // These are the values a reply carries before any setter has run.
    EXPECT_EQ(reply->stratum, 255);
    EXPECT_FALSE(reply->identifier.isValid());
    EXPECT_EQ(reply->delay, 0);
    EXPECT_EQ(reply->dispersion, 0u);
    EXPECT_EQ(reply->reference, NtpTimeStamp());
    EXPECT_EQ(reply->getLiFieldValue(), 3); // not synchronized until told so
}

TEST_F(NtpResponderTest, ReferenceTimestampIsThePublishedTimeAtEveryStratum)
{
    struct Case
    {
        const char* name;
        uchar stratum;
        TimePoint published;
        NtpTimeStamp expected;
    } const cases[] = {
        {"stand-alone", 10, TimePoint(3900000000LL, 500000000),
         NtpTimeStamp(3900000000u, 500000000)},
        {"gnss", 1, TimePoint(3900000001LL, 0), NtpTimeStamp(3900000001u, 0)},
        {"invalid time", 10, TimePoint(), NtpTimeStamp()},
        {"beyond 64-bit nanoseconds", 10, TimePoint(std::numeric_limits<qint64>::max(), 0),
         NtpTimeStamp()},
    };
    Peer peer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        responder->setStratum(c.stratum);
        responder->setReferenceTimePoint(c.published);
        NtpPacket request = clientRequest();
        // Whatever a client puts into its receive field must not leak into the reply.
        request.receive = randomStamp();
        const auto reply = ask(peer, request);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->reference, c.expected);
    }
}

TEST_F(NtpResponderTest, NeverAnswersAReferenceTimeLaterThanItsTransmitTime)
{
    // The reference time is the source's time of the last offset: behind it when our clock is
    // ahead (a positive offset), ahead of our clock while it is behind (a negative one).
    struct Case
    {
        const char* name;
        qint64 source_ahead_ms;
        bool clamped;
    } const cases[] = {
        {"offset +2 s", -2000, false},
        {"offset -2 s", 2000, true},
        {"offset -100 s", 100000, true},
    };
    responder->setStratum(3);
    responder->setSynchronized(true);
    Peer peer;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TimePoint published =
            TimePoint::currentTime() + std::chrono::milliseconds(c.source_ahead_ms);
        responder->setReferenceTimePoint(published);
        const auto reply = ask(peer, clientRequest());
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->getLiFieldValue(), 0);
        // Converting both stamps near `published` lets them be subtracted as TimePoints.
        const TimePoint reference = TimePoint::fromNtpTimeStamp(reply->reference, published);
        const TimePoint transmit = TimePoint::fromNtpTimeStamp(reply->transmit, published);
        EXPECT_LE(reference - transmit, 0);
        EXPECT_EQ(reply->reference, c.clamped ? reply->transmit : published.toNtpTimeStamp());
    }
}

TEST(NtpResponderBindTest, ReportsAPortThatIsTaken)
{
    QUdpSocket holder;
    // Binding on all IPv4 interfaces keeps the port taken for the responder's own bind.
    ASSERT_TRUE(holder.bind(QHostAddress(QHostAddress::AnyIPv4), 0));
    NtpResponder responder(holder.localPort());
    QSignalSpy bound(&responder, &NtpResponder::portBindResult);
    responder.start();
    ASSERT_EQ(bound.count(), 1);
    EXPECT_EQ(bound.at(0).at(0).value<quint16>(), holder.localPort());
    EXPECT_FALSE(bound.at(0).at(1).toBool());
}

TEST(NtpResponderBindTest, LogsWhyThePortCouldNotBeBound)
{
    QUdpSocket holder;
    ASSERT_TRUE(holder.bind(QHostAddress(QHostAddress::AnyIPv4), 0));
    // The capture must exist before start() so that the critical message is recorded.
    orb::test::MessageCapture log;
    NtpResponder responder(holder.localPort());
    responder.start();
    EXPECT_TRUE(log.contains(QtCriticalMsg,
                             QString("NTP responder not started on port %1. Cause: The bound "
                                     "address is already in use.")
                                 .arg(holder.localPort())));
}

} // namespace
