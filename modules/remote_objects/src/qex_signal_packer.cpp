/*
 * Connects to one signal of a sender by its meta-object index. On each emission it turns the
 * arguments into a QexSignalPayload, saving each value through QexMetaValue by its parameter's
 * type name, and emits the bytes as signalPacked. The slot used is the inputSignal overload whose
 * count of void* parameters matches the signal's, so the arguments' addresses reach packSignal in
 * parameter order. Sender, key, signature and types are recorded only after every check passes. An
 * empty signature marks a packer that is invalid or cleaned, and packSignal ignores such a packer.
 */
#include <remote_objects/qex_signal_packer.h>

#include "qex_meta_value.h"
#include "qex_signal_payload.h"
#include "qex_signature.h"

#include <QMetaMethod>
#include <QMetaType>
#include <QtDebug>

struct QexSignalPackerPrivate
{
    QObject* object_sender = nullptr;
    QByteArray sender_key;
    QByteArray signal_signature;
    QList<QByteArray> argument_types;
};

QexSignalPacker::QexSignalPacker(const QByteArray& key, QObject* sender, const char* a_signal,
                                 QObject* parent)
    : QObject(parent), p_data(new QexSignalPackerPrivate)
{
    // Each early return leaves the signature empty, so isValid() is false and emissions are
    // ignored.
    if (!sender || !a_signal) {
        qWarning("QexSignalPacker: Not a valid input data");
        return;
    }
    if (key.isEmpty()) {
        qWarning("QexSignalPacker: The sender key is empty");
        return;
    }
    const QByteArray signature = qexNormalizedSignature(a_signal);
    // Only a signal will do: connecting another method's index would attach the packer to an
    // unrelated signal and read its arguments by the wrong types.
    const int signal_index = sender->metaObject()->indexOfSignal(signature.constData());
    if (signal_index < 0) {
        qWarning("QexSignalPacker: QMetaObject::connect returned false. Unable to connect.");
        return;
    }
    const QList<QByteArray> types = sender->metaObject()->method(signal_index).parameterTypes();

    // The signature has one void* per signal parameter: a signal with two parameters looks up
    // inputSignal(void*,void*), and one with none looks up inputSignal(). The overloads here stop
    // at ten.
    QByteArray slot_signature = "inputSignal(";
    for (int i = 0; i < types.size(); ++i)
        slot_signature += i + 1 < types.size() ? "void*," : "void*";
    slot_signature = QMetaObject::normalizedSignature(slot_signature + ")");
    const int slot_index = metaObject()->indexOfSlot(slot_signature.constData());
    if (slot_index < 0) {
        // More than ten parameters: refused rather than ending the process.
        qWarning("QexSignalPacker: No such slot: '%s'", slot_signature.constData());
        return;
    }
    if (!QMetaObject::connect(sender, signal_index, this, slot_index)) {
        qWarning("QexSignalPacker: QMetaObject::connect returned false. Unable to connect.");
        return;
    }
    // These are recorded only once every check and the connection have succeeded.
    p_data->object_sender = sender;
    p_data->sender_key = key;
    p_data->signal_signature = signature;
    p_data->argument_types = types;
    // clean() runs when the sender is destroyed, so the raw object_sender is not used after that.
    connect(sender, &QObject::destroyed, this, &QexSignalPacker::clean);
}

QexSignalPacker::~QexSignalPacker() = default;

bool QexSignalPacker::isValid() const
{
    return !p_data->signal_signature.isEmpty();
}

QObject* QexSignalPacker::packedSender() const
{
    return p_data->object_sender;
}

QByteArray QexSignalPacker::senderKey() const
{
    return p_data->sender_key;
}

QByteArray QexSignalPacker::signalSignature() const
{
    return p_data->signal_signature;
}

void QexSignalPacker::clean()
{
    // Clearing the signature makes later calls to packSignal return at once; the key is kept.
    if (p_data->object_sender)
        disconnect(p_data->object_sender, nullptr, this, nullptr);
    p_data->object_sender = nullptr;
    p_data->signal_signature.clear();
    p_data->argument_types.clear();
}

template <typename... Arguments> void QexSignalPacker::packArguments(Arguments&... arguments)
{
    // Qt binds each slot parameter to the storage of the signal's argument, so these are the
    // arguments' addresses, in parameter order.
    void* addresses[] = {static_cast<void*>(&arguments)...};
    packSignal(addresses);
}

void QexSignalPacker::inputSignal()
{
    // With no arguments, a zero-length array cannot be declared, so null is passed; it is never
    // indexed because the type list is empty.
    packSignal(nullptr);
}

void QexSignalPacker::inputSignal(const void*& a1)
{
    packArguments(a1);
}

void QexSignalPacker::inputSignal(const void*& a1, const void*& a2)
{
    packArguments(a1, a2);
}

void QexSignalPacker::inputSignal(const void*& a1, const void*& a2, const void*& a3)
{
    packArguments(a1, a2, a3);
}

void QexSignalPacker::inputSignal(const void*& a1, const void*& a2, const void*& a3,
                                  const void*& a4)
{
    packArguments(a1, a2, a3, a4);
}

void QexSignalPacker::inputSignal(const void*& a1, const void*& a2, const void*& a3,
                                  const void*& a4, const void*& a5)
{
    packArguments(a1, a2, a3, a4, a5);
}

void QexSignalPacker::inputSignal(const void*& a1, const void*& a2, const void*& a3,
                                  const void*& a4, const void*& a5, const void*& a6)
{
    packArguments(a1, a2, a3, a4, a5, a6);
}

void QexSignalPacker::inputSignal(const void*& a1, const void*& a2, const void*& a3,
                                  const void*& a4, const void*& a5, const void*& a6,
                                  const void*& a7)
{
    packArguments(a1, a2, a3, a4, a5, a6, a7);
}

void QexSignalPacker::inputSignal(const void*& a1, const void*& a2, const void*& a3,
                                  const void*& a4, const void*& a5, const void*& a6,
                                  const void*& a7, const void*& a8)
{
    packArguments(a1, a2, a3, a4, a5, a6, a7, a8);
}

void QexSignalPacker::inputSignal(const void*& a1, const void*& a2, const void*& a3,
                                  const void*& a4, const void*& a5, const void*& a6,
                                  const void*& a7, const void*& a8, const void*& a9)
{
    packArguments(a1, a2, a3, a4, a5, a6, a7, a8, a9);
}

void QexSignalPacker::inputSignal(const void*& a1, const void*& a2, const void*& a3,
                                  const void*& a4, const void*& a5, const void*& a6,
                                  const void*& a7, const void*& a8, const void*& a9,
                                  const void*& a10)
{
    packArguments(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10);
}

void QexSignalPacker::packSignal(void** arguments)
{
    if (!isValid())
        return;
    QexSignalPayload payload;
    payload.key = p_data->sender_key;
    payload.signal = p_data->signal_signature;
    payload.types = p_data->argument_types;
    // Arguments are indexed by the recorded types, and their count matches because the slot was
    // chosen from the same list.
    for (int i = 0; i < payload.types.size(); ++i) {
        const QByteArray& type_name = payload.types.at(i);
        QByteArray value;
        // If any one argument's type cannot be saved, the whole emission is dropped.
        if (!QexMetaValue::save(QMetaType::type(type_name.constData()), arguments[i], &value)) {
            qWarning("Can't save to stream type %s", type_name.constData());
            return;
        }
        payload.values.append(value);
    }
    // Nothing of this object is touched after the emission: a receiver may delete the packer.
    emit signalPacked(payload.toByteArray());
}
