#include <remote_objects/qex_slot_activator.h>

#include "qex_meta_value.h"
#include "qex_signal_payload.h"
#include "qex_signature.h"

#include <QMetaMethod>
#include <QMetaType>
#include <QPointer>
#include <QtDebug>

#include <array>

struct QexSlotActivatorPrivate
{
    // Guarded: a receiver in another thread is destroyed there, and clean() reaches this thread
    // only later, through a queued call.
    QPointer<QObject> object_reciver;
    QByteArray sender_key;
    QByteArray slot_signature;
    QByteArray signal_signature;
    int slot_arg_count = 0;
    // What every payload must name for the slot's parameters before any value is read.
    QList<QByteArray> slot_arg_types;
};

namespace {

// The slot fits when its parameter types are the first ones of `types`, compared type by type: a
// prefix of the text alone would let "int" match "int*" and "QString" match "QStringList".
bool startsWithTypes(const QList<QByteArray>& types, const QList<QByteArray>& slot_types)
{
    if (slot_types.size() > types.size())
        return false;
    for (int i = 0; i < slot_types.size(); ++i) {
        if (!qexSameParameterType(types.at(i), slot_types.at(i)))
            return false;
    }
    return true;
}

} // namespace

QexSlotActivator::QexSlotActivator(const QByteArray& key, const char* a_signal, QObject* reciver,
                                   const char* a_slot, QObject* parent)
    : QObject(parent), p_data(new QexSlotActivatorPrivate)
{
    if (!a_signal || !a_slot || !reciver) {
        qWarning("QexSlotActivator: Not a valid input data");
        return;
    }
    if (key.isEmpty()) {
        qWarning("QexSlotActivator: The key is empty");
        return;
    }
    const QByteArray signal_signature = qexNormalizedSignature(a_signal);
    const QByteArray slot_signature = qexNormalizedSignature(a_slot);
    const int slot_index = reciver->metaObject()->indexOfMethod(slot_signature.constData());
    if (slot_index < 0) {
        qWarning("QexSlotActivator: No such slot: '%s'", slot_signature.constData());
        return;
    }
    const QList<QByteArray> slot_types = reciver->metaObject()->method(slot_index).parameterTypes();
    if (!startsWithTypes(qexSignatureParameterTypes(signal_signature), slot_types)) {
        qWarning("QexSlotActivator: The signal and slot signatures are not compatible");
        return;
    }
    p_data->object_reciver = reciver;
    p_data->sender_key = key;
    p_data->slot_signature = qexSignatureName(slot_signature);
    p_data->signal_signature = signal_signature;
    p_data->slot_arg_count = slot_types.size();
    p_data->slot_arg_types = slot_types;
    connect(reciver, &QObject::destroyed, this, &QexSlotActivator::clean);
}

QexSlotActivator::~QexSlotActivator() = default;

bool QexSlotActivator::isValid() const
{
    return p_data->object_reciver != nullptr;
}

QObject* QexSlotActivator::activatingReciver() const
{
    return p_data->object_reciver;
}

QByteArray QexSlotActivator::senderKey() const
{
    return p_data->sender_key;
}

QByteArray QexSlotActivator::signalSignature() const
{
    return p_data->signal_signature;
}

QByteArray QexSlotActivator::slotSignature() const
{
    return p_data->slot_signature;
}

void QexSlotActivator::activate(const QByteArray& data)
{
    if (!isValid())
        return;
    QexSignalPayload payload;
    if (!payload.read(data) && !payload.hasTooManyArguments()) {
        qWarning("QexSlotActivator: Malformed signal payload");
        return;
    }
    if (payload.key != p_data->sender_key) {
        qWarning("QexSlotActivator: Different sender key");
        return;
    }
    if (payload.signal != p_data->signal_signature) {
        qWarning("QexSlotActivator: Different signal signature");
        return;
    }
    if (payload.hasTooManyArguments()) {
        qWarning("QexSlotActivator: There are many arguments %u, must be <= %u",
                 qMax(payload.type_count, payload.value_count), QexSignalPayload::MAX_ARGUMENTS);
        return;
    }
    if (payload.type_count != payload.value_count) {
        qWarning("QexSlotActivator: Different counts of types and arguments at input data");
        return;
    }
    const int count = p_data->slot_arg_count;
    if (payload.types.size() < count) {
        qWarning("QexSlotActivator: There are %d arguments, the slot takes %d",
                 payload.types.size(), count);
        return;
    }
    // The types are checked before any value is read, and values are loaded by the types the
    // slot declares.
    if (!startsWithTypes(payload.types, p_data->slot_arg_types)) {
        qWarning("QexSlotActivator: The argument types do not match the slot");
        return;
    }
    // Destroyed whatever becomes of the call; positions past the slot's stay empty, which ends
    // the argument list.
    std::array<QexMetaValue, QexSignalPayload::MAX_ARGUMENTS> values;
    std::array<QGenericArgument, QexSignalPayload::MAX_ARGUMENTS> arguments;
    for (int i = 0; i < count; ++i) {
        const QByteArray& type_name = p_data->slot_arg_types.at(i);
        const int type = QMetaType::type(type_name.constData());
        if (type == QMetaType::UnknownType) {
            qWarning("QexSlotActivator: Unknown type %s", type_name.constData());
            return;
        }
        values[i] = QexMetaValue(type);
        if (!values[i].load(payload.values.at(i))) {
            // A default or half-read value would reach the slot as if the peer had sent it.
            qWarning("Can't load from stream type %s", type_name.constData());
            return;
        }
        arguments[i] = QGenericArgument(type_name.constData(), values[i].data());
    }
    // A copy of the name: the slot may delete this activator while it runs.
    const QByteArray slot_name = p_data->slot_signature;
    QMetaObject::invokeMethod(p_data->object_reciver, slot_name.constData(), Qt::AutoConnection,
                              arguments[0], arguments[1], arguments[2], arguments[3], arguments[4],
                              arguments[5], arguments[6], arguments[7], arguments[8], arguments[9]);
}

void QexSlotActivator::clean()
{
    if (p_data->object_reciver)
        disconnect(p_data->object_reciver, nullptr, this, nullptr);
    p_data->object_reciver = nullptr;
    p_data->sender_key.clear();
    p_data->slot_signature.clear();
    p_data->signal_signature.clear();
}
