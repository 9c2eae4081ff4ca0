/*
 * Turns property reads and writes into payloads for a peer and carries out the peer's payloads
 * locally. On the asking side, getProperty records a pending group (id, requester, answer type,
 * slot name) and emits a read payload; activateAnswer takes that group by the answer's id and
 * delivers the value to the slot. On the answering side, connectProperty registers objects by key
 * and property name. activateGetProperty finds the object and hands the read to a
 * QexPropertyRequester in the object's thread, forwarding its answer. activateSetProperty writes a
 * value only when its type equals the property's own type.
 */
#include <remote_objects/qex_property_translator.h>

#include "qex_get_property_request.h"
#include "qex_meta_value.h"
#include "qex_property_requester.h"
#include "qex_property_translator_p.h"
#include "qex_remote_answer.h"
#include "qex_set_property_request.h"
#include "qex_signature.h"

#include <log_excerpt/log_excerpt.h>

#include <QDebug>
#include <QMetaProperty>

namespace {

// Ids of property reads, shared by every connection of the process and apart from method calls.
int nextRequestId()
{
    // Ids start at 1, so a zero id never names a read sent from here.
    static int last = 0;
    return ++last;
}

} // namespace

QexPropertyTranslator::QexPropertyTranslator(QObject* parent)
    : QObject(parent), p_data(new QexPropertyTranslatorPrivate)
{
}

QexPropertyTranslator::~QexPropertyTranslator()
{
    delete p_data;
}

bool QexPropertyTranslator::getProperty(const QByteArray& key, const char* a_property,
                                        QObject* requester, const char* a_slot)
{
    // Any missing input refuses the read before anything is recorded or emitted.
    if (key.isEmpty() || !a_property || !requester || !a_slot) {
        return false;
    }
    QexGetPropertyRequest request;
    request.key = key;
    request.property = qexNormalizedSignature(a_property);
    const QByteArray slot = qexNormalizedSignature(a_slot);
    // The slot is normalised first so that its text matches the meta-object's signatures.
    if (requester->metaObject()->indexOfMethod(slot.constData()) < 0) {
        qWarning("QexMethodTranslator: Requester has no a slot %s", slot.constData());
        return false;
    }
    // The slot's parameter list becomes the type that the answer must carry; a slot without
    // parameters has nothing to receive it.
    if (!qexSignatureParameters(slot, &request.answer_type) || request.answer_type.isEmpty()) {
        qWarning("QexMethodTranslator: The slot has no input value%s", slot.constData());
        return false;
    }
    // A list such as "int,QString" names two parameters, but an answer carries one value.
    if (request.answer_type.contains(',')) {
        qWarning("QexMethodTranslator: The slot %s has many input values but must be one",
                 slot.constData());
        return false;
    }
    request.id = nextRequestId();
    // The group is recorded before the payload goes out, so an answer that arrives while the
    // signal is still running finds it.
    p_data->requester_group_list.append(
        {request.id, requester, request.answer_type, qexSignatureName(slot)});
    emit getPropertyPacked(request.toPayload());
    return true;
}

bool QexPropertyTranslator::setProperty(const QByteArray& key, const char* a_property,
                                        const QVariant& value)
{
    // Both overloads end in packSetProperty, which takes a type name and a pointer to the value.
    return packSetProperty(key, a_property, value.typeName(), value.constData());
}

bool QexPropertyTranslator::setProperty(const QByteArray& key, const char* a_property,
                                        QGenericArgument value)
{
    return packSetProperty(key, a_property, value.name(), value.data());
}

bool QexPropertyTranslator::packSetProperty(const QByteArray& key, const char* a_property,
                                            const char* type, const void* value)
{
    if (!a_property || key.isEmpty()) {
        return false;
    }
    QexSetPropertyRequest request{key, qexNormalizedSignature(a_property), type, QByteArray()};
    // The value is serialised by the type the caller named; if saving fails, nothing is emitted.
    if (!QexMetaValue::save(QMetaType::type(request.type.constData()), value, &request.value)) {
        qWarning("Can't save to stream type %s", request.type.constData());
        return false;
    }
    emit setPropertyPacked(request.toPayload());
    return true;
}

