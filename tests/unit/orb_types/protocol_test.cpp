/*
 * Tests the binary message format on in-memory QBuffer devices. Each message is an 8-byte header,
 * a 4-byte id followed by a 4-byte little-endian payload size, and then the payload. The tests fix
 * the exact byte images the writers produce and the offsets of the state fields. They also check
 * the MAX_MESSAGE_SIZE cap on writing and reading, that peekMessageHeader consumes nothing, a
 * round trip of a stream of messages, and that each reader refuses malformed input. Input wraps
 * bytes in a read-only buffer, so buffer.pos() shows how far a reader went.
 */
#include <orb_types/protocol.h>

#include "protocol_test_support.h"

#include <orb_types/net_address_data.h>

#include <gtest/gtest.h>

#include <QBuffer>
#include <QRegularExpression>

#include <functional>

namespace {

using namespace orb;
using orb::test::address;
using orb::test::encode;

// Spaces in the literals only group the bytes; fromHex skips them.
QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

ConfigData sampleConfig()
{
    // As written below, the config payload holds the constant 20, the offset limit, the correction
    // step and the server count, each 4 bytes. Then come, for each server, a host length, the host
    // bytes and a 4-byte port, and last a port-name length and the name. For this config that is
    // 16 + 12 + 16 + 9 = 53 bytes, 0x35.
    ConfigData config;
    config.setOffsetLimit(1000);
    config.setCorrectionStep(25);
    config.setServerList({address("ntp1", 123), address("10.0.0.1", 1230)});
    config.setGpsSerialPort("ttyS0");
    return config;
}

StateData sampleState()
{
    StateData state;
    // Distinct byte values show the little-endian order, and negative values show two's
    // complement.
    state.setUptime(0x0102030405060708);
    state.setSystemTime(1700000000123);
    state.setLastSyncUptime(-2);
    state.setCorrectionSum(-1500);
    state.setLastOffsetMs(250);
    state.setPeakOffsetMs(-3000);
    state.setErrorFlags(190);
    state.setGpsSatelliteCount(9);
    state.setGpsGlonassSatelliteCount(7);
    state.setStratum(1);
    state.setGpsLatitude(55.75);
    state.setGpsLongitude(-37.5);
    state.setCurrentSource("Standalone");
    state.setVersion(QString::fromUtf8("1.\xce\xb2")); // three characters, four UTF-8 bytes
    return state;
}

// A device holding `bytes` for reading; positions tell what a reader consumed.
struct Input
{
    // The buffer reads the member bytes; bytes is declared before buffer, so it already holds the
    // data when the buffer is built on it.
    explicit Input(const QByteArray& data) : bytes(data), buffer(&bytes)
    {
        buffer.open(QIODevice::ReadOnly);
    }
    QByteArray bytes;
    QBuffer buffer;
};

// A complete message placed behind other input, to show that a reader stops at its own message's
// end. 0x26 is the 38-byte payload size.
const QByteArray SERVER_HANDSHAKE_MESSAGE = hex("cf1e011f 26000000") + serverHandshake();

TEST(ProtocolHandshake, IdentitiesAreDistinctBraceEnclosedGuids)
{
    const QRegularExpression guid(
        "^\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}$");
    for (const QByteArray& identity : {serverHandshake(), cpanelHandshake()}) {
        SCOPED_TRACE(identity.toStdString());
        // Two braces, 32 hex digits and 4 hyphens make 38 characters.
        EXPECT_EQ(identity.size(), 38);
        EXPECT_TRUE(guid.match(QString::fromLatin1(identity)).hasMatch());
    }
    EXPECT_NE(serverHandshake(), cpanelHandshake());
}

TEST(ProtocolEncoding, WritesExactByteImages)
{
    const ConfigData empty_config;
    const struct
    {
        const char* name;
        std::function<void(QIODevice*)> write;
        QByteArray expected;
    } cases[] = {
        {"request for state", [](QIODevice* d) { writeRequestState(d); }, hex("19594e34 00000000")},
        {"request for config", [](QIODevice* d) { writeRequestConfig(d); },
         hex("aee6564e 00000000")},
        {"handshake", [](QIODevice* d) { writeHandshake(d, cpanelHandshake()); },
         hex("cf1e011f 26000000") + cpanelHandshake()},
        {"config without servers and port name",
         [&](QIODevice* d) { writeConfig(d, empty_config); },
         hex("469e584e 14000000  14000000 00000000 19000000 00000000 00000000")},
        {"config with servers and port name", [](QIODevice* d) { writeConfig(d, sampleConfig()); },
         hex("469e584e 35000000  14000000 e8030000 19000000 02000000"
             "  04000000 6e747031 7b000000"
             "  08000000 31302e302e302e31 ce040000"
             "  05000000 7474795330")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.write).toHex().toStdString(), c.expected.toHex().toStdString());
    }
}

