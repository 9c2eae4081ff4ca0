// Feeds arbitrary bytes to the BINR framer and to every message decoder: nothing may crash, hang
// or leak, and what the framer delivers must convert back and forth consistently.
#include <orb_gnss/binr_framer.h>
#include <orb_gnss/binr_records.h>

#include <cstdlib>

namespace {

template <typename Message> void decode(const QByteArray& packet, int idSize)
{
    Message message;
    if (!binr::decodeMessage(packet, idSize, message))
        return;
    // A message that was accepted codes back to a payload of its own size that is accepted too.
    const QByteArray again = binr::encodeMessage(QByteArray(), message);
    if (again.size() != Reflexion::gadgetPropTotalSize(message))
        std::abort();
    Message decoded;
    if (!binr::decodeMessage(again, 0, decoded))
        std::abort();
}

void decodeAll(const QByteArray& packet)
{
    decode<binr::Message01h>(packet, 1);
    decode<binr::MessageB2C2h>(packet, 1);
    decode<binr::MessageD7hE7hPps>(packet, 2);
    decode<binr::Message4Bh>(packet, 1);
    decode<binr::Message52h>(packet, 1);
    decode<binr::Message60h>(packet, 1);
    decode<binr::Message70h>(packet, 1);
    decode<binr::Message72h>(packet, 1);
    decode<binr::Message74h>(packet, 1);
    decode<binr::Message88h>(packet, 1);
}

void checkRoundTrip(const orb::BinrRawPacket& packet)
{
    for (auto order : {QDataStream::LittleEndian, QDataStream::BigEndian}) {
        const orb::BinrRawFrame frame = packet.toFrame(order);
        if (frame.isEmpty())
            return;
        if (frame.toPacket(order) != packet)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<int>(size));

    long frames = 0;
    orb::BinrFramer framer([&frames](const orb::BinrRawFrame& frame) {
        ++frames;
        if (frame.size() > orb::BinrFramer::MAX_FRAME_BODY_SIZE + 1)
            std::abort();
        const orb::BinrRawPacket packet = frame.toPacket(QDataStream::LittleEndian);
        if (!packet.isEmpty())
            decodeAll(packet);
    });
    for (char byte : input)
        framer.push(byte);
    const orb::BinrFramerMetrics metrics = framer.metrics();
    if (metrics.push_cnt != static_cast<qlonglong>(size) || metrics.frames_send_cnt != frames)
        std::abort();

    decodeAll(input);
    orb::BinrRawFrame(input).toPacket(QDataStream::LittleEndian);
    checkRoundTrip(orb::BinrRawPacket(input));
    return 0;
}
