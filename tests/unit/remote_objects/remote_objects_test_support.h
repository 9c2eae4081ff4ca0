#pragma once

#include <QByteArray>
#include <QList>
#include <QtEndian>

#include <initializer_list>

// Builds payload bytes by hand, field by field, as the peer lays them out: big-endian integers,
// byte arrays as a 32-bit length and the bytes, lists as a 32-bit count and their byte arrays.
namespace remint_test {

// Spaces in the literals only group the bytes; fromHex skips them.
inline QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

inline QByteArray u32(quint32 value)
{
    QByteArray bytes(4, '\0');
    qToBigEndian(value, bytes.data());
    return bytes;
}

inline QByteArray field(const QByteArray& bytes)
{
    return u32(quint32(bytes.size())) + bytes;
}

inline QByteArray list(std::initializer_list<QByteArray> items)
{
    QByteArray bytes = u32(quint32(items.size()));
    for (const QByteArray& item : items) {
        bytes += field(item);
    }
    return bytes;
}

// Values in their data-stream form.
inline QByteArray intValue(qint32 value)
{
    return u32(quint32(value));
}

inline QByteArray stringValue(const QString& text)
{
    QByteArray bytes = u32(quint32(text.size() * 2));
    for (const QChar c : text) {
        bytes += char(c.unicode() >> 8);
        bytes += char(c.unicode() & 0xff);
    }
    return bytes;
}

// A method call: id, key, method, answer type, the list of argument types, the list of values.
inline QByteArray callPayload(qint32 id, const QByteArray& key, const QByteArray& method,
                              const QByteArray& answerType, const QByteArray& types,
                              const QByteArray& values)
{
    return u32(quint32(id)) + field(key) + field(method) + field(answerType) + types + values;
}

// An answer to a call or a property read: id, key, name, type, value.
inline QByteArray answerPayload(qint32 id, const QByteArray& key, const QByteArray& name,
                                const QByteArray& type, const QByteArray& value)
{
    return u32(quint32(id)) + field(key) + field(name) + field(type) + field(value);
}

} // namespace remint_test

namespace remint_test {

// A packet as the meta translator lays it out: the tag, then the payload as a byte array.
inline QByteArray packet(qint32 tag, const QByteArray& payload)
{
    return u32(quint32(tag)) + field(payload);
}

// A frame whose packet holds `before`, a byte array of `size` bytes and `after`; built in place,
// since it may be as large as a frame can be.
inline QByteArray frameAround(qint32 tag, const QByteArray& before, int size,
                              const QByteArray& after)
{
    const int payloadSize = before.size() + 4 + size + after.size();
    QByteArray bytes;
    bytes.reserve(12 + payloadSize);
    bytes += u32(quint32(8 + payloadSize)) + u32(quint32(tag)) + u32(quint32(payloadSize)) +
             before + u32(quint32(size));
    bytes.append(size, 'm');
    bytes += after;
    return bytes;
}

// A signal emitted by the peer: key, signature, the list of type names, the list of values.
inline QByteArray signalPayloadOf(const QByteArray& key, const QByteArray& signal,
                                  const QByteArray& types, const QByteArray& values)
{
    return field(key) + field(signal) + types + values;
}

} // namespace remint_test
