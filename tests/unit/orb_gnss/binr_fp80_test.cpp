/*
 * Checks binr::FP80 as a ten-byte value read and written through QDataStream. readFrom and written
 * run one value through a stream with a chosen byte order and return the value and the stream
 * status, and the table cases compare both directions against fixed byte patterns. Patterns that
 * hold no number must be refused with one warning, a zero value and ReadCorruptData. A short read
 * must leave the missing bytes zero. On hosts with the x87 long double the encoding must match the
 * value's own memory bytes, and the remaining checks cover comparison tolerance and QVariant use.
 */
#include <orb_gnss/binr_fp80.h>

#include <orb_core/logger.h>

#include <gtest/gtest.h>
#include <message_capture.h>

#include <QVariant>

#include <cmath>
#include <cstring>
#include <limits>
#include <regex>
#include <string>

namespace {

using binr::FP80;

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// Keeps the decoded value together with the stream status, since a refused read is judged by both.
struct Read
{
    long double value;
    QDataStream::Status status;
};

// Starts from FP80(123), so a read that never assigns the value shows as 123 instead of passing as
// zero.
Read readFrom(const QByteArray& bytes, QDataStream::ByteOrder order = QDataStream::LittleEndian)
{
    QDataStream stream(bytes);
    stream.setByteOrder(order);
    FP80 value(123);
    stream >> value;
    return {value.data, stream.status()};
}

// Writes into a fresh buffer, so the result holds only the bytes that FP80 itself produced.
QByteArray written(long double value, QDataStream::ByteOrder order = QDataStream::LittleEndian)
{
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setByteOrder(order);
    stream << FP80(value);
    return bytes;
}

struct NumberCase
{
    const char* bytes;
    long double value;
};

// Each pattern is checked in both directions: reading it gives the value, and writing the value
// gives the same bytes back.
const NumberCase NUMBERS[] = {
    {"00 00 00 00 00 00 00 00 00 00", 0.0L},
    {"00 00 00 00 00 00 00 80 FF 3F", 1.0L},
    {"00 00 00 00 00 00 00 80 00 C0", -2.0L},
    {"00 00 00 00 04 80 CB A4 1B 40", 345600000.5L}, // milliseconds into a GPS week
    // The largest and the smallest magnitudes the format holds.
    {"FF FF FF FF FF FF FF FF FE 7F", std::numeric_limits<long double>::max()},
    {"01 00 00 00 00 00 00 00 00 00", std::numeric_limits<long double>::denorm_min()},
};

TEST(BinrFp80, ReadsAndWritesNumbersFieldByField)
{
    // A max_exponent of 16384 marks the wide exponent range; elsewhere the table's largest and
    // smallest magnitudes do not fit in long double and are skipped by size.
    const bool x87 = std::numeric_limits<long double>::max_exponent == 16384;
    for (const auto& c : NUMBERS) {
        SCOPED_TRACE(c.bytes);
        if (!x87 && (c.value > 1e300L || (c.value > 0 && c.value < 1e-300L)))
            continue; // beyond what this host's long double holds
        const Read read = readFrom(hex(c.bytes));
        EXPECT_EQ(read.value, c.value);
        EXPECT_EQ(read.status, QDataStream::Ok);
        // Comparing spaced hex makes a failure print readable bytes instead of raw ones.
        EXPECT_EQ(written(c.value).toHex(' '), hex(c.bytes).toHex(' '));
    }
}

TEST(BinrFp80, IgnoresTheStreamByteOrder)
{
    // Both directions keep the little-endian layout of the table even on a big-endian stream.
    EXPECT_EQ(written(1.0L, QDataStream::BigEndian), hex("00 00 00 00 00 00 00 80 FF 3F"));
    EXPECT_EQ(readFrom(hex("00 00 00 00 00 00 00 80 00 C0"), QDataStream::BigEndian).value, -2.0L);
}

TEST(BinrFp80, AgreesWithTheHostLayoutOnX87)
{
    // A 64-bit significand marks the x87 format, the only case where the host's memory bytes can
    // serve as the expected encoding.
    if (std::numeric_limits<long double>::digits != 64)
        GTEST_SKIP() << "long double is not the x87 extended format here";
    const long double values[] = {
        3.14159265358979323846L, -1e-4000L, 6.02214076e23L, 1e4000L, -0.0L, 7.5e-4940L};
    for (long double value : values) {
        // The cast to double only feeds the trace text, where out-of-range values print as 0 or
        // inf.
        SCOPED_TRACE(static_cast<double>(value));
        QByteArray memory(10, '\0');
        // Only the first ten bytes are copied, because sizeof(long double) can be larger due to
        // padding.
        std::memcpy(memory.data(), &value, 10);
        EXPECT_EQ(written(value).toHex(' '), memory.toHex(' '));
        EXPECT_EQ(readFrom(memory).value, value);
    }
}

TEST(BinrFp80, RefusesValuesThatAreNoNumber)
{
    const struct
    {
        const char* bytes;
        const char* message;
    } cases[] = {
        {"00 00 00 00 00 00 00 80 FF 7F", "Read abnormal binr::FP80 value (Infinity)"},
        {"00 00 00 00 00 00 00 80 FF FF", "Read abnormal binr::FP80 value (Infinity)"},
        {"00 00 00 00 00 00 00 C0 FF 7F", "Read abnormal binr::FP80 value (NaN)"},
        {"01 00 00 00 00 00 00 80 FF FF", "Read abnormal binr::FP80 value (NaN)"},
        // A normal exponent without the integer bit.
        {"00 00 00 00 00 00 00 40 FF 3F", "Read abnormal binr::FP80 value (NaN)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        // A new capture for each case, so the message count belongs to this read alone.
        orb::test::MessageCapture messages;
        const Read read = readFrom(hex(c.bytes));
        // ASSERT rather than EXPECT, because at(0) below needs the message to exist.
        ASSERT_EQ(messages.messages.size(), 1u);
        EXPECT_EQ(messages.messages.at(0).type, QtWarningMsg);
        EXPECT_EQ(messages.messages.at(0).text, QString(c.message));
        // The refused value is replaced by zero rather than left at the 123 that readFrom started
        // with.
        EXPECT_EQ(read.value, 0.0L);
        EXPECT_EQ(read.status, QDataStream::ReadCorruptData);
    }
}

// A receiver sending such values many times gives one whole log line each, not text glued to
// whatever comes next.
TEST(BinrFp80, AbnormalValueIsALineOfTheLogger)
{
    // Routes Qt messages through the logger's handler and captures stderr, and restores the
    // default handler before checking, so a failed expectation still logs normally.
    testing::internal::CaptureStderr();
    qInstallMessageHandler(orb::qtMessageHandler);
    readFrom(hex("00 00 00 00 00 00 00 C0 FF 7F"));
    readFrom(hex("00 00 00 00 00 00 00 80 FF 7F"));
    qInstallMessageHandler(nullptr);
    const std::string written = testing::internal::GetCapturedStderr();
    // The regex demands each warning as its own whole line, with a bracketed prefix, in the order
    // read, and nothing else on stderr.
    const std::regex lines("\\[Warn\\. [^\\]]+\\] Read abnormal binr::FP80 value \\(NaN\\)\n"
                           "\\[Warn\\. [^\\]]+\\] Read abnormal binr::FP80 value \\(Infinity\\)\n");
    EXPECT_TRUE(std::regex_match(written, lines)) << written;
}

TEST(BinrFp80, ShortReadKeepsMissingBytesZero)
{
    // Only the significand arrives: exponent 0 makes it a tiny denormal, never garbage.
    QByteArray bytes = hex("00 00 00 00 00 00 00 80");
    QDataStream stream(bytes);
    // FP80(5) proves the read assigned the value: a value that stayed at 5 would fail the bound
    // below.
    FP80 value(5);
    stream >> value;
    EXPECT_EQ(stream.status(), QDataStream::ReadPastEnd);
    EXPECT_LT(std::fabs(value.data), 1e-300L);
}

TEST(BinrFp80, ComparesWithinItsResolutionAndPrintsSixDecimals)
{
    // 1e-20 counts as equal to zero but 2e-19 does not, so the comparison tolerance lies between
    // the two.
    EXPECT_EQ(FP80(0), FP80(1e-20L));
    EXPECT_NE(FP80(0), FP80(2e-19L));
    EXPECT_TRUE(FP80(1) < FP80(2));

    // The type is registered under the name binr::FP80. In a QVariant it prints with six decimals,
    // and equal values compare equal.
    const QVariant variant = QVariant::fromValue(FP80(1.5L));
    EXPECT_EQ(QString(QMetaType::typeName(variant.userType())), "binr::FP80");
    EXPECT_EQ(variant.toString(), "1.500000");
    EXPECT_TRUE(variant == QVariant::fromValue(FP80(1.5L)));
}

} // namespace
