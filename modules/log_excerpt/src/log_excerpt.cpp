#include <log_excerpt/log_excerpt.h>

namespace {

QString withRest(QString excerpt, qint64 rest, const char* unit)
{
    if (rest > 0) {
        excerpt += QStringLiteral("... (%1 more %2)").arg(rest).arg(QLatin1String(unit));
    }
    return excerpt;
}

bool isUtf8Continuation(char byte)
{
    return (uchar(byte) & 0xc0) == 0x80;
}

} // namespace

QString logExcerpt(const QByteArray& bytes)
{
    // Sized, so that a zero byte does not end the excerpt early.
    if (bytes.size() <= LOG_EXCERPT_LENGTH) {
        return QString::fromUtf8(bytes.constData(), bytes.size());
    }
    // A multi-byte character is never split, so the excerpt ends in what was sent; a run of
    // continuation bytes longer than a character can be is cut where the limit falls.
    int cut = LOG_EXCERPT_LENGTH;
    for (int back = 0; back < 3 && isUtf8Continuation(bytes.at(cut)); ++back) {
        --cut;
    }
    if (isUtf8Continuation(bytes.at(cut))) {
        cut = LOG_EXCERPT_LENGTH;
    }
    return withRest(QString::fromUtf8(bytes.constData(), cut), bytes.size() - cut, "bytes");
}

QString logExcerpt(const QString& text)
{
    if (text.size() <= LOG_EXCERPT_LENGTH) {
        return text;
    }
    int cut = LOG_EXCERPT_LENGTH;
    if (text.at(cut).isLowSurrogate()) {
        --cut;
    }
    return withRest(text.left(cut), text.size() - cut, "characters");
}
