// Feeds arbitrary bytes to the control-panel readers, both the way the service reads a stream
// (peek, then the reader of the message id) and directly, without the peek.

#include <orb_types/protocol.h>

#include <QBuffer>
#include <QtEndian>
#include <QtGlobal>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>

namespace {

// Discards every Qt message, so the readers' logging stays out of the fuzzer's output.
void dropMessage(QtMsgType, const QMessageLogContext&, const QString&) {}

// Runs `write` against an empty write-only buffer and returns the bytes it wrote.
QByteArray encode(const std::function<void(QIODevice*)>& write)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    write(&buffer);
    return bytes;
}

// A record that was read must survive writing and reading again unchanged.
template <typename Record>
void checkStable(const Record& record, void (*write)(QIODevice*, const Record&),
                 Record (*read)(QIODevice*, int, bool*))
{
    // First encoding of the record; the one read back from it must encode to these same bytes.
    const QByteArray first = encode([&](QIODevice* d) { write(d, record); });
    QByteArray copy = first;
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    bool ok = false;
    // The peek does not move the buffer, so `read` starts at the header and is given the size the
    // header states.
    const orb::MessageHeader header = orb::peekMessageHeader(&buffer, &ok);
    if (first.isEmpty() || !ok) {
        return; // larger than a message may be once re-encoded
    }
    const Record again = read(&buffer, header.size, &ok);
    // If reading the first encoding fails, or its result encodes to different bytes, the fuzzer
    // aborts.
    if (!ok || encode([&](QIODevice* d) { write(d, again); }) != first) {
        std::abort();
    }
}

// Reads the stream as the service does: it peeks a header, hands the message to the reader for its
// id, and stops at the first header that cannot be peeked.
void readStream(QByteArray bytes)
{
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    bool ok = false;
    for (orb::MessageHeader header = orb::peekMessageHeader(&buffer, &ok); ok;
         header = orb::peekMessageHeader(&buffer, &ok)) {
        // Taken before the read: an 8-byte header plus the stated size. For example, a header at
        // position 0 that states 20 gives an end of 28.
        const qint64 end = buffer.pos() + 8 + header.size;
        switch (header.id) {
        case orb::HandshakeMsg:
            orb::readHandshake(&buffer, header.size, &ok);
            break;
        case orb::StateMsg: {
            const orb::StateData state = orb::readState(&buffer, header.size, &ok);
            if (ok) {
                // Only a state that was read successfully is checked for a stable round trip.
                checkStable(state, orb::writeState, orb::readState);
            }
            break;
        }
        case orb::ConfigMsg: {
            const orb::ConfigData config = orb::readConfig(&buffer, header.size, &ok);
            if (ok) {
                checkStable(config, orb::writeConfig, orb::readConfig);
            }
            break;
        }
        default:
            // A message of an unknown id is skipped whole, header included.
            buffer.read(8 + header.size);
        }
        // A complete message is consumed exactly, read or refused.
        if (buffer.pos() != end) {
            std::abort();
        }
    }
}

void readDirectly(const QByteArray& bytes)
{
    // The size comes from bytes 4 to 7, little-endian, where a header states it; with fewer than 8
    // bytes it is 0.
    const int size = bytes.size() >= 8 ? qFromLittleEndian<qint32>(bytes.constData() + 4) : 0;
    for (int reader = 0; reader < 3; ++reader) {
        // Each reader gets its own copy, starting at position 0.
        QByteArray copy = bytes;
        QBuffer buffer(&copy);
        buffer.open(QIODevice::ReadOnly);
        bool ok = false;
        switch (reader) {
        case 0:
            orb::readHandshake(&buffer, size, &ok);
            break;
        case 1:
            orb::readState(&buffer, size, &ok);
            break;
        default:
            orb::readConfig(&buffer, size, &ok);
        }
        // No reader may move past the header and the stated size; when the size is negative, the
        // limit is the 8-byte header.
        if (buffer.pos() > qMax<qint64>(8, 8 + qint64(size))) {
            std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The static is initialized once, so the handler is installed only on the first input.
    static const bool silenced = (qInstallMessageHandler(dropMessage), true);
    Q_UNUSED(silenced);
    // Inputs longer than four maximum messages are returned without being read.
    if (size > size_t(4 * orb::MAX_MESSAGE_SIZE)) {
        return 0;
    }
    const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
    readStream(bytes);
    readDirectly(bytes);
    return 0;
}
