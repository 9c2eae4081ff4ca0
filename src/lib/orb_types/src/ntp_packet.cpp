/*
 * Sets and reads the packed fields of an NTP packet and renders the whole packet as a readable
 * multi-line dump. Leap indicator, version and mode share one byte. Root delay and dispersion are
 * stored big-endian in the unsigned 16.16 short format. The dump prints most fields as their raw
 * number beside its meaning.
 */
#include <orb_types/ntp_packet.h>

#include <QtEndian>

#include <cmath>
#include <cstring>

namespace orb {

namespace {

constexpr double SHORT_FORMAT_UNITS_PER_SECOND = 65536.0;
constexpr double SHORT_FORMAT_LIMIT = 4294967296.0; // 2^32 units

// Seconds as unsigned 16.16, clamped: a negative, NaN or too large value would otherwise be an
// undefined conversion.
quint32 toShortFormat(double seconds)
{
    // 16.16 means 65536 units per second: 0.5 s gives 32768.
    const double units = seconds * SHORT_FORMAT_UNITS_PER_SECOND;
    // The negated test sends NaN, which fails every comparison, to 0 along with zero and
    // negatives.
    if (!(units > 0))
        return 0;
    if (units >= SHORT_FORMAT_LIMIT)
        return 0xFFFFFFFFu;
    return quint32(units);
}

quint32 rawBytes(const void* field)
{
    quint32 value = 0;
    // Copies the field's bytes as they sit in the packet, with no byte-order conversion.
    std::memcpy(&value, field, sizeof value);
    return value;
}

QString leapText(int li)
{
    switch (li) {
    case 0:
        return QStringLiteral("(0) no warning");
    case 1:
        return QStringLiteral("(1) last minute has 61 seconds");
    case 2:
        return QStringLiteral("(2) last minute has 59 seconds");
    default:
        return QStringLiteral("(3) alarm condition (clock not synchronized)");
    }
}

QString modeText(int mode)
{
    static const char* const texts[8] = {"reserved",
                                         "symmetric active",
                                         "symmetric passive",
                                         "client",
                                         "server",
                                         "broadcast",
                                         "reserved for NTP control message",
                                         "reserved for private use"};
    // Masking with 7 keeps any int inside the eight-entry table.
    return QString::fromLatin1(texts[mode & 7]);
}

QString stratumText(int stratum)
{
    if (stratum == 0)
        return QStringLiteral("kiss-o'-death message");
    if (stratum == 1)
        return QStringLiteral("primary reference (e.g, syncrhonized by GPS)");
    // Covers strata 2 to 15, because 0 and 1 return above; 16 and up read as reserved.
    if (stratum <= 15)
        return QStringLiteral("secondary reference (synchronized by NTP)");
    return QStringLiteral("reserved");
}

// Qt writes negative numbers in other bases as two's complement; the dump wants a sign.
QString signedHex(qint64 value)
{
    if (value < 0)
        return QLatin1Char('-') + QString::number(quint64(0) - quint64(value), 16);
    return QString::number(value, 16);
}

QString sixDigits(double value)
{
    return QString::number(value, 'g', 6);
}

} // namespace

void NtpPacket::setLiFieldValue(int value)
{
    // Moves the value into bits 6-7, where the 0xFF mask drops its higher bits, and keeps version
    // and mode: 3 on a zero byte gives 0xC0.
    li_vn_mode = quint8(((unsigned(value) << 6) & 0xFFu) | (li_vn_mode & 0x3Fu));
}

void NtpPacket::setVnFieldValue(int value)
{
    li_vn_mode = quint8((li_vn_mode & ~0x38u) | ((unsigned(value) & 7u) << 3));
}

void NtpPacket::setModeFieldValue(int value)
{
    li_vn_mode = quint8((li_vn_mode & ~0x07u) | (unsigned(value) & 7u));
}

double NtpPacket::getRootDelay() const
{
    // Read as unsigned although the field is signed, so a large wire value does not turn negative.
    return qFromBigEndian(quint32(delay)) * SHORT_FORMAT_GRAIN;
}

void NtpPacket::setRootDelay(double seconds)
{
    delay = qint32(qToBigEndian(toShortFormat(seconds)));
}

double NtpPacket::getRootDispersion() const
{
    return qFromBigEndian(dispersion) * SHORT_FORMAT_GRAIN;
}

void NtpPacket::setRootDispersion(double seconds)
{
    dispersion = qToBigEndian(toShortFormat(seconds));
}

QString NtpPacket::toString() const
{
    // Both raw values are the stored bytes read in little-endian order, the same number on every
    // host. Delay goes through qint32 so its sign shows.
    const qint64 delay_raw = qint32(qFromLittleEndian(rawBytes(&delay)));
    const qint64 dispersion_raw = qFromLittleEndian(rawBytes(&dispersion));

    QString text;
    text += QStringLiteral("LI: ") + leapText(getLiFieldValue()) + QLatin1Char('\n');
    text += QStringLiteral("VN: ") + QString::number(getVnFieldValue()) + QLatin1Char('\n');
    text += QStringLiteral("Mode: (%1) ").arg(getModeFieldValue()) + modeText(getModeFieldValue()) +
            QLatin1Char('\n');
    text +=
        QStringLiteral("Stratum: (%1) ").arg(stratum) + stratumText(stratum) + QLatin1Char('\n');
    // Poll and precision are base-2 exponents of seconds: poll 6 prints 64 seconds, precision -20
    // prints 9.53674e-07 s.
    text += QStringLiteral("Poll Interval: ") + sixDigits(std::pow(2.0, poll)) +
            QStringLiteral(" seconds\n");
    text += QStringLiteral("Precision: ") +
            QStringLiteral("(%1) %2 s.").arg(precision).arg(sixDigits(std::pow(2.0, precision))) +
            QLatin1Char('\n');
    text += QStringLiteral("Root Delay: ") +
            QStringLiteral("(0x%1) %2 s.").arg(signedHex(delay_raw), sixDigits(getRootDelay())) +
            QLatin1Char('\n');
    text += QStringLiteral("Root Dispersion: ") +
            QStringLiteral("(0x%1) %2 s.")
                .arg(signedHex(dispersion_raw), sixDigits(getRootDispersion())) +
            QLatin1Char('\n');
    // At stratum 1 the identifier prints as characters, at any other stratum as a dotted IPv4
    // address.
    text += QStringLiteral("Reference Identifier: ") +
            (stratum == 1 ? identifier.getString() : identifier.getIPv4addressAsString()) +
            QLatin1Char('\n');
    text += QStringLiteral("Reference Timestamp: ") + reference.toString(0) + QLatin1Char('\n');
    text += QStringLiteral("Originate Timestamp: ") + origin.toString(0) + QLatin1Char('\n');
    text += QStringLiteral("Receive Timestamp: ") + receive.toString(0) + QLatin1Char('\n');
    text += QStringLiteral("Transmit Timestamp: ") + transmit.toString(0) + QLatin1Char('\n');
    text += QStringLiteral("Key Identifier: \n");
    text += QStringLiteral("Message Digest: \n");
    return text;
}

} // namespace orb
