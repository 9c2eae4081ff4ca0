#include <orb_types/protocol.h>

#include "protocol_test_support.h"

#include <orb_types/net_address_data.h>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>
#include <memory>

namespace {

using namespace orb;
using orb::test::address;
using orb::test::encode;

// Limit for each blocking wait, so a lost byte fails the test instead of hanging it.
constexpr int WAIT_MS = 5000;

ConfigData sampleConfig()
{
    ConfigData config;
    config.setOffsetLimit(100);
    config.setCorrectionStep(500);
    config.setServerList({address("pool.ntp.org", 123), address("192.168.1.1", 53822)});
    // A serial port name with a non-ASCII character, so text has to survive encoding on the way
    // out and decoding on the way in.
    config.setGpsSerialPort(QString::fromUtf8("/dev/tty\xd0\x93PS"));
    return config;
}

StateData sampleState()
{
    // Every field is set to a value other than its default, so the equality checks in the tests
    // cover each field.
    StateData state;
    state.setUptime(86400000);
    state.setSystemTime(1700000000123);
    state.setLastSyncUptime(86399500);
    state.setCorrectionSum(-42);
    state.setLastOffsetMs(-3);
    state.setPeakOffsetMs(120);
    state.setErrorFlags(4);
    state.setGpsSatelliteCount(11);
    state.setGpsGlonassSatelliteCount(8);
    state.setStratum(1);
    state.setGpsLatitude(59.9375);
    state.setGpsLongitude(30.3125);
    state.setCurrentSource("GPS");
    state.setVersion("1.0.0");
    return state;
}

// A connected pair of sockets on 127.0.0.1.
class ProtocolLoopback : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Listening on LocalHost with no port chosen lets the system pick a free port, which
        // serverPort then reports.
        ASSERT_TRUE(m_server.listen(QHostAddress::LocalHost));
        m_receiver.connectToHost(QHostAddress::LocalHost, m_server.serverPort());
        // The test waits on both sides, for the client's connection and for the server's accept,
        // before taking the pending socket.
        ASSERT_TRUE(m_receiver.waitForConnected(WAIT_MS));
        ASSERT_TRUE(m_server.waitForNewConnection(WAIT_MS));
        // The accepted socket is a child of the server. m_sender is declared after m_server, so it
        // is destroyed first and is no longer a child when the server deletes its children.
        m_sender.reset(m_server.nextPendingConnection());
        ASSERT_TRUE(m_sender);
    }

    // Sends bytes and waits until the receiver has them all buffered.
    void deliver(const QByteArray& bytes)
    {
        // Counting bytes that are already buffered lets deliver add to a partial message left by
        // earlier calls.
        const qint64 expected = m_receiver.bytesAvailable() + bytes.size();
        m_sender->write(bytes);
        // flush returns false when there was nothing to write, so an empty delivery is allowed.
        ASSERT_TRUE(m_sender->flush() || bytes.isEmpty());
        // One readyRead may bring only part of the bytes, so the wait repeats until all of them
        // have arrived.
        while (m_receiver.bytesAvailable() < expected) {
            ASSERT_TRUE(m_receiver.waitForReadyRead(WAIT_MS));
        }
    }

    QTcpServer m_server;
    QTcpSocket m_receiver;
    std::unique_ptr<QTcpSocket> m_sender;
};

