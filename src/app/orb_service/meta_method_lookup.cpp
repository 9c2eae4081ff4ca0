/*
 * Resolves a signature string to a QMetaMethod by trying looser forms in turn against Qt's
 * normalised-signature index, then falls back to a prefix scan.
 */
#include "meta_method_lookup.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QDebug>
#include <QString>

namespace orb {

namespace {

QMetaMethod methodOf(const QMetaObject* meta, const QByteArray& signature)
{
    const int index = meta->indexOfMethod(QMetaObject::normalizedSignature(signature).constData());
    // indexOfMethod gives -1 when nothing matches; the default QMetaMethod is invalid, which
    // callers test with isValid.
    return index < 0 ? QMetaMethod() : meta->method(index);
}

} // namespace

QMetaMethod vem_findQtMethod(const QMetaObject* meta, const char* signature)
{
    QMetaMethod method = methodOf(meta, signature);
    if (method.isValid())
        return method;

    QByteArray text(signature);
    // Strips every "ClassName::" occurrence, e.g. "void Foo::bar(int)" becomes "void bar(int)".
    text.replace(QByteArray(meta->className()) + "::", QByteArray());
    method = methodOf(meta, text);
    if (method.isValid())
        return method;

    // Leading words are a return type or qualifiers.
    QByteArrayList parts;
    const QByteArrayList words = text.split(' ');
    for (const QByteArray& word : words)
        if (!word.isEmpty())
            parts.append(word);
    // Drops one leading word per try while two remain: "const int bar(int)" tries "int bar(int)",
    // then "bar(int)".
    while (parts.size() >= 2) {
        parts.removeFirst();
        method = methodOf(meta, parts.join(' '));
        if (method.isValid())
            return method;
    }

    // Built from the unstripped argument, so "bar" matches "bar(int)"; the lowest index wins,
    // which puts inherited methods first.
    const QByteArray prefix = QByteArray(signature) + '(';
    for (int i = 0; i < meta->methodCount(); ++i)
        if (meta->method(i).methodSignature().startsWith(prefix))
            return meta->method(i);

    for (int i = 0; i < meta->methodCount(); ++i)
        qWarning() << meta->method(i).methodSignature();
    qWarning().noquote() << QString("no match for: %1").arg(QString::fromLatin1(signature));
    return QMetaMethod();
}

bool vem_assert(bool condition, const char* file, int line)
{
    if (!condition)
        qCritical().noquote().nospace() << "ASSERT in file: " << file << " line: " << line;
    return condition;
}

} // namespace orb
