/*
 * Checks the BINR framing layer: the CRC-16 helper against fixed values, and the conversion
 * between a raw packet (id byte plus data) and a stuffed frame in both directions. Table cases pin
 * the exact frame bytes for each checksum byte order and for every place a 10h byte can appear.
 * Further tests cover packets that cannot be framed, stray bytes before the id, damaged frames and
 * repeated stuffing.
 */
#include <orb_gnss/binr_raw_frame.h>

#include <gtest/gtest.h>

namespace {

using orb::BinrRawFrame;
using orb::BinrRawPacket;

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

TEST(BinrCrc16, MatchesXmodemCheckValue)
{
    // 123456789 is the usual CRC check string and 31C3h its CRC-16/XMODEM result; the empty input
    // leaves the zero start value unchanged.
    EXPECT_EQ(orb::calculateCrc16("123456789"), 0x31C3);
    EXPECT_EQ(orb::calculateCrc16(QByteArray()), 0);
    EXPECT_EQ(orb::calculateCrc16(hex("1B")), 0xA35A);
}

struct FrameCase
{
    const char* name;
    const char* packet;
    QDataStream::ByteOrder order;
    const char* frame;
};

// The first case reads: opening 10h, id 1Bh, the 10h FFh marker, then checksum A35Ah (the CRC of
// 1Bh tested above) low byte first, then closing 10h 03h.
const FrameCase FRAME_CASES[] = {
    {"id only", "1B", QDataStream::LittleEndian, "10 1B 10 FF 5A A3 10 03"},
    {"id and data", "27 01", QDataStream::LittleEndian, "10 27 01 10 FF 50 8F 10 03"},
    {"big-endian checksum", "27 01", QDataStream::BigEndian, "10 27 01 10 FF 8F 50 10 03"},
    // The checksum covers the stuffed data: 1B 10 10.
    {"DLE in data is doubled", "1B 10", QDataStream::LittleEndian, "10 1B 10 10 10 FF D0 A2 10 03"},
    // Checksum 6010h: its low byte goes out first and is never doubled.
    {"DLE as first checksum byte", "20 35", QDataStream::LittleEndian,
     "10 20 35 10 FF 10 60 10 03"},
    {"DLE as second checksum byte", "20 32", QDataStream::LittleEndian,
     "10 20 32 10 FF F7 10 10 03"},
};

TEST(BinrRawFrame, PacketAndFrameConvertBothWays)
{
    for (const auto& c : FRAME_CASES) {
        SCOPED_TRACE(c.name);
        const BinrRawPacket packet(hex(c.packet));
        const BinrRawFrame frame = packet.toFrame(c.order);
        // Comparing hex text makes a failure print readable bytes; the second check proves the
        // frame decodes back to the same packet.
        EXPECT_EQ(frame.toHex(' '), hex(c.frame).toHex(' '));
        EXPECT_EQ(frame.toPacket(c.order).toHex(' '), packet.toHex(' '));
    }
}

TEST(BinrRawFrame, RefusesPacketsThatCannotOpenAFrame)
{
    // An empty packet, and packets whose first byte is 03h, 10h or FFh, give an empty frame.
    for (const char* packet : {"", "03", "10", "FF", "10 01"}) {
        SCOPED_TRACE(packet);
        EXPECT_TRUE(BinrRawPacket(hex(packet)).toFrame(QDataStream::LittleEndian).isEmpty());
    }
}

TEST(BinrRawFrame, SkipsStrayBytesBeforeTheId)
{
    // 55h in front of the id: the checksum only matches from 1Bh on. The reserved bytes
    // between are never taken as an id.
    const BinrRawFrame frame(hex("10 55 FF 03 1B 10 FF 5A A3 10 03"));
    EXPECT_EQ(frame.toPacket(QDataStream::LittleEndian), hex("1B"));
}

TEST(BinrRawFrame, GivesNoPacketForBadOrShortFrames)
{
    const struct
    {
        const char* frame;
        QDataStream::ByteOrder order;
    } cases[] = {
        {"", QDataStream::LittleEndian},
        {"10 1B 10 FF 5A 10 03", QDataStream::LittleEndian},    // a checksum byte missing
        {"10 1B 10 FF A3 5A 10 03", QDataStream::LittleEndian}, // checksum bytes swapped
        {"10 1C 10 FF 5A A3 10 03", QDataStream::LittleEndian}, // id corrupted
        {"10 27 01 10 FF 50 8F 10 03", QDataStream::BigEndian}, // read in the wrong order
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_TRUE(BinrRawFrame(hex(c.frame)).toPacket(c.order).isEmpty());
    }
}

TEST(BinrRawFrame, UnstuffsEveryDoubledDle)
{
    const BinrRawPacket packet(hex("41 10 10 00 10"));
    const BinrRawFrame frame = packet.toFrame(QDataStream::LittleEndian);
    // mid(1, 9) skips the opening 10h; each of the three 10h bytes in the packet comes out
    // doubled.
    EXPECT_EQ(frame.mid(1, 9), hex("41 10 10 10 10 00 10 10 10"));
    EXPECT_EQ(frame.toPacket(QDataStream::LittleEndian), packet);
}

} // namespace
