#pragma once

// Objects with signals and slots of the shapes that remote signal tests need, and a builder for
// signal payloads in the peer's own form. A test that includes this header also includes
// "moc_signal_test_objects.cpp" once, at its end.

#include <QByteArray>
#include <QDataStream>
#include <QList>
#include <QMetaMethod>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

namespace remint_test {

// A type the meta-type system does not know.
struct Opaque
{
    int value = 0;
};

class Emitter : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Connections to the signals of this object, whoever made them.
    int connectionCount() const
    {
        int count = 0;
        for (int i = 0; i < metaObject()->methodCount(); ++i) {
            const QMetaMethod method = metaObject()->method(i);
            if (method.methodType() == QMetaMethod::Signal && method.name() != "destroyed")
                count += receivers(('2' + method.methodSignature()).constData());
        }
        return count + destroyedConnectionCount();
    }
    int destroyedConnectionCount() const { return receivers(SIGNAL(destroyed(QObject*))); }

Q_SIGNALS:
    void nothing();
    void number(int value);
    void text(const QString& value);
    void bytes(const QByteArray& value);
    void real(double value);
    void flag(bool value);
    void wide(qint64 value);
    void words(const QStringList& value);
    void pair(int number, const QString& text);
    void ten(int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9, int a10);
    void eleven(int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9, int a10,
                int a11);
    void object(QObject* value);
    void opaque(remint_test::Opaque value);

public Q_SLOTS:
    void notASignal(int) {}
};

// Records every slot call as text, in order.
class Receiver : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    QStringList calls;
    // Runs after each call is recorded.
    std::function<void()> on_call;

Q_SIGNALS:
    void called();

public Q_SLOTS:
    void takeNothing() { record(QStringLiteral("takeNothing()")); }
    void takeInt(int value) { record(QStringLiteral("takeInt(%1)").arg(value)); }
    void takeString(const QString& value) { record(QStringLiteral("takeString(%1)").arg(value)); }
    void takeBytes(const QByteArray& value)
    {
        record(QStringLiteral("takeBytes(%1)").arg(QString::fromLatin1(value.toHex())));
    }
    void takeReal(double value) { record(QStringLiteral("takeReal(%1)").arg(value, 0, 'g', 17)); }
    void takeWide(qint64 value) { record(QStringLiteral("takeWide(%1)").arg(value)); }
    void takeWords(const QStringList& value)
    {
        record(QStringLiteral("takeWords(%1)").arg(value.join('|')));
    }
    void takeIntString(int number, const QString& text)
    {
        record(QStringLiteral("takeIntString(%1,%2)").arg(number).arg(text));
    }
    void takeTen(int a1, int a2, int a3, int a4, int a5, int a6, int a7, int a8, int a9, int a10)
    {
        QStringList values;
        for (int value : {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10})
            values.append(QString::number(value));
        record(QStringLiteral("takeTen(%1)").arg(values.join(',')));
    }

private:
    void record(const QString& call)
    {
        calls.append(call);
        emit called();
        if (on_call)
            on_call();
    }
};

// A value in its data-stream form, as the peer writes it.
template <typename T> QByteArray streamed(const T& value)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_6);
    out << value;
    return bytes;
}

inline QByteArray signalPayload(const QByteArray& key, const QByteArray& signal,
                                const QList<QByteArray>& types, const QList<QByteArray>& values)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_6);
    out << key << signal << types << values;
    return bytes;
}

} // namespace remint_test
