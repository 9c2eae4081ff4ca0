#pragma once

#include <QByteArray>
#include <QDataStream>

namespace orb {

// Bytes with a meaning of their own on the BINR link.
extern const QByteArray DLE; // 0x10: opens and closes a frame, doubled inside data
extern const QByteArray ETX; // 0x03: ends a frame after DLE
extern const QByteArray CRC; // 0xFF: follows DLE in front of the checksum

// CRC-16/XMODEM (polynomial 0x1021, initial value 0, no reflection, no final XOR).
quint16 calculateCrc16(const QByteArray& data);

class BinrRawFrame;

// One message: the id followed by the unstuffed data.
class BinrRawPacket : public QByteArray
{
public:
    using QByteArray::QByteArray;
    BinrRawPacket() = default;
    BinrRawPacket(const QByteArray& bytes) : QByteArray(bytes) {}

    // The frame carrying this packet; empty when the packet is empty or its id is one of the
    // bytes that cannot open a frame (03h, 10h, FFh).
    BinrRawFrame toFrame(QDataStream::ByteOrder order) const;
};

// One frame exactly as on the wire, from the opening DLE to the closing ETX, stuffing kept.
class BinrRawFrame : public QByteArray
{
public:
    using QByteArray::QByteArray;
    BinrRawFrame() = default;
    BinrRawFrame(const QByteArray& bytes) : QByteArray(bytes) {}

    // The packet whose checksum matches the one in the frame; empty when none does. Stray bytes
    // between the opening DLE and the id are skipped.
    BinrRawPacket toPacket(QDataStream::ByteOrder order) const;
};

} // namespace orb
