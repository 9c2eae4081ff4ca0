#pragma once

#include <QByteArray>
#include <QString>

// What a peer sent, as a log line may quote it: at most LOG_EXCERPT_LENGTH bytes (or characters of
// a text), then how many more there were, e.g. "abc... (1234 more bytes)". A line that quotes a
// peer in full can be made as long as the peer likes, and the rate limiter counts lines, not bytes.
//
// Bytes are read as UTF-8 and cut before a character that would not fit whole; what is not
// printable is left to the message handler, which escapes it.
constexpr int LOG_EXCERPT_LENGTH = 256;

QString logExcerpt(const QByteArray& bytes);
QString logExcerpt(const QString& text);