TEST(ProtocolEncoding, WritesStateFieldsAtTheirOffsets)
{
    const QByteArray bytes = encode([](QIODevice* d) { writeState(d, sampleState()); });
    // "Standalone" and a four-byte version: 88 + 10 + 4.
    ASSERT_EQ(bytes.left(8).toHex(), hex("25887335 66000000").toHex());
    // The payload holds 80 fixed bytes: six 8-byte integers, four 4-byte integers and two doubles.
    // The two texts follow, each with a 4-byte length.
    const QByteArray payload = bytes.mid(8);
    ASSERT_EQ(payload.size(), 102);

    // Each field's offset in the payload, a name for the trace, and its expected little-endian
    // bytes. Latitude and longitude are IEEE doubles.
    const struct
    {
        int offset;
        const char* field;
        QByteArray bytes;
    } fields[] = {
        {0, "uptime", hex("0807060504030201")},
        {8, "system time", hex("7b68e5cf8b010000")},
        {16, "last sync uptime", hex("feffffffffffffff")},
        {24, "correction sum", hex("24faffffffffffff")},
        {32, "last offset", hex("fa00000000000000")},
        {40, "peak offset", hex("48f4ffffffffffff")},
        {48, "error flags", hex("be000000")},
        {52, "gps satellites", hex("09000000")},
        {56, "glonass satellites", hex("07000000")},
        {60, "stratum", hex("01000000")},
        {64, "latitude", hex("0000000000e04b40")},
        {72, "longitude", hex("0000000000c042c0")},
        {80, "current source", hex("0a000000 5374616e64616c6f6e65")},
        {94, "version", hex("04000000 312eceb2")},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f.field);
        EXPECT_EQ(payload.mid(f.offset, f.bytes.size()).toHex(), f.bytes.toHex());
    }
}

