#pragma once

#include <QDataStream>
#include <QMetaType>
#include <QString>

namespace binr {

// An 80-bit x87 extended float as the receiver sends it: 64-bit significand with an explicit
// integer bit, then 15-bit exponent and sign, little endian, 10 bytes.
class FP80
{
public:
    static constexpr int WIRE_SIZE = 10;

    FP80(long double value = 0);

    // Fixed notation with six decimals.
    QString toString() const;

    bool operator==(const FP80& other) const;
    bool operator!=(const FP80& other) const { return !(*this == other); }
    bool operator<(const FP80& other) const { return data < other.data; }

    long double data;
};

// Written and read as the raw 10 bytes, whatever byte order the stream has. A NaN or an
// infinity reads as 0 and marks the stream as holding corrupt data, so that the message that
// carried it is refused.
QDataStream& operator<<(QDataStream& stream, const FP80& value);
QDataStream& operator>>(QDataStream& stream, FP80& value);

} // namespace binr

Q_DECLARE_METATYPE(binr::FP80)
