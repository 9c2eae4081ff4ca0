/*
 * Tests NtpReferenceIdentifier, the four-byte identifier field of an NTP packet. It holds either
 * up to four Latin-1 characters or an IPv4 address stored most significant byte first. The bytesOf
 * helper reads the four bytes back through getData. The tests cover text that is cut, padded or
 * zeroed, address byte order, the native 32-bit form, single-byte access with positions out of
 * range, equality, and passing through a QVariant.
 */
#include <orb_types/ntp_reference_identifier.h>

#include <gtest/gtest.h>

#include <QVariant>

using orb::NtpReferenceIdentifier;

namespace {

QByteArray bytesOf(const NtpReferenceIdentifier& id)
{
    QByteArray bytes;
    // Positions 0 to 3 give the whole field in storage order.
    for (int i = 0; i < 4; ++i)
        bytes.append(char(id.getData(i)));
    return bytes;
}

} // namespace

TEST(NtpReferenceIdentifier, DefaultIsFourZeroBytes)
{
    const NtpReferenceIdentifier id;
    EXPECT_EQ(bytesOf(id), QByteArray(4, '\0'));
    // These tests expect isValid to be false when all four bytes are zero and true as soon as any
    // byte is nonzero.
    EXPECT_FALSE(id.isValid());
    EXPECT_EQ(id.getString(), QString());
    EXPECT_EQ(id.getIPv4addressAsString(), QStringLiteral("0.0.0.0"));
}

TEST(NtpReferenceIdentifier, TextBecomesUpToFourBytes)
{
    const struct
    {
        QString text;
        const char* bytes;
        QString read_back;
    } cases[] = {
        {QStringLiteral("GPS"), "47505300", QStringLiteral("GPS")},
        {QStringLiteral("GNSS"), "474e5353", QStringLiteral("GNSS")},
        {QStringLiteral("LOCALX"), "4c4f4341", QStringLiteral("LOCA")},
        {QString(), "00000000", QString()},
        {QStringLiteral("G\u00e9S"), "47e95300", QStringLiteral("G\u00e9S")}, // Latin-1 survives
        {QStringLiteral("A\u20acBC"), "41004243", QStringLiteral("A")},       // above 255: zero
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        NtpReferenceIdentifier id;
        // Every byte is 0xFF first, so a short text must clear the bytes it does not use.
        id.setIPv4address(0xFFFFFFFF); // old content must not shine through
        id.setStringData(c.text);
        EXPECT_EQ(bytesOf(id).toHex(), QByteArray(c.bytes));
        EXPECT_EQ(id.getString(), c.read_back);
        EXPECT_EQ(id.isValid(), QByteArray(c.bytes) != "00000000");
    }
}

TEST(NtpReferenceIdentifier, AddressIsStoredMostSignificantByteFirst)
{
    NtpReferenceIdentifier id;
    // 0xC0A80001 must be stored as c0 a8 00 01 and printed as 192.168.0.1.
    id.setIPv4address(0xC0A80001);
    EXPECT_EQ(bytesOf(id).toHex(), QByteArray("c0a80001"));
    EXPECT_EQ(id.getIPv4address(), 0xC0A80001u);
    EXPECT_EQ(id.getIPv4addressAsString(), QStringLiteral("192.168.0.1"));
    EXPECT_TRUE(id.isValid());

    // The native number is the memory image, whatever the host's byte order.
    const NtpReferenceIdentifier copy = NtpReferenceIdentifier::fromUint32(id.toUint32());
    // A round trip through toUint32 and fromUint32 must give back the same four bytes.
    EXPECT_EQ(copy, id);
    EXPECT_EQ(bytesOf(copy).toHex(), QByteArray("c0a80001"));
}

TEST(NtpReferenceIdentifier, SingleBytesAndEquality)
{
    NtpReferenceIdentifier a;
    // The value comes first and the position second; position 3 is the last byte.
    a.setData(0x7F, 3);
    EXPECT_EQ(bytesOf(a).toHex(), QByteArray("0000007f"));
    EXPECT_TRUE(a.isValid());

    // Positions outside 0 to 3 are ignored instead of writing past the four bytes.
    for (int position : {-1, 4, 1000}) {
        SCOPED_TRACE(position);
        NtpReferenceIdentifier b = a;
        b.setData(0xFF, position);
        EXPECT_EQ(b, a);
        // Reading a position out of range gives 0.
        EXPECT_EQ(b.getData(position), 0);
    }

    NtpReferenceIdentifier c;
    // Identifiers that differ in one byte compare unequal; after writing the same byte they
    // compare equal.
    EXPECT_NE(a, c);
    c.setData(0x7F, 3);
    EXPECT_EQ(a, c);
}

TEST(NtpReferenceIdentifier, TravelsInAVariant)
{
    NtpReferenceIdentifier id;
    id.setStringData(QStringLiteral("GPS"));
    const QVariant variant = QVariant::fromValue(id);
    // An identifier put into a QVariant must come back out equal.
    EXPECT_EQ(variant.value<NtpReferenceIdentifier>(), id);
}