TEST_F(ProtocolLoopback, MessageBecomesReadableOnlyWithItsLastByte)
{
    // Each case has a name, the encoded message, and a check that reads the message from the
    // socket given its peeked header.
    const struct
    {
        const char* name;
        QByteArray bytes;
        std::function<void(QTcpSocket*, const MessageHeader&)> check;
    } messages[] = {
        {"handshake", encode([](QIODevice* d) { writeHandshake(d, cpanelHandshake()); }),
         [](QTcpSocket* s, const MessageHeader& h) {
             bool ok = false;
             EXPECT_EQ(h.id, HandshakeMsg);
             EXPECT_EQ(readHandshake(s, h.size, &ok), cpanelHandshake());
             EXPECT_TRUE(ok);
         }},
        {"request for state", encode([](QIODevice* d) { writeRequestState(d); }),
         [](QTcpSocket* s, const MessageHeader& h) {
             EXPECT_EQ(h.id, RequestStateMsg);
             EXPECT_EQ(h.size, 0);
             // A request for state has no payload, so only its 8-byte header is consumed.
             s->read(8);
         }},
        {"state", encode([](QIODevice* d) { writeState(d, sampleState()); }),
         [](QTcpSocket* s, const MessageHeader& h) {
             bool ok = false;
             EXPECT_EQ(h.id, StateMsg);
             EXPECT_TRUE(readState(s, h.size, &ok) == sampleState());
             EXPECT_TRUE(ok);
         }},
        {"config", encode([](QIODevice* d) { writeConfig(d, sampleConfig()); }),
         [](QTcpSocket* s, const MessageHeader& h) {
             bool ok = false;
             EXPECT_EQ(h.id, ConfigMsg);
             EXPECT_TRUE(readConfig(s, h.size, &ok) == sampleConfig());
             EXPECT_TRUE(ok);
         }},
    };
    for (const auto& message : messages) {
        SCOPED_TRACE(message.name);
        for (int i = 0; i < message.bytes.size(); ++i) {
            // A failed ASSERT inside deliver only returns from deliver; wrapping the call stops
            // the test too.
            ASSERT_NO_FATAL_FAILURE(deliver(message.bytes.mid(i, 1)));
            // ok starts true, so the peek itself must clear it while the message is incomplete.
            bool ok = true;
            const MessageHeader header = peekMessageHeader(&m_receiver, &ok);
            const bool last = i + 1 == message.bytes.size();
            ASSERT_EQ(ok, last) << "after byte " << i;
            if (last) {
                message.check(&m_receiver, header);
            }
        }
        // The check must have consumed the message exactly, leaving nothing for the next case.
        EXPECT_EQ(m_receiver.bytesAvailable(), 0);
    }
}

// The writers on a real socket; the receiver serves everything buffered in one pass, as the
// service does on one readyRead.
TEST_F(ProtocolLoopback, MessagesWrittenTogetherAreReadInOrder)
{
    // The same messages are written into this buffer, so its size tells how many bytes the socket
    // must deliver.
    QByteArray expected;
    {
        QBuffer copy(&expected);
        copy.open(QIODevice::WriteOnly);
        for (QIODevice* device :
             {static_cast<QIODevice*>(m_sender.get()), static_cast<QIODevice*>(&copy)}) {
            writeHandshake(device, serverHandshake());
            writeConfig(device, sampleConfig());
            writeRequestConfig(device);
            writeState(device, sampleState());
        }
    }
    ASSERT_TRUE(m_sender->flush());
    while (m_receiver.bytesAvailable() < expected.size()) {
        ASSERT_TRUE(m_receiver.waitForReadyRead(WAIT_MS));
    }

    QList<qint32> ids;
    bool ok = false;
    // Each reader moves past its message, so the next peek sees the following header. The loop
    // ends when no complete message is left.
    for (MessageHeader header = peekMessageHeader(&m_receiver, &ok); ok;
         header = peekMessageHeader(&m_receiver, &ok)) {
        ids.append(header.id);
        switch (header.id) {
        case HandshakeMsg:
            EXPECT_EQ(readHandshake(&m_receiver, header.size, &ok), serverHandshake());
            break;
        case ConfigMsg:
            EXPECT_TRUE(readConfig(&m_receiver, header.size, &ok) == sampleConfig());
            break;
        case StateMsg:
            EXPECT_TRUE(readState(&m_receiver, header.size, &ok) == sampleState());
            break;
        default:
            // A request for config has no reader, so its header and payload are skipped directly.
            m_receiver.read(8 + header.size);
        }
        // A failed read stops the test here, since a reader that consumed nothing would make the
        // loop repeat forever.
        ASSERT_TRUE(ok);
    }
    EXPECT_EQ(ids, (QList<qint32>{HandshakeMsg, ConfigMsg, RequestConfigMsg, StateMsg}));
    EXPECT_EQ(m_receiver.bytesAvailable(), 0);
}

} // namespace