bool QexPropertyTranslator::connectProperty(const QByteArray& key, QObject* respondent,
                                            const char* a_property)
{
    if (!respondent || !a_property) {
        qWarning("QexMethodTranslator: Incorrect inputs: respondent or property");
        return false;
    }
    const QByteArray property = qexNormalizedSignature(a_property);
    if (respondent->metaObject()->indexOfProperty(property.constData()) < 0) {
        qWarning("QexPropertyTranslator: The respondent has no property %s", property.constData());
        return false;
    }
    // A second respondent for the same key and property is refused, and the first one stays.
    if (!qexInsertRespondent(p_data->key_property_respondent_map, key, property, respondent)) {
        qWarning("QexMethodTranslator: The respondent already exists");
        return false;
    }
    return true;
}

int QexPropertyTranslator::connectAllProperties(const QByteArray& key, QObject* respondent)
{
    if (!respondent) {
        return 0;
    }
    const QMetaObject* meta = respondent->metaObject();
    int tried = 0;
    for (int i = 0; i < meta->propertyCount(); ++i) {
        const QMetaProperty property = meta->property(i);
        // Properties without a type name are skipped and not counted.
        if (!property.typeName() || !*property.typeName()) {
            continue;
        }
        // The result of connectProperty is ignored, so `tried` counts attempts: calling this twice
        // returns the same number although every insert of the second call fails.
        connectProperty(key, respondent, (QByteArray("3") + property.name()).constData());
        ++tried;
    }
    return tried;
}

void QexPropertyTranslator::disconnectProperty(const QByteArray& key, QObject* respondent,
                                               const char* a_property)
{
    qexRemoveRespondent(p_data->key_property_respondent_map, respondent, key,
                        qexNormalizedSignature(a_property));
}

void QexPropertyTranslator::disconnectProperties(QObject* respondent, const char* a_property)
{
    // With no key given, the property is removed under every key.
    qexRemoveRespondent(p_data->key_property_respondent_map, respondent, std::nullopt,
                        qexNormalizedSignature(a_property));
}

void QexPropertyTranslator::disconnectProperties(QObject* respondent)
{
    qexRemoveRespondent(p_data->key_property_respondent_map, respondent);
}

void QexPropertyTranslator::disconnectAllProperties()
{
    p_data->key_property_respondent_map.clear();
}

void QexPropertyTranslator::disconnectRequester(QObject* requester, const char* a_slot)
{
    const QByteArray slot = qexNormalizedSignature(a_slot);
    QByteArray type;
    // Groups are matched by slot name and parameter type, which is the pair getProperty recorded.
    qexSignatureParameters(slot, &type);
    qexRemoveRequestGroups(p_data->requester_group_list, requester,
                           qMakePair(qexSignatureName(slot), type));
}

void QexPropertyTranslator::disconnectRequester(QObject* requester)
{
    qexRemoveRequestGroups(p_data->requester_group_list, requester);
}

void QexPropertyTranslator::disconnectAllRequesters()
{
    p_data->requester_group_list.clear();
}

void QexPropertyTranslator::activateGetProperty(const QByteArray& data)
{
    QexGetPropertyRequest request;
    if (!request.read(data)) {
        qWarning() << "QexPropertyTranslator: Refused a malformed read of"
                   << logExcerpt(request.property);
        // An id of zero cannot be matched by the peer to any read, so it gets no answer.
        if (request.id != 0) {
            emit answerPacked(QexRemoteAnswer::error(request.id, request.key, request.property,
                                                     "Malformed property request")
                                  .toPayload());
        }
        return;
    }
    QObject* respondent = nullptr;
    QByteArray error;
    switch (qexFindRespondent(p_data->key_property_respondent_map, request.key, request.property,
                              &respondent)) {
    case QexRespondentLookup::NoKey:
        error = "There is no property respondent with key " + QexRemoteAnswer::quote(request.key);
        break;
    case QexRespondentLookup::Destroyed:
        // Entries are removed through the null respondent, which a destroyed object leaves behind,
        // and the peer then gets the same answer as for a missing property.
        disconnectProperties(nullptr);
        Q_FALLTHROUGH();
    case QexRespondentLookup::NoMember:
        error = "There is no respondent with property " + QexRemoteAnswer::quote(request.property);
        break;
    case QexRespondentLookup::Found:
        break;
    }
    if (!error.isEmpty()) {
        emit answerPacked(
            QexRemoteAnswer::error(request.id, request.key, request.property, error).toPayload());
        return;
    }
    // A copy of its own: the payload may be a view into a packet that goes with this call.
    auto* requester =
        new QexPropertyRequester(respondent, QByteArray(data.constData(), data.size()));
    // The requester has no parent, so it can be moved, and the property is then read in the
    // respondent's own thread.
    requester->moveToThread(respondent->thread());
    // The requester's answer leaves through this object's signal; across threads the auto
    // connection queues it.
    connect(requester, &QexPropertyRequester::answerPacked, this,
            &QexPropertyTranslator::answerPacked);
    // When the threads differ, the call is queued; request() then answers and deletes the
    // requester through deleteLater.
    QMetaObject::invokeMethod(requester, "request", Qt::AutoConnection);
}

