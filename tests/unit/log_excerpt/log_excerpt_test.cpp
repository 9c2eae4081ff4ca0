/*
 * Checks logExcerpt on byte arrays and on QString texts. Each form quotes at most
 * LOG_EXCERPT_LENGTH units, leaves out whole any character that would cross the limit, and appends
 * how many bytes or characters were left out. Each case is a row in a table run under
 * SCOPED_TRACE, so a failure names its case.
 */
#include <log_excerpt/log_excerpt.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Comparing std::string instead of QString lets gtest print both sides readably when an
// expectation fails.
std::string utf8(const QString& text)
{
    return text.toStdString();
}

// What is quoted, and the excerpt expected.
template <typename Quoted> struct Case
{
    const char* name;
    Quoted quoted;
    QString expected;
};

TEST(LogExcerpt, QuotesAtMostTheLimitOfBytesAndCountsTheRest)
{
    const QByteArray limit(LOG_EXCERPT_LENGTH, 'a');
    // "é" is two bytes in UTF-8: one that would straddle the limit is left out whole.
    const QByteArray straddling = QByteArray(LOG_EXCERPT_LENGTH - 1, 'a') + "\xc3\xa9" + "zz";
    // This is L+4 bytes with a NUL, a newline and a byte that is not valid UTF-8 up front. Only
    // the first L bytes are quoted, which leaves 4 more.
    const QByteArray binary = QByteArray("\x00\x01\xff\n", 4) + QByteArray(LOG_EXCERPT_LENGTH, 'b');
    // The counts follow from the lengths. "one more" is L+1 bytes, so 1 more. The straddling case
    // is (L-1)+2+2 = L+3 bytes and keeps L-1, so 4 more. Each stray continuation byte becomes one
    // replacement character.
    const Case<QByteArray> cases[] = {
        {"empty", QByteArray(), QString()},
        {"short", "abc", QStringLiteral("abc")},
        {"exactly the limit", limit, QString::fromLatin1(limit)},
        {"one more", limit + 'x', QString::fromLatin1(limit) + "... (1 more bytes)"},
        {"100 MiB", QByteArray(100 * 1024 * 1024, 'a'),
         QString::fromLatin1(limit) +
             QStringLiteral("... (%1 more bytes)").arg(100 * 1024 * 1024 - LOG_EXCERPT_LENGTH)},
        {"character across the limit", straddling,
         QString(LOG_EXCERPT_LENGTH - 1, 'a') + "... (4 more bytes)"},
        {"binary", binary,
         QString::fromUtf8(binary.constData(), LOG_EXCERPT_LENGTH) + "... (4 more bytes)"},
        {"stray continuation bytes", QByteArray(LOG_EXCERPT_LENGTH + 1, '\x80'),
         QString(LOG_EXCERPT_LENGTH, QChar::ReplacementCharacter) + "... (1 more bytes)"},
    };
    for (const Case<QByteArray>& c : cases) {
        SCOPED_TRACE(c.name);
        const QString excerpt = logExcerpt(c.quoted);
        EXPECT_EQ(utf8(excerpt), utf8(c.expected));
        // Each quoted UTF-16 unit takes at most 3 UTF-8 bytes. So even for 100 MiB of input, the
        // excerpt stays under three times the limit plus room for the suffix.
        EXPECT_LE(excerpt.toUtf8().size(), 3 * LOG_EXCERPT_LENGTH + 40);
    }
}

TEST(LogExcerpt, BinaryBytesKeepTheirPlaceForTheHandlerToEscape)
{
    const QString excerpt = logExcerpt(QByteArray("a\x00"
                                                  "b\nc",
                                                  5));
    // Five bytes in give five characters out: the NUL and the newline are neither dropped nor
    // escaped here.
    ASSERT_EQ(excerpt.size(), 5);
    EXPECT_EQ(excerpt.at(1), QChar(0));
    EXPECT_EQ(excerpt.at(3), QChar('\n'));
}

TEST(LogExcerpt, QuotesAtMostTheLimitOfCharactersOfATextAndCountsTheRest)
{
    const QString limit(LOG_EXCERPT_LENGTH, 'v');
    // U+1F600 takes two UTF-16 units; half of it is never quoted.
    const QString pair = QString::fromUtf8("\xf0\x9f\x98\x80");
    // In "pair across the limit", L-1 units plus the 2-unit pair make L+1. The pair goes whole,
    // leaving L-1 and "2 more characters", counted in UTF-16 units.
    const Case<QString> cases[] = {
        {"short", QStringLiteral("ttyS0"), QStringLiteral("ttyS0")},
        {"exactly the limit", limit, limit},
        {"15000 characters", QString(15000, 'v'),
         limit + QStringLiteral("... (%1 more characters)").arg(15000 - LOG_EXCERPT_LENGTH)},
        {"pair across the limit", QString(LOG_EXCERPT_LENGTH - 1, 'v') + pair,
         QString(LOG_EXCERPT_LENGTH - 1, 'v') + "... (2 more characters)"},
    };
    for (const Case<QString>& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8(logExcerpt(c.quoted)), utf8(c.expected));
    }
}

} // namespace
