#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QMetaType>
#include <QString>

namespace binr {

// A text field of a fixed number of bytes, zero-padded, in the local 8-bit encoding.
class FixedLengthString
{
public:
    explicit FixedLengthString(int size = 0);
    FixedLengthString(const FixedLengthString& other);
    // Copies the bytes only: the field keeps its width. A field of width 0 (a value made by the
    // meta-type system before a record's field is copied into it) takes the other's width.
    FixedLengthString& operator=(const FixedLengthString& other);
    FixedLengthString& operator=(const QString& text);

    int fixedSize() const { return fixed_size; }
    // All n bytes, zero bytes included.
    QString text() const;
    // Zero-fills, then copies at most n bytes of the encoded text, up to its first zero byte.
    void setText(const QString& text);

    bool operator==(const FixedLengthString& other) const;
    bool operator!=(const FixedLengthString& other) const { return !(*this == other); }

    int fixed_size;
    QByteArray data;
};

// Writes the n bytes; reads as many of them as the stream still holds, into the start.
QDataStream& operator<<(QDataStream& stream, const FixedLengthString& value);
QDataStream& operator>>(QDataStream& stream, FixedLengthString& value);

} // namespace binr

Q_DECLARE_METATYPE(binr::FixedLengthString)
