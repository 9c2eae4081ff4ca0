/*
 * Tests binr::FixedLengthString, a byte field of fixed width. Text assignment pads with zero bytes
 * or cuts to the width, and assignment between fields keeps the target's width. Streaming writes
 * and reads raw bytes, and the type round-trips through QVariant.
 */
#include <orb_gnss/binr_fixed_length_string.h>

#include <gtest/gtest.h>

#include <QVariant>

namespace {

using binr::FixedLengthString;

QByteArray zeros(int n)
{
    return QByteArray(n, '\0');
}

TEST(BinrFixedLengthString, SetTextFillsExactlyTheWidth)
{
    const struct
    {
        const char* name;
        QString text;
        QByteArray bytes;
    } cases[] = {
        {"short text is zero-padded", "AB", "AB" + zeros(19)},
        {"long text is cut", "0123456789abcdefghijklmnopqrst", "0123456789abcdefghijk"},
        {"copy stops at a zero byte", QString::fromLatin1("AB\0CD", 5), "AB" + zeros(19)},
        {"empty text clears", "", zeros(21)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixedLengthString field(21);
        // Filling the field first shows that assignment rewrites all 21 bytes, padding included.
        field.setText("previous content");
        field = c.text;
        EXPECT_EQ(field.fixedSize(), 21);
        EXPECT_EQ(field.data, c.bytes);
        // text() maps every byte as Latin-1, trailing zeros included.
        EXPECT_EQ(field.text(), QString::fromLatin1(c.bytes.constData(), c.bytes.size()));
    }
}

TEST(BinrFixedLengthString, AssignmentKeepsTheTargetWidth)
{
    FixedLengthString wide(6);
    wide = "ABCDEF";
    FixedLengthString narrow(3);
    narrow = "xyz";

    FixedLengthString target(4);
    // wide's six bytes are cut to four, and narrow's three are then padded with one zero byte.
    target = wide;
    EXPECT_EQ(target.data, QByteArray("ABCD"));
    target = narrow;
    EXPECT_EQ(target.data, QByteArray("xyz") + zeros(1));
    EXPECT_EQ(target.fixedSize(), 4);

    // The copy constructor takes the source's width, unlike assignment.
    const FixedLengthString copy(wide);
    EXPECT_EQ(copy.fixedSize(), 6);
    EXPECT_EQ(copy, wide);
    EXPECT_NE(target, narrow); // same bytes but not the same width
}

TEST(BinrFixedLengthString, StreamsItsBytesAndReadsWhatIsLeft)
{
    FixedLengthString field(5);
    field = "AB";
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << field;
    }
    EXPECT_EQ(bytes, QByteArray("AB") + zeros(3));

    const QByteArray shortData("xyz");
    QDataStream in(shortData);
    FixedLengthString read(5);
    // Only three bytes are available, so the read replaces the first three and keeps '4' and '5',
    // with the stream still Ok and at its end.
    read = "12345";
    in >> read;
    EXPECT_EQ(read.data, QByteArray("xyz45"));
    EXPECT_TRUE(in.atEnd());
    EXPECT_EQ(in.status(), QDataStream::Ok);
}

TEST(BinrFixedLengthString, TravelsInAVariantWithItsWidth)
{
    FixedLengthString field(21);
    field = "NV08C";
    // The variant reports the registered type name and carries the 21-byte width, and toString
    // gives the same as text().
    const QVariant variant = QVariant::fromValue(field);
    EXPECT_EQ(QString(QMetaType::typeName(variant.userType())), "binr::FixedLengthString");
    EXPECT_EQ(variant.value<FixedLengthString>().fixedSize(), 21);
    EXPECT_EQ(variant.toString(), field.text());
    EXPECT_TRUE(variant == QVariant::fromValue(field));
}

} // namespace