TEST(ProtocolEncoding, RefusesToWriteMessagesAboveTheSizeCap)
{
    ConfigData config;
    // A port name of MAX_MESSAGE_SIZE characters, plus the fixed fields, puts the payload over the
    // cap.
    config.setGpsSerialPort(QString(MAX_MESSAGE_SIZE, 'x'));
    StateData state;
    state.setVersion(QString(MAX_MESSAGE_SIZE, 'x'));
    const struct
    {
        const char* name;
        std::function<void(QIODevice*)> write;
    } cases[] = {
        {"handshake",
         [](QIODevice* d) { writeHandshake(d, QByteArray(MAX_MESSAGE_SIZE + 1, 'x')); }},
        {"state", [&](QIODevice* d) { writeState(d, state); }},
        {"config", [&](QIODevice* d) { writeConfig(d, config); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A message over the cap must produce no bytes at all, not even its header.
        EXPECT_TRUE(encode(c.write).isEmpty());
    }
    // The largest payload still goes out whole.
    EXPECT_EQ(
        encode([](QIODevice* d) { writeHandshake(d, QByteArray(MAX_MESSAGE_SIZE, 'x')); }).size(),
        8 + MAX_MESSAGE_SIZE);
}

TEST(ProtocolPeek, ReportsCompleteMessagesOnlyAndConsumesNothing)
{
    // From the size fields below, the cap is 0x10000, or 65536 bytes. A buffered payload one byte
    // larger than that is enough for every size case.
    const QByteArray big_payload(MAX_MESSAGE_SIZE + 1, '\0');
    // Each case has the buffered bytes, whether a complete message must be reported, and the id
    // and size the header must show. Id and size are expected as soon as 8 bytes are present, even
    // when ok is false.
    const struct
    {
        const char* name;
        QByteArray bytes;
        bool ok;
        qint32 id;
        qint32 size;
    } cases[] = {
        {"nothing buffered", {}, false, 0, 0},
        {"seven bytes", hex("19594e34 000000"), false, 0, 0},
        {"empty payload", hex("19594e34 00000000"), true, RequestStateMsg, 0},
        {"payload one byte short", hex("cf1e011f 04000000 616263"), false, HandshakeMsg, 4},
        {"payload complete", hex("cf1e011f 04000000 61626364"), true, HandshakeMsg, 4},
        {"negative size", hex("cf1e011f ffffffff") + big_payload, false, HandshakeMsg, -1},
        // size + 8 overflows 32 bits; must not read as "everything is here".
        {"size near int32 max", hex("cf1e011f f9ffff7f"), false, HandshakeMsg, 0x7ffffff9},
        {"size above the cap", hex("cf1e011f 01000100") + big_payload, false, HandshakeMsg,
         MAX_MESSAGE_SIZE + 1},
        {"size at the cap", hex("cf1e011f 00000100") + big_payload, true, HandshakeMsg,
         MAX_MESSAGE_SIZE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Input input(c.bytes);
        // ok is preset to the opposite of the expected result, so the test sees the peek actually
        // set it.
        bool ok = !c.ok;
        const MessageHeader header = peekMessageHeader(&input.buffer, &ok);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(header.id, c.id);
        EXPECT_EQ(header.size, c.size);
        // Peeking must never move the read position.
        EXPECT_EQ(input.buffer.pos(), 0);
    }
}

// Reads every complete message of a stream as the service and the panel do.
TEST(ProtocolRoundTrip, ReadsBackASequenceOfMessagesInOrder)
{
    ConfigData empty_config;
    StateData empty_state;
    const QByteArray stream = encode([&](QIODevice* d) {
        writeHandshake(d, serverHandshake());
        writeRequestState(d);
        writeState(d, sampleState());
        writeState(d, empty_state);
        writeRequestConfig(d);
        writeConfig(d, sampleConfig());
        writeConfig(d, empty_config);
    });
    Input input(stream);

    QList<qint32> ids;
    QList<StateData> states;
    QList<ConfigData> configs;
    bool ok = false;
    for (MessageHeader header = peekMessageHeader(&input.buffer, &ok); ok;
         header = peekMessageHeader(&input.buffer, &ok)) {
        ids.append(header.id);
        switch (header.id) {
        case HandshakeMsg:
            EXPECT_EQ(readHandshake(&input.buffer, header.size, &ok), serverHandshake());
            break;
        case StateMsg:
            states.append(readState(&input.buffer, header.size, &ok));
            break;
        case ConfigMsg:
            configs.append(readConfig(&input.buffer, header.size, &ok));
            break;
        default:
            // Request messages have no payload reader, so they are skipped as header plus payload.
            input.buffer.read(8 + header.size);
        }
        ASSERT_TRUE(ok);
    }
    EXPECT_EQ(ids, (QList<qint32>{HandshakeMsg, RequestStateMsg, StateMsg, StateMsg,
                                  RequestConfigMsg, ConfigMsg, ConfigMsg}));
    ASSERT_EQ(states.size(), 2);
    EXPECT_TRUE(states[0] == sampleState());
    EXPECT_EQ(states[0].version(), sampleState().version());
    EXPECT_TRUE(states[1] == empty_state);
    ASSERT_EQ(configs.size(), 2);
    EXPECT_TRUE(configs[0] == sampleConfig());
    EXPECT_TRUE(configs[1] == empty_config);
    // Every byte of the stream must be consumed.
    EXPECT_TRUE(input.buffer.atEnd());
}

TEST(ProtocolReadConfig, ReadsPanelBytesIgnoringTheLeadingConstantAndStoppingTextsAtZero)
{
    // Leading constant 99 instead of 20; port name "tty\0xy" padded by the panel.
    Input input(hex("469e584e 26000000  63000000 05000000 0a000000 01000000"
                    "  04000000 6e747032 7b000000"
                    "  06000000 747479 00 7879"));
    bool ok = false;
    const ConfigData config = readConfig(&input.buffer, 0x26, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(config.offsetLimit(), 5u);
    EXPECT_EQ(config.correctionStep(), 10u);
    EXPECT_TRUE(config.serverList() == NetAddressDataList{address("ntp2", 123)});
    // The port name is cut at the first zero byte.
    EXPECT_EQ(config.gpsSerialPort(), QString("tty"));
    EXPECT_TRUE(input.buffer.atEnd());
}

TEST(ProtocolReadConfig, InvalidAddressEndsTheListKeepingThoseBefore)
{
    ConfigData sent;
    sent.setServerList({address("ntp1", 123), address("bad_host", 123), address("ntp3", 123)});
    sent.setGpsSerialPort("ttyS0");
    const QByteArray bytes = encode([&](QIODevice* d) { writeConfig(d, sent); });
    Input input(bytes + SERVER_HANDSHAKE_MESSAGE);

    bool ok = true;
    // The payload size is the encoded length minus the 8-byte header.
    const ConfigData config = readConfig(&input.buffer, bytes.size() - 8, &ok);
    EXPECT_FALSE(ok);
    // "bad_host" fails host validation, so the list ends before it. "ntp3" is dropped and ok turns
    // false.
    EXPECT_TRUE(config.serverList() == NetAddressDataList{address("ntp1", 123)});
    // The whole message is still consumed, so the handshake behind it stays readable.
    EXPECT_EQ(input.buffer.pos(), bytes.size());
}

// Selects which reader a malformed case is given to.
enum class Reader { Handshake, State, Config };

// Every malformed message is refused without a crash. When its size is valid and its payload
// there, exactly that message is consumed and the message behind it is still readable.
TEST(ProtocolReaders, RefuseMalformedMessages)
{
    // The first 80 payload bytes of a default state are its fixed fields.
    const QByteArray state_fixed = encode([](QIODevice* d) {
                                       writeState(d, StateData());
                                   }).mid(8, 80); // the fixed fields, before the texts
    // The constant 20, offset limit 0 and correction step 25: the config's first 12 bytes, before
    // the server count.
    const QByteArray config_fixed = hex("14000000 00000000 19000000");
    const struct
    {
        const char* name;
        Reader reader;
        int size;
        QByteArray message;
        // resyncs marks cases whose size is valid and whose payload is fully buffered: the reader
        // must consume exactly the message. The other cases have a negative size, a size over the
        // cap, or missing bytes.
        bool resyncs;
    } cases[] = {
        {"handshake with negative size", Reader::Handshake, -1, hex("cf1e011f ffffffff"), false},
        {"handshake shorter than declared", Reader::Handshake, 38,
         hex("cf1e011f 26000000 7b433633"), false},
        {"header itself truncated", Reader::Handshake, 0, hex("cf1e011f"), false},
        {"state with negative size", Reader::State, -8, hex("25887335 f8ffffff"), false},
        {"state with huge size", Reader::State, 0x7fffffff, hex("25887335 ffffff7f"), false},
        {"state below the fixed part", Reader::State, 10,
         hex("25887335 0a000000 00000000000000000000"), true},
        {"state source text longer than the message", Reader::State, 88,
         hex("25887335 58000000") + state_fixed + hex("14000000 00000000"), true},
        {"state version text longer than the message", Reader::State, 90,
         hex("25887335 5a000000") + state_fixed + hex("00000000 08000000 3132"), true},
        {"state source text of negative length", Reader::State, 88,
         hex("25887335 58000000") + state_fixed + hex("fbffffff 00000000"), true},
        {"state payload truncated", Reader::State, 102,
         hex("25887335 66000000") + state_fixed.left(50), false},
        {"config with negative size", Reader::Config, -1, hex("469e584e ffffffff"), false},
        {"config with huge size", Reader::Config, 0x10000001,
         hex("469e584e 01000010") + config_fixed, false},
        {"config below the fixed part", Reader::Config, 12, hex("469e584e 0c000000") + config_fixed,
         true},
        {"config with negative server count", Reader::Config, 20,
         hex("469e584e 14000000") + config_fixed + hex("ffffffff 00000000"), true},
        {"config with more servers than bytes", Reader::Config, 29,
         hex("469e584e 1d000000") + config_fixed + hex("03000000 01000000 61 7b000000 00000000"),
         true},
        {"config host text longer than the message", Reader::Config, 24,
         hex("469e584e 18000000") + config_fixed + hex("01000000 20000000 7b000000"), true},
        {"config host text of negative length", Reader::Config, 24,
         hex("469e584e 18000000") + config_fixed + hex("01000000 ffffffff 7b000000"), true},
        {"config port name longer than the message", Reader::Config, 20,
         hex("469e584e 14000000") + config_fixed + hex("00000000 05000000"), true},
        {"config shorter than declared", Reader::Config, 40,
         hex("469e584e 28000000") + config_fixed + hex("00000000 00000000"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A message behind it shows the reader neither reaches into it nor waits for more.
        Input input(c.resyncs ? c.message + SERVER_HANDSHAKE_MESSAGE : c.message);
        bool ok = true;
        switch (c.reader) {
        case Reader::Handshake:
            readHandshake(&input.buffer, c.size, &ok);
            break;
        case Reader::State:
            // A refused state must come back as a default StateData.
            EXPECT_TRUE(readState(&input.buffer, c.size, &ok) == StateData());
            break;
        case Reader::Config:
            readConfig(&input.buffer, c.size, &ok);
            break;
        }
        EXPECT_FALSE(ok);
        if (c.resyncs) {
            // The reader must skip the rest of the bad payload, so the handshake placed behind it
            // is the next message the peek sees.
            EXPECT_EQ(input.buffer.pos(), c.message.size());
            bool next_ok = false;
            EXPECT_EQ(peekMessageHeader(&input.buffer, &next_ok).id, HandshakeMsg);
            EXPECT_TRUE(next_ok);
        }
    }
}

TEST(ProtocolReadConfig, PayloadShorterThanDeclaredGivesTheClearedRecord)
{
    // 40 bytes are declared but only 20 are present.
    Input input(hex("469e584e 28000000 14000000 e8030000 19000000 00000000 00000000"));
    bool ok = true;
    const ConfigData config = readConfig(&input.buffer, 40, &ok);
    EXPECT_FALSE(ok);
    ConfigData cleared;
    cleared.clear();
    EXPECT_TRUE(config == cleared);
    // The cleared record has correction step 0xffffffff, unlike the 25 of a default-constructed
    // config.
    EXPECT_EQ(config.correctionStep(), 0xffffffffu);
}

} // namespace
