/*
 * Fixed-size byte field for binary records: text is stored in the local 8-bit encoding, cut or
 * zero-padded to the size, and streamed as exactly that many raw bytes. The first construction
 * registers the type with Qt's meta-type system, with stream operators, equality and conversion to
 * QString.
 */
#include <orb_gnss/binr_fixed_length_string.h>

#include <QIODevice>

#include <algorithm>
#include <cstring>

namespace binr {

namespace {

bool registerMetaType()
{
    qRegisterMetaType<FixedLengthString>("binr::FixedLengthString");
    qRegisterMetaTypeStreamOperators<FixedLengthString>("binr::FixedLengthString");
    QMetaType::registerEqualsComparator<FixedLengthString>();
    QMetaType::registerConverter<FixedLengthString, QString>(&FixedLengthString::text);
    return true;
}

} // namespace

// A negative size becomes zero.
FixedLengthString::FixedLengthString(int size)
    : fixed_size(std::max(size, 0)), data(fixed_size, '\0')
{
    static const bool registered = registerMetaType();
    Q_UNUSED(registered)
}

FixedLengthString::FixedLengthString(const FixedLengthString& other)
    : fixed_size(other.fixed_size), data(other.data)
{
}

FixedLengthString& FixedLengthString::operator=(const FixedLengthString& other)
{
    if (this == &other)
        return *this;
    // A zero-size target takes the other's size and bytes; any other keeps its own size, so a
    // 4-byte field assigned from a 6-byte "ABCDEF" holds "ABCD", and a longer target gets zeros
    // after the copied bytes.
    if (fixed_size == 0) {
        fixed_size = other.fixed_size;
        data = other.data;
        return *this;
    }
    data.fill('\0');
    std::memcpy(data.data(), other.data.constData(), std::min(fixed_size, other.fixed_size));
    return *this;
}

FixedLengthString& FixedLengthString::operator=(const QString& text)
{
    setText(text);
    return *this;
}

QString FixedLengthString::text() const
{
    return QString::fromLocal8Bit(data.constData(), data.size());
}

void FixedLengthString::setText(const QString& text)
{
    data.fill('\0');
    const QByteArray encoded = text.toLocal8Bit();
    // Copying stops at the first NUL of the encoded text and at the field size.
    const int length = std::min<int>(fixed_size, qstrnlen(encoded.constData(), encoded.size()));
    std::memcpy(data.data(), encoded.constData(), length);
}

bool FixedLengthString::operator==(const FixedLengthString& other) const
{
    return fixed_size == other.fixed_size && data == other.data;
}

QDataStream& operator<<(QDataStream& stream, const FixedLengthString& value)
{
    stream.writeRawData(value.data.constData(), value.fixed_size);
    return stream;
}

QDataStream& operator>>(QDataStream& stream, FixedLengthString& value)
{
    QIODevice* device = stream.device();
    if (!device)
        return stream;
    // Reads at most the field size and no more than the device reports as available; bytes not
    // read keep their former value.
    const int count = static_cast<int>(
        std::min<qint64>(value.fixed_size, std::max<qint64>(0, device->bytesAvailable())));
    for (int i = 0; i < count; ++i) {
        char byte = 0;
        if (stream.readRawData(&byte, 1) != 1)
            break;
        value.data[i] = byte;
    }
    return stream;
}

} // namespace binr
