#pragma once

#include <QByteArray>
#include <QList>

// Method, signal, slot and property texts come from callers with Qt's one-character code prefix
// ("0state_answer()", "2valueChanged(int)"); registers and the wire hold them normalised and
// without it.
QByteArray qexNormalizedSignature(const char* prefixed);

// The name of a signature: the text before its first "(", or all of it.
QByteArray qexSignatureName(const QByteArray& signature);

// The text between the first "(" and the last ")" of a signature; false when the signature has
// no such pair in that order.
bool qexSignatureParameters(const QByteArray& signature, QByteArray* parameters);

// The parameter types of a normalised signature, split at the commas that are not nested in
// template or function brackets ("f(QMap<int,int>,int)" gives "QMap<int,int>" and "int").
QList<QByteArray> qexSignatureParameterTypes(const QByteArray& signature);

// Whether two parameter type names name one type: by meta-type when either is registered (so
// "qint64" is "qlonglong"), by text otherwise, as Qt matches methods.
bool qexSameParameterType(const QByteArray& a, const QByteArray& b);
