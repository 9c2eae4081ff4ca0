/*
 * Wraps the four-byte reference identifier of an NTP packet, read or written as single bytes, a
 * short Latin-1 code, an IPv4 address in network byte order, or a raw 32-bit word.
 */
#include <orb_types/ntp_reference_identifier.h>

#include <QtEndian>

#include <cstring>

namespace orb {

namespace {
constexpr int SIZE = 4;
} // namespace

bool NtpReferenceIdentifier::operator==(const NtpReferenceIdentifier& other) const
{
    return std::memcmp(m_data, other.m_data, SIZE) == 0;
}

bool NtpReferenceIdentifier::isValid() const
{
    // Valid when any of the four bytes is nonzero.
    return toUint32() != 0;
}

quint8 NtpReferenceIdentifier::getData(int position) const
{
    if (position < 0 || position >= SIZE)
        return 0;
    return m_data[position];
}

void NtpReferenceIdentifier::setData(quint8 data, int position)
{
    if (position < 0 || position >= SIZE)
        return;
    m_data[position] = data;
}

QString NtpReferenceIdentifier::getString() const
{
    QString text;
    // Stops at the first zero byte, so a shorter code carries no padding.
    for (int i = 0; i < SIZE && m_data[i] != 0; ++i)
        text.append(QChar::fromLatin1(char(m_data[i])));
    return text;
}

void NtpReferenceIdentifier::setStringData(const QString& text)
{
    for (int i = 0; i < SIZE; ++i) {
        const ushort code = i < text.size() ? text.at(i).unicode() : 0;
        // Pads with zero bytes past the end of text, and turns a character above Latin-1 into 0,
        // which also ends getString's result there.
        m_data[i] = code > 255 ? 0 : quint8(code);
    }
}

quint32 NtpReferenceIdentifier::getIPv4address() const
{
    // Byte 0 is most significant: bytes 10, 0, 0, 1 give 0x0A000001.
    return qFromBigEndian<quint32>(m_data);
}

void NtpReferenceIdentifier::setIPv4address(quint32 address)
{
    qToBigEndian(address, m_data);
}

QString NtpReferenceIdentifier::getIPv4addressAsString() const
{
    return QStringLiteral("%1.%2.%3.%4")
        .arg(m_data[0])
        .arg(m_data[1])
        .arg(m_data[2])
        .arg(m_data[3]);
}

quint32 NtpReferenceIdentifier::toUint32() const
{
    quint32 value = 0;
    // Copies memory in host order, unlike getIPv4address; fromUint32 reverses it exactly.
    std::memcpy(&value, m_data, SIZE);
    return value;
}

NtpReferenceIdentifier NtpReferenceIdentifier::fromUint32(quint32 value)
{
    NtpReferenceIdentifier identifier;
    std::memcpy(identifier.m_data, &value, SIZE);
    return identifier;
}

} // namespace orb
