#include "qex_signature.h"

#include <QMetaObject>

QByteArray qexNormalizedSignature(const char* prefixed)
{
    if (!prefixed || !*prefixed) {
        return QByteArray();
    }
    return QMetaObject::normalizedSignature(prefixed + 1);
}

QByteArray qexSignatureName(const QByteArray& signature)
{
    const int open = signature.indexOf('(');
    return open < 0 ? signature : signature.left(open);
}

bool qexSignatureParameters(const QByteArray& signature, QByteArray* parameters)
{
    const int open = signature.indexOf('(');
    const int close = signature.lastIndexOf(')');
    if (open < 0 || close < open) {
        parameters->clear();
        return false;
    }
    *parameters = signature.mid(open + 1, close - open - 1);
    return true;
}
