/*
 * Multiplexes one connection's three translators over a single byte stream. Each sub-translator's
 * outgoing payload reaches an output slot, which wraps it in a packet of a 32-bit tag and the
 * payload as a byte array and emits the packet through dataOutputted. inputData reverses this: it
 * reads the tag and hands the payload to the matching translator's activate call. Both directions
 * use QEX_STREAM_VERSION, so both peers must agree on it. The public call and property methods
 * only forward to the owned translators.
 */
#include <remote_objects/qex_meta_translator.h>

#include "qex_payload_stream.h"

#include <remote_objects/qex_method_translator.h>
#include <remote_objects/qex_property_translator.h>
#include <remote_objects/qex_signal_slot_translator.h>

#include <QDebug>

// The translators are members, not children: they go with this record, property translator first.
class QexMetaTranslatorPrivate
{
public:
    QexSignalSlotTranslator signal_slot_translator;
    QexMethodTranslator method_translator;
    QexPropertyTranslator property_translator;
};

QexMetaTranslator::QexMetaTranslator(QObject* parent)
    : QObject(parent), p_data(new QexMetaTranslatorPrivate)
{
    // Every outgoing payload passes through one of the output slots, which differ only in the tag
    // they stamp on it; a translator signal left unconnected here would never reach the peer.
    connect(&p_data->signal_slot_translator, &QexSignalSlotTranslator::signalPacked, this,
            &QexMetaTranslator::outputSignal);
    connect(&p_data->method_translator, &QexMethodTranslator::methodPacked, this,
            &QexMetaTranslator::outputMethod);
    connect(&p_data->method_translator, &QexMethodTranslator::answerPacked, this,
            &QexMetaTranslator::outputMethodAnswer);
    connect(&p_data->property_translator, &QexPropertyTranslator::getPropertyPacked, this,
            &QexMetaTranslator::outputGetProperty);
    connect(&p_data->property_translator, &QexPropertyTranslator::setPropertyPacked, this,
            &QexMetaTranslator::outputSetProperty);
    connect(&p_data->property_translator, &QexPropertyTranslator::answerPacked, this,
            &QexMetaTranslator::outputGetPropertyAnswer);
}

QexMetaTranslator::~QexMetaTranslator()
{
    delete p_data;
}

// References into the private record, valid while this translator lives; registrations made
// through them belong to this connection alone.
QexMethodTranslator& QexMetaTranslator::methodTranslator()
{
    return p_data->method_translator;
}

QexPropertyTranslator& QexMetaTranslator::propertyTranslator()
{
    return p_data->property_translator;
}

QexSignalSlotTranslator& QexMetaTranslator::signalSlotTranslator()
{
    return p_data->signal_slot_translator;
}

// The call overloads forward unchanged; the method translator does all checking and packing.
bool QexMetaTranslator::callMethod(const QByteArray& key, const char* a_method, QObject* requester,
                                   const char* a_slot, QGenericArgument a1, QGenericArgument a2,
                                   QGenericArgument a3, QGenericArgument a4, QGenericArgument a5,
                                   QGenericArgument a6, QGenericArgument a7, QGenericArgument a8,
                                   QGenericArgument a9, QGenericArgument a10)
{
    return p_data->method_translator.callMethod(key, a_method, requester, a_slot, a1, a2, a3, a4,
                                                a5, a6, a7, a8, a9, a10);
}

bool QexMetaTranslator::callMethod(const QByteArray& key, const char* a_method, QObject* requester,
                                   const char* a_slot, const QVariant& a1, const QVariant& a2,
                                   const QVariant& a3, const QVariant& a4, const QVariant& a5,
                                   const QVariant& a6, const QVariant& a7, const QVariant& a8,
                                   const QVariant& a9, const QVariant& a10)
{
    return p_data->method_translator.callMethod(key, a_method, requester, a_slot, a1, a2, a3, a4,
                                                a5, a6, a7, a8, a9, a10);
}

bool QexMetaTranslator::getProperty(const QByteArray& key, const char* a_property,
                                    QObject* requester, const char* a_slot)
{
    return p_data->property_translator.getProperty(key, a_property, requester, a_slot);
}

bool QexMetaTranslator::setProperty(const QByteArray& key, const char* a_property,
                                    const QVariant& value)
{
    return p_data->property_translator.setProperty(key, a_property, value);
}

bool QexMetaTranslator::setProperty(const QByteArray& key, const char* a_property,
                                    QGenericArgument value)
{
    return p_data->property_translator.setProperty(key, a_property, value);
}

// Packet layout: a qint32 tag, then the payload as a byte array, matching what output writes.
void QexMetaTranslator::inputData(const QByteArray& data)
{
    QDataStream in(data);
    in.setVersion(QEX_STREAM_VERSION);
    qint32 tag = 0;
    in >> tag;
    // A payload cut short reads as empty; its handler refuses it with a message of its own. The
    // payload is nearly all of a packet of up to 100 MiB, so it is read in place, not copied: it
    // lives only as long as this call, and a translator that keeps it copies it.
    QByteArray payload;
    qexReadByteArrayInPlace(in, data, &payload);
    switch (tag) {
    case ActivateSlot:
        p_data->signal_slot_translator.activateSlot(payload);
        break;
    case ActivateMethod:
        p_data->method_translator.activateMethod(payload);
        break;
    case ActivateMethodAnswer:
        p_data->method_translator.activateAnswer(payload);
        break;
    case ActivateGetProperty:
        p_data->property_translator.activateGetProperty(payload);
        break;
    case ActivateSetProperty:
        p_data->property_translator.activateSetProperty(payload);
        break;
    case ActivateGetPropertyAnswer:
        p_data->property_translator.activateAnswer(payload);
        break;
    // An unknown tag is logged in hex and reported through actionError; a tag of -1, for example,
    // is cast to quint32 and printed as 0xffffffff.
    default:
        qWarning().nospace() << "QexMetaTranslator: Dropped a packet of " << data.size()
                             << " bytes with the unknown tag 0x"
                             << QByteArray::number(quint32(tag), 16);
        emit actionError();
        break;
    }
}

// Each output slot fixes the tag for one payload kind, and the peer's inputData dispatches on that
// same tag.
void QexMetaTranslator::outputSignal(const QByteArray& payload)
{
    output(ActivateSlot, payload);
}

void QexMetaTranslator::outputMethod(const QByteArray& payload)
{
    output(ActivateMethod, payload);
}

void QexMetaTranslator::outputMethodAnswer(const QByteArray& payload)
{
    output(ActivateMethodAnswer, payload);
}

void QexMetaTranslator::outputGetProperty(const QByteArray& payload)
{
    output(ActivateGetProperty, payload);
}

void QexMetaTranslator::outputSetProperty(const QByteArray& payload)
{
    output(ActivateSetProperty, payload);
}

void QexMetaTranslator::outputGetPropertyAnswer(const QByteArray& payload)
{
    output(ActivateGetPropertyAnswer, payload);
}

// For a 10-byte payload the reservation is 4 for the tag plus 4 for the length plus 10, so 18
// bytes.
void QexMetaTranslator::output(MagicMetaAction_tag tag, const QByteArray& payload)
{
    // Sized at once: a payload may be large, and growing would hold up to twice its size.
    QByteArray packet;
    packet.reserve(4 + 4 + payload.size());
    QDataStream out(&packet, QIODevice::WriteOnly);
    out.setVersion(QEX_STREAM_VERSION);
    out << qint32(tag);
    qexWriteByteArray(out, payload);
    emit dataOutputted(packet);
}
