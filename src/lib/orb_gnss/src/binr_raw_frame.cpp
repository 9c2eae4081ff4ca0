/*
 * Wraps BINR packets into frames and unwraps them. toFrame doubles every DLE byte, computes a
 * 16-bit CRC over the stuffed bytes and appends it between the DLE and CRC markers and the closing
 * DLE ETX. toPacket reads that CRC from the trailer and looks for a packet start whose stuffed
 * bytes match it, then removes the doubling.
 */
#include <orb_gnss/binr_raw_frame.h>

#include <array>

namespace orb {

const QByteArray DLE(1, '\x10');
const QByteArray ETX(1, '\x03');
const QByteArray CRC(1, '\xFF');

namespace {

constexpr char DLE_BYTE = '\x10';
constexpr char ETX_BYTE = '\x03';
constexpr char CRC_BYTE = '\xFF';

// Bytes of the frame that are not the packet: DLE, CRC marker, two checksum bytes, DLE, ETX.
constexpr int FRAME_TRAILER_SIZE = 6;

bool isReservedId(char id)
{
    return id == ETX_BYTE || id == DLE_BYTE || id == CRC_BYTE;
}

// A 256-entry table for a left-shifting 16-bit CRC with polynomial 0x1021 and no final XOR.
std::array<quint16, 256> makeCrcTable()
{
    std::array<quint16, 256> table{};
    for (int i = 0; i < 256; ++i) {
        quint16 crc = static_cast<quint16>(i << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 0x8000) ? static_cast<quint16>((crc << 1) ^ 0x1021)
                                 : static_cast<quint16>(crc << 1);
        table[static_cast<size_t>(i)] = crc;
    }
    return table;
}

quint16 crc16(const char* data, int size)
{
    static const std::array<quint16, 256> table = makeCrcTable();
    // The CRC starts from zero.
    quint16 crc = 0;
    for (int i = 0; i < size; ++i) {
        const auto index = static_cast<quint8>((crc >> 8) ^ static_cast<quint8>(data[i]));
        crc = static_cast<quint16>((crc << 8) ^ table[index]);
    }
    return crc;
}

QByteArray unstuff(const char* data, int size)
{
    QByteArray out;
    out.reserve(size);
    for (int i = 0; i < size; ++i) {
        out.append(data[i]);
        // A doubled DLE becomes one DLE; a single DLE is kept as it is.
        if (data[i] == DLE_BYTE && i + 1 < size && data[i + 1] == DLE_BYTE)
            ++i;
    }
    return out;
}

} // namespace

quint16 calculateCrc16(const QByteArray& data)
{
    return crc16(data.constData(), data.size());
}

BinrRawFrame BinrRawPacket::toFrame(QDataStream::ByteOrder order) const
{
    // An empty packet, or one whose id is DLE, ETX or the CRC marker, gives an empty frame.
    if (isEmpty() || isReservedId(at(0)))
        return BinrRawFrame();

    QByteArray stuffed = *this;
    stuffed.replace(DLE, DLE + DLE);

    QByteArray checksum;
    {
        QDataStream stream(&checksum, QIODevice::WriteOnly);
        stream.setByteOrder(order);
        // The CRC is computed over the stuffed bytes, the same bytes that toPacket checks before
        // unstuffing.
        stream << calculateCrc16(stuffed);
    }

    BinrRawFrame frame;
    frame.reserve(stuffed.size() + FRAME_TRAILER_SIZE + 2);
    frame.append(DLE).append(stuffed).append(DLE).append(CRC).append(checksum).append(DLE).append(
        ETX);
    return frame;
}

BinrRawPacket BinrRawFrame::toPacket(QDataStream::ByteOrder order) const
{
    const int s = size();
    // The smallest frame holds DLE, an id and the six trailer bytes.
    if (s < 2 + FRAME_TRAILER_SIZE)
        return BinrRawPacket();

    quint16 expected = 0;
    {
        // The CRC sits 4 and 3 bytes from the end, just before the closing DLE ETX.
        QDataStream stream(mid(s - 4, 2));
        stream.setVersion(QDataStream::Qt_4_5);
        stream.setByteOrder(order);
        stream >> expected;
    }

    const char* bytes = constData();
    const int last = s - 7; // last byte in front of the DLE and CRC marker pair
    // Tries every start after the first byte, skipping reserved bytes, and takes the first start
    // whose CRC up to last matches; if none matches, the result is an empty packet.
    for (int i = 1; i <= last; ++i) {
        if (isReservedId(bytes[i]))
            continue;
        if (crc16(bytes + i, last - i + 1) == expected)
            return BinrRawPacket(unstuff(bytes + i, last - i + 1));
    }
    return BinrRawPacket();
}

} // namespace orb
