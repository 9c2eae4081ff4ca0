/*
 * Converts binr::FP80 to and from the 10-byte x87 extended layout: eight little-endian significand
 * bytes with an explicit integer bit, then two bytes holding a 15-bit exponent biased by 16383 and
 * the sign. Reading decodes field by field and stores only numbers; NaN and infinity leave zero,
 * log a warning and mark the stream corrupt. Writing maps NaN, infinity and values beyond the
 * range to the special patterns. The first construction registers the meta-type, stream operators,
 * comparators and QString conversion.
 */
#include <orb_gnss/binr_fp80.h>

#include <QDebug>

#include <cmath>

namespace binr {

namespace {

constexpr int EXPONENT_BIAS = 16383;
constexpr int SIGNIFICAND_BITS = 64; // integer bit included
constexpr quint16 EXPONENT_MAX = 0x7FFF;
constexpr quint64 INTEGER_BIT = quint64(1) << 63;

enum class Kind { Number, NaN, Infinity };

// Decoded field by field so that the value does not depend on how the host lays out its own
// long double.
Kind decode(const unsigned char (&bytes)[FP80::WIRE_SIZE], long double* value)
{
    quint64 significand = 0;
    for (int i = 7; i >= 0; --i)
        significand = (significand << 8) | bytes[i];
    const quint16 signAndExponent = static_cast<quint16>(bytes[8] | (bytes[9] << 8));
    const bool negative = signAndExponent & 0x8000;
    const int exponent = signAndExponent & EXPONENT_MAX;

    *value = 0;
    // With an all-ones exponent, a bare integer bit means infinity and any fraction bit means NaN.
    if (exponent == EXPONENT_MAX)
        return (significand & ~INTEGER_BIT) == 0 ? Kind::Infinity : Kind::NaN;
    // A normal exponent without the integer bit (an "unnormal") is no number to the x87 either.
    if (exponent != 0 && !(significand & INTEGER_BIT))
        return Kind::NaN;

    // Denormals share the scale of the smallest normal exponent.
    const int scale = (exponent == 0 ? 1 : exponent) - EXPONENT_BIAS - (SIGNIFICAND_BITS - 1);
    // For example, 1.0 is significand 0x8000000000000000 with exponent 16383, so the scale is -63
    // and 2^63 × 2^-63 gives 1; denormals use exponent 1's scale, -16445.
    const long double magnitude = std::ldexp(static_cast<long double>(significand), scale);
    *value = negative ? -magnitude : magnitude;
    // If the host long double cannot hold the magnitude, ldexp overflows and the value is reported
    // as infinity.
    return std::isinf(*value) ? Kind::Infinity : Kind::Number;
}

void encode(long double value, unsigned char (&bytes)[FP80::WIRE_SIZE])
{
    quint64 significand = 0;
    int exponent = 0;
    if (std::isnan(value)) {
        // Integer bit plus the top fraction bit: the quiet NaN pattern.
        significand = INTEGER_BIT | (INTEGER_BIT >> 1);
        exponent = EXPONENT_MAX;
    } else if (std::isinf(value)) {
        significand = INTEGER_BIT;
        exponent = EXPONENT_MAX;
    } else if (value != 0) {
        int binaryExponent = 0;
        // frexp gives value = fraction × 2^e while the format keeps 1.x × 2^(e-1), hence the -1:
        // 1.0 becomes fraction 0.5 with e 1, exponent 16383 and significand 2^63.
        const long double fraction = std::frexp(std::fabs(value), &binaryExponent); // [0.5, 1)
        exponent = binaryExponent + EXPONENT_BIAS - 1;
        // Too large for the format, so it is written as infinity.
        if (exponent >= EXPONENT_MAX) {
            significand = INTEGER_BIT;
            exponent = EXPONENT_MAX;
        } else if (exponent <= 0) {
            // Below the normal range the significand is scaled to value × 2^16445, which decode
            // reverses with its denormal scale.
            significand = static_cast<quint64>(
                std::ldexp(fraction, binaryExponent + EXPONENT_BIAS + SIGNIFICAND_BITS - 2));
            exponent = 0;
        } else {
            significand = static_cast<quint64>(std::ldexp(fraction, SIGNIFICAND_BITS));
        }
    }
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<unsigned char>(significand >> (8 * i));
    // The sign comes from signbit, so -0.0 keeps its sign bit.
    const quint16 signAndExponent =
        static_cast<quint16>(exponent | (std::signbit(value) ? 0x8000 : 0));
    bytes[8] = static_cast<unsigned char>(signAndExponent);
    bytes[9] = static_cast<unsigned char>(signAndExponent >> 8);
}

bool registerMetaType()
{
    qRegisterMetaType<FP80>("binr::FP80");
    qRegisterMetaTypeStreamOperators<FP80>("binr::FP80");
    QMetaType::registerComparators<FP80>();
    QMetaType::registerConverter<FP80, QString>(&FP80::toString);
    return true;
}

} // namespace

FP80::FP80(long double value) : data(value)
{
    static const bool registered = registerMetaType();
    Q_UNUSED(registered)
}

QString FP80::toString() const
{
    // Fixed notation with six decimals, so very small values print as 0.000000.
    return QString::asprintf("%Lf", data);
}

bool FP80::operator==(const FP80& other) const
{
    // The tolerance is absolute, not relative: large values that differ only in their last
    // significand bits compare unequal.
    return std::fabs(data - other.data) < 1.084202e-19L;
}

QDataStream& operator<<(QDataStream& stream, const FP80& value)
{
    unsigned char bytes[FP80::WIRE_SIZE];
    encode(value.data, bytes);
    stream.writeRawData(reinterpret_cast<const char*>(bytes), FP80::WIRE_SIZE);
    return stream;
}

QDataStream& operator>>(QDataStream& stream, FP80& value)
{
    unsigned char bytes[FP80::WIRE_SIZE] = {};
    value.data = 0;
    // A short stream leaves the missing bytes at zero.
    stream.readRawData(reinterpret_cast<char*>(bytes), FP80::WIRE_SIZE);

    long double decoded = 0;
    switch (decode(bytes, &decoded)) {
    case Kind::Number:
        value.data = decoded;
        break;
    case Kind::NaN:
        qWarning("Read abnormal binr::FP80 value (NaN)");
        stream.setStatus(QDataStream::ReadCorruptData);
        break;
    case Kind::Infinity:
        qWarning("Read abnormal binr::FP80 value (Infinity)");
        stream.setStatus(QDataStream::ReadCorruptData);
        break;
    }
    return stream;
}

} // namespace binr
