/*
 * Normalises prefixed signature texts, splits them into a name and top-level parameter type names,
 * and compares type names by meta-type, or by text when neither is registered; the splitter scans
 * the signature in place between its first '(' and last ')'.
 */
#include "signature_text.h"

#include <QMetaObject>
#include <QMetaType>

QByteArray qexNormalizedSignature(const char* prefixed_signature)
{
    if (!prefixed_signature || !*prefixed_signature)
        return QByteArray();
    return QMetaObject::normalizedSignature(prefixed_signature + 1);
}

QByteArray qexSignatureName(const QByteArray& signature)
{
    const int open = signature.indexOf('(');
    return open < 0 ? signature : signature.left(open);
}

QList<QByteArray> qexSignatureParameterTypes(const QByteArray& signature)
{
    QList<QByteArray> types;
    const int open = signature.indexOf('(');
    const int close = signature.lastIndexOf(')');
    // This also covers "f()", where nothing lies between the brackets, and a ')' that comes before
    // the '('.
    if (open < 0 || close <= open + 1)
        return types;
    int depth = 0;
    int start = open + 1;
    for (int i = start; i < close; ++i) {
        const char c = signature.at(i);
        if (c == '<' || c == '(' || c == '[')
            ++depth;
        else if (c == '>' || c == ')' || c == ']')
            --depth;
        else if (c == ',' && depth == 0) {
            types.append(signature.mid(start, i - start));
            start = i + 1;
        }
    }
    // The last type runs from the final top-level comma, or the '(', up to but not including the
    // ')': for "f(int,bool)" start is 6 and close 10, giving "bool".
    types.append(signature.mid(start, close - start));
    return types;
}

bool qexSameParameterType(const QByteArray& a, const QByteArray& b)
{
    const int type_a = QMetaType::type(a.constData());
    const int type_b = QMetaType::type(b.constData());
    if (type_a != QMetaType::UnknownType || type_b != QMetaType::UnknownType)
        return type_a == type_b;
    return a == b;
}