void QexPropertyTranslator::activateSetProperty(const QByteArray& data)
{
    QexSetPropertyRequest request;
    if (!request.read(data)) {
        qWarning() << "QexPropertyTranslator: Refused a malformed write of"
                   << logExcerpt(request.property);
        return;
    }
    QObject* respondent = nullptr;
    const QexRespondentLookup found = qexFindRespondent(p_data->key_property_respondent_map,
                                                        request.key, request.property, &respondent);
    // A write has no answer, so an unknown key or property, or a missing type, is dropped without
    // a word to the peer.
    if (found == QexRespondentLookup::NoKey || found == QexRespondentLookup::NoMember ||
        request.type.isEmpty()) {
        return;
    }
    // A destroyed respondent is purged from the map, and the write goes nowhere.
    if (found == QexRespondentLookup::Destroyed) {
        disconnectProperties(nullptr);
        return;
    }
    // The value must be of the property's own type: converting it would be a guess.
    const QMetaProperty property = respondent->metaObject()->property(
        respondent->metaObject()->indexOfProperty(request.property.constData()));
    const int type = QMetaType::type(request.type.constData());
    // A double sent to an int property is refused even though it could be converted.
    if (type == QMetaType::UnknownType || type != property.userType()) {
        qWarning() << "QexPropertyTranslator: Refused a write of" << logExcerpt(request.property)
                   << "with a value of type" << logExcerpt(request.type) << "instead of"
                   << property.typeName();
        return;
    }
    // The bytes are loaded as the announced type, which has already been checked against the
    // property.
    QexMetaValue value(type);
    if (!value.load(request.value)) {
        qWarning().noquote() << "Can't load from stream type" << logExcerpt(request.type);
        return;
    }
    // A QVariant value is the variant itself; wrapped once more it would reach the property as a
    // variant holding a variant.
    const QVariant written = type == QMetaType::QVariant ? *static_cast<QVariant*>(value.data())
                                                         : QVariant(type, value.data());
    // A failed write is only logged, because the peer expects no reply to it.
    if (!respondent->setProperty(request.property.constData(), written)) {
        qWarning("Set property error");
    }
}

void QexPropertyTranslator::activateAnswer(const QByteArray& data)
{
    QexRemoteAnswer answer;
    // A malformed answer still goes on to take its group by whatever id was read, so the waiting
    // entry is removed rather than left pending.
    const bool wellFormed = answer.read(data);
    if (!wellFormed) {
        qWarning("QexPropertyTranslator: Malformed property answer");
    } else if (answer.type.isEmpty()) {
        qWarning().noquote() << "QexPropertyTranslator: answer error" << logExcerpt(answer.value);
    }
    const bool error = !wellFormed || answer.isError();
    if (wellFormed && error) {
        qWarning().noquote() << "Property request error:" << logExcerpt(answer.value);
    }
    QexPropertyRequestGroup group;
    // Taking removes the group, so a repeated answer or one for a disconnected requester finds
    // nothing.
    if (!qexTakeRequestGroup(p_data->requester_group_list, answer.id, &group)) {
        qWarning("QexPropertyTranslator: There is no property_value requester");
        return;
    }
    QByteArray refusal;
    // deliver checks the answer's type against the slot and invokes it; an error answer only
    // removes the group.
    if (!error && !group.deliver(answer.type, answer.value, &refusal)) {
        qWarning() << "QexPropertyTranslator: Refused the answer to" << logExcerpt(answer.name)
                   << ":" << logExcerpt(refusal);
    }
}
