/*
 * Writes and reads byte arrays and lists of them over a QDataStream. Each array is a 32-bit length
 * followed by its raw bytes. Both array readers share byteArrayLength, which checks the stream
 * status, the null marker and the bytes left before anything is allocated. The in-place reader
 * also needs the stream's device position to equal the offset into `data`.
 */
#include "qex_payload_stream.h"

namespace {

// A length equal to this marker reads back as a null byte array and consumes no further bytes.
constexpr quint32 NULL_BYTE_ARRAY = 0xffffffff;
constexpr qint64 LENGTH_SIZE = 4;

} // namespace

void qexWriteByteArray(QDataStream& out, const QByteArray& bytes)
{
    // The size goes out as quint32, so the stream's byte order set by the caller decides the
    // layout.
    out << quint32(bytes.size());
    out.writeRawData(bytes.constData(), bytes.size());
}

void qexWriteByteArrayList(QDataStream& out, const QList<QByteArray>& list)
{
    out << quint32(list.size());
    for (const QByteArray& bytes : list) {
        qexWriteByteArray(out, bytes);
    }
}

namespace {

// The length of the next byte array when its bytes are all there; -1 for the null marker or a
// stream that cannot go on, whose status then tells which.
qint64 byteArrayLength(QDataStream& in)
{
    if (in.status() != QDataStream::Ok) {
        return -1;
    }
    quint32 size = 0;
    in >> size;
    if (in.status() != QDataStream::Ok || size == NULL_BYTE_ARRAY) {
        return -1;
    }
    // Comparing with the bytes left turns a bogus length such as 0x7fffffff into ReadPastEnd
    // before any resize.
    if (size > in.device()->bytesAvailable()) {
        in.setStatus(QDataStream::ReadPastEnd);
        return -1;
    }
    return size;
}

} // namespace

void qexReadByteArray(QDataStream& in, QByteArray* bytes)
{
    bytes->clear();
    const qint64 size = byteArrayLength(in);
    if (size < 0) {
        return;
    }
    bytes->resize(int(size));
    if (in.readRawData(bytes->data(), int(size)) != int(size)) {
        bytes->clear();
        in.setStatus(QDataStream::ReadPastEnd);
    }
}

void qexReadByteArrayInPlace(QDataStream& in, const QByteArray& data, QByteArray* bytes)
{
    bytes->clear();
    const qint64 size = byteArrayLength(in);
    if (size < 0) {
        return;
    }
    // The device position is taken as the offset into `data`, so the stream must have been opened
    // over that same array from its start.
    const qint64 at = in.device()->pos();
    *bytes = QByteArray::fromRawData(data.constData() + at, int(size));
    // Skipping keeps the stream in step with the view just taken.
    in.skipRawData(int(size));
}

bool qexReadByteArrayList(QDataStream& in, quint32 max, QList<QByteArray>* list, quint32* count)
{
    list->clear();
    *count = 0;
    if (in.status() != QDataStream::Ok) {
        return false;
    }
    in >> *count;
    if (in.status() != QDataStream::Ok || *count > max) {
        return false;
    }
    // Example: with 10 bytes left, at most 2 entries of 4-byte lengths can fit, so a count of 3 is
    // refused.
    if (*count > in.device()->bytesAvailable() / LENGTH_SIZE) {
        in.setStatus(QDataStream::ReadPastEnd);
        return false;
    }
    for (quint32 i = 0; i < *count; ++i) {
        QByteArray bytes;
        qexReadByteArray(in, &bytes);
        if (in.status() != QDataStream::Ok) {
            // A partly read list is dropped so that a failure never hands back some entries.
            list->clear();
            return false;
        }
        list->append(bytes);
    }
    return true;
}
