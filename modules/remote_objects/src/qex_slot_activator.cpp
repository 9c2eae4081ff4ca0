#include <remote_objects/qex_slot_activator.h>

#include "qex_signal_payload.h"
#include "signature_text.h"
#include "value_stream.h"

#include <QMetaMethod>
#include <QMetaType>
#include <QtDebug>

#include <array>

struct QexSlotActivatorPrivate
{
    QObject* object_reciver = nullptr;
    QByteArray sender_key;
    QByteArray slot_signature;
    QByteArray signal_signature;
    int slot_arg_count = 0;
    // What every payload must name for the slot's parameters before any value is read.
    QList<QByteArray> slot_arg_types;
};

namespace {

// Argument values built from one payload; they are destroyed whatever becomes of the call.
class SlotArguments
{
public:
    SlotArguments() = default;
    SlotArguments(const SlotArguments&) = delete;
    SlotArguments& operator=(const SlotArguments&) = delete;
    ~SlotArguments()
    {
        for (int i = 0; i < m_count; ++i) {
            if (m_values[i])
                QMetaType::destroy(m_types[i], m_values[i]);
        }
    }

    // Creates a default value of the type and loads it; false (the value kept for destruction
    // all the same) when the bytes do not hold a whole value of the type.
    bool append(const QByteArray& type_name, int type, const QByteArray& bytes)
    {
        m_names[m_count] = type_name;
        m_types[m_count] = type;
        m_values[m_count] = QMetaType::create(type);
        ++m_count;
        return m_values[m_count - 1] && qexLoadValue(bytes, type, m_values[m_count - 1]);
    }

    // Positions past the built arguments stay empty, which ends the list for the call.
    QGenericArgument at(int i) const
    {
        return i < m_count ? QGenericArgument(m_names[i].constData(), m_values[i])
                           : QGenericArgument();
    }

private:
    std::array<QByteArray, QexSignalPayload::MAX_ARGUMENTS> m_names;
    std::array<int, QexSignalPayload::MAX_ARGUMENTS> m_types{};
    std::array<void*, QexSignalPayload::MAX_ARGUMENTS> m_values{};
    int m_count = 0;
};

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
    if (!payload.read(data)) {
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
    if (payload.type_count != payload.value_count) {
        qWarning("QexSlotActivator: Different counts of types and arguments at input data");
        return;
    }
    if (payload.type_count > QexSignalPayload::MAX_ARGUMENTS) {
        qWarning("QexSlotActivator: There are many arguments %d, must be <= 10",
                 payload.type_count);
        return;
    }
    const int count = p_data->slot_arg_count;
    if (payload.type_count < count) {
        qWarning("QexSlotActivator: There are %d arguments, the slot takes %d", payload.type_count,
                 count);
        return;
    }
    // The types are checked before any value is read, and values are loaded by the types the
    // slot declares.
    if (!startsWithTypes(payload.types, p_data->slot_arg_types)) {
        qWarning("QexSlotActivator: The argument types do not match the slot");
        return;
    }
    SlotArguments arguments;
    for (int i = 0; i < count; ++i) {
        const QByteArray& type_name = p_data->slot_arg_types.at(i);
        const int type = QMetaType::type(type_name.constData());
        if (type == QMetaType::UnknownType) {
            qWarning("QexSlotActivator: Unknown type %s", type_name.constData());
            return;
        }
        if (!arguments.append(type_name, type, payload.values.at(i))) {
            // A default or half-read value would reach the slot as if the peer had sent it.
            qWarning("Can't load from stream type %s", type_name.constData());
            return;
        }
    }
    // A copy of the name: the slot may delete this activator while it runs.
    const QByteArray slot_name = p_data->slot_signature;
    QMetaObject::invokeMethod(p_data->object_reciver, slot_name.constData(), Qt::AutoConnection,
                              arguments.at(0), arguments.at(1), arguments.at(2), arguments.at(3),
                              arguments.at(4), arguments.at(5), arguments.at(6), arguments.at(7),
                              arguments.at(8), arguments.at(9));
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
