#pragma once

// Signatures as callers give them carry Qt's one-character code prefix ("2valueChanged(int)");
// registers and the wire hold them normalised and without it.

#include <QByteArray>
#include <QList>

// The signature after its code prefix, normalised; empty for a null or empty text.
QByteArray qexNormalizedSignature(const char* prefixed_signature);

// The name of a normalised signature: the text before its first '('.
QByteArray qexSignatureName(const QByteArray& signature);

// The parameter types of a normalised signature, split at the commas that are not nested in
// template or function brackets ("f(QMap<int,int>,int)" gives "QMap<int,int>" and "int").
QList<QByteArray> qexSignatureParameterTypes(const QByteArray& signature);

// Whether two parameter type names name one type: by meta-type when either is registered (so
// "qint64" is "qlonglong"), by text otherwise, as Qt matches methods.
bool qexSameParameterType(const QByteArray& a, const QByteArray& b);
