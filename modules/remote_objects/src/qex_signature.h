#pragma once

#include <QByteArray>

// Method, slot and property texts come from callers with a one-character code prefix
// ("0state_answer()"); registers and the wire hold them normalised and without it.
QByteArray qexNormalizedSignature(const char* prefixed);

// The name of a signature: the text before its first "(", or all of it.
QByteArray qexSignatureName(const QByteArray& signature);

// The text between the first "(" and the last ")" of a signature; false when the signature has
// no such pair in that order.
bool qexSignatureParameters(const QByteArray& signature, QByteArray* parameters);
