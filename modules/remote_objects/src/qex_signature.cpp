/*
 * Normalises prefixed Qt method texts and takes them apart into a name, the parameter text between
 * the first '(' and the last ')', and that text split into type names at commas outside brackets.
 * Splitting goes through qexSignatureParameters, and qexSameParameterType compares the resulting
 * names by registered meta-type, falling back to text.
 */
#include "qex_signature.h"

#include <QMetaObject>
#include <QMetaType>

QByteArray qexNormalizedSignature(const char* prefixed)
{
    if (!prefixed || !*prefixed) {
        return QByteArray();
    }
    // Skipping one character drops the code prefix; the check above keeps this from stepping past
    // the terminator of an empty text.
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

QList<QByteArray> qexSignatureParameterTypes(const QByteArray& signature)
{
    QList<QByteArray> types;
    QByteArray parameters;
    // An empty parameter text, as in "f()", gives no types rather than one empty type.
    if (!qexSignatureParameters(signature, &parameters) || parameters.isEmpty()) {
        return types;
    }
    int depth = 0;
    int start = 0;
    for (int i = 0; i < parameters.size(); ++i) {
        const char c = parameters.at(i);
        // Depth stays above zero inside <>, () or [], so commas there do not split.
        if (c == '<' || c == '(' || c == '[') {
            ++depth;
        } else if (c == '>' || c == ')' || c == ']') {
            --depth;
        } else if (c == ',' && depth == 0) {
            types.append(parameters.mid(start, i - start));
            start = i + 1;
        }
    }
    types.append(parameters.mid(start));
    return types;
}

bool qexSameParameterType(const QByteArray& a, const QByteArray& b)
{
    const int type_a = QMetaType::type(a.constData());
    const int type_b = QMetaType::type(b.constData());
    // When either name is registered both must resolve to one id, so an unknown name never equals
    // a known one.
    if (type_a != QMetaType::UnknownType || type_b != QMetaType::UnknownType) {
        return type_a == type_b;
    }
    return a == b;
}
