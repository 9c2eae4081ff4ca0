/*
 * Sends calls of remote methods and serves the peer's calls of local ones. On the way out,
 * packCall checks the requester's slot and the argument types against the method signature and
 * serialises the arguments. When an answer is wanted, it files a request group under a fresh id
 * before emitting methodPacked. On the way in, activateMethod parses the call, looks up the
 * respondent registered for its key and method, and hands a copy of the payload to a
 * QexMethodInvoker in the respondent's thread. The invoker's answers leave through answerPacked.
 * activateAnswer takes the group for an answer's id and delivers the value to the waiting slot.
 */
#include <remote_objects/qex_method_translator.h>

#include "qex_meta_value.h"
#include "qex_method_call.h"
#include "qex_method_invoker.h"
#include "qex_method_translator_p.h"
#include "qex_remote_answer.h"
#include "qex_signature.h"

#include <log_excerpt/log_excerpt.h>

#include <QDebug>
#include <QMetaMethod>

namespace {

// Ids of calls that want an answer, shared by every connection of the process.
int nextRequestId()
{
    // Starts at 1, so 0 stays free to mean that no answer is wanted.
    static int last = 0;
    return ++last;
}

// Stops at the first invalid variant, so default-constructed trailing arguments end the list, and
// a valid one after an invalid one is dropped. The arguments point into the caller's variants,
// which outlive packCall.
QList<QGenericArgument> fromVariants(std::initializer_list<const QVariant*> variants)
{
    QList<QGenericArgument> arguments;
    for (const QVariant* variant : variants) {
        if (!variant->isValid()) {
            break;
        }
        arguments.append(QGenericArgument(variant->typeName(), variant->constData()));
    }
    return arguments;
}

} // namespace

QexMethodTranslator::QexMethodTranslator(QObject* parent)
    : QObject(parent), p_data(new QexMethodTranslatorPrivate)
{
}

QexMethodTranslator::~QexMethodTranslator()
{
    delete p_data;
}

bool QexMethodTranslator::callMethod(const QByteArray& key, const char* a_method,
                                     QObject* requester, const char* a_slot, QGenericArgument a1,
                                     QGenericArgument a2, QGenericArgument a3, QGenericArgument a4,
                                     QGenericArgument a5, QGenericArgument a6, QGenericArgument a7,
                                     QGenericArgument a8, QGenericArgument a9, QGenericArgument a10)
{
    return packCall(key, a_method, requester, a_slot, {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10});
}

bool QexMethodTranslator::callMethod(const QByteArray& key, const char* a_method,
                                     QObject* requester, const char* a_slot, const QVariant& a1,
                                     const QVariant& a2, const QVariant& a3, const QVariant& a4,
                                     const QVariant& a5, const QVariant& a6, const QVariant& a7,
                                     const QVariant& a8, const QVariant& a9, const QVariant& a10)
{
    return packCall(key, a_method, requester, a_slot,
                    fromVariants({&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8, &a9, &a10}));
}

bool QexMethodTranslator::callMethod(const QByteArray& key, const char* a_method,
                                     QGenericArgument a1, QGenericArgument a2, QGenericArgument a3,
                                     QGenericArgument a4, QGenericArgument a5, QGenericArgument a6,
                                     QGenericArgument a7, QGenericArgument a8, QGenericArgument a9,
                                     QGenericArgument a10)
{
    // Without requester and slot the call carries id 0 and files no group, so any answer the peer
    // still sends finds no group.
    return packCall(key, a_method, nullptr, nullptr, {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10});
}

bool QexMethodTranslator::callMethod(const QByteArray& key, const char* a_method,
                                     const QVariant& a1, const QVariant& a2, const QVariant& a3,
                                     const QVariant& a4, const QVariant& a5, const QVariant& a6,
                                     const QVariant& a7, const QVariant& a8, const QVariant& a9,
                                     const QVariant& a10)
{
    return packCall(key, a_method, nullptr, nullptr,
                    fromVariants({&a1, &a2, &a3, &a4, &a5, &a6, &a7, &a8, &a9, &a10}));
}

bool QexMethodTranslator::packCall(const QByteArray& key, const char* a_method, QObject* requester,
                                   const char* a_slot, const QList<QGenericArgument>& arguments)
{
    if (key.isEmpty() || !a_method) {
        return false;
    }
    QexMethodCall call;
    call.key = key;
    // An answer is wanted only when both requester and slot are given; one without the other sends
    // a call that wants none.
    const bool answered = requester && a_slot;
    QByteArray slot;
    if (answered) {
        slot = qexNormalizedSignature(a_slot);
        if (requester->metaObject()->indexOfMethod(slot.constData()) < 0) {
            qWarning("QexMethodTranslator: Requester has no a slot %s", slot.constData());
            return false;
        }
        // The slot's parameter list becomes the answer type: empty for a slot without parameters,
        // and refused below when it holds a comma, as for a slot taking (int,QString).
        if (!qexSignatureParameters(slot, &call.answer_type)) {
            qWarning("QexMethodTranslator: Wrong slot signature %s", slot.constData());
            return false;
        }
        if (call.answer_type.contains(',')) {
            qWarning("QexMethodTranslator: The slot %s has many input values but must be one",
                     slot.constData());
            return false;
        }
    }

    call.method = qexNormalizedSignature(a_method);
    // Argument types end at the first argument without a type name, the default for unused
    // parameters.
    for (const QGenericArgument& argument : arguments) {
        if (!argument.name() || !*argument.name()) {
            break;
        }
        call.argument_types.append(argument.name());
    }
    // Rebuilds the signature from the name and the given types. For sum(int,int) with two int
    // arguments it spells sum(int,int) and passes; with one argument it spells sum(int) and is
    // refused. A signature without '(' never matches.
    const QByteArray spelled =
        call.method.left(call.method.indexOf('(') + 1) + call.argument_types.join(',') + ')';
    if (spelled != call.method) {
        qWarning("QexMethodTranslator: The method signature %s not correspond to inputed types",
                 call.method.constData());
        return false;
    }
    for (int i = 0; i < call.argument_types.size(); ++i) {
        QByteArray value;
        const QByteArray& type = call.argument_types.at(i);
        // An unknown type name gives type id 0, which save refuses.
        if (!QexMetaValue::save(QMetaType::type(type.constData()), arguments.at(i).data(),
                                &value)) {
            qWarning("QexMethodTranslator: The type %s has no stream operators registration",
                     type.constData());
            return false;
        }
        call.argument_values.append(value);
    }

    // Only a call that passed every check takes an id and files a group, so a refused call leaves
    // nothing waiting.
    if (answered) {
        call.id = nextRequestId();
        p_data->requester_group_list.append(
            {call.id, requester, call.answer_type, qexSignatureName(slot)});
    }
    emit methodPacked(call.toPayload());
    return true;
}

bool QexMethodTranslator::connectMethod(const QByteArray& key, QObject* respondent,
                                        const char* a_method)
{
    if (!respondent || !a_method) {
        qWarning("QexMethodTranslator: Incorrect inputs: respondent or method");
        return false;
    }
    const QByteArray method = qexNormalizedSignature(a_method);
    if (respondent->metaObject()->indexOfMethod(method.constData()) < 0) {
        qWarning("QexMethodTranslator: The respondent has no method %s", method.constData());
        return false;
    }
    // A false result from qexInsertRespondent is treated as a duplicate registration.
    if (!qexInsertRespondent(p_data->key_method_respondent_map, key, method, respondent)) {
        qWarning("QexMethodTranslator: The respondent already exists");
        return false;
    }
    return true;
}

int QexMethodTranslator::connectAllMethods(const QByteArray& key, QObject* respondent)
{
    if (!respondent) {
        return 0;
    }
    const QMetaObject* meta = respondent->metaObject();
    int tried = 0;
    // Counts from 0, so the methods of every base class, QObject's own included, are tried;
    // methods with an empty return type name are skipped. The count returned is of attempts,
    // including refused ones.
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (!*method.typeName()) {
            continue;
        }
        // '0' is Qt's code prefix for a plain method, taking the place of the prefix that SIGNAL()
        // or SLOT() would add.
        connectMethod(key, respondent, ("0" + method.methodSignature()).constData());
        ++tried;
    }
    return tried;
}

void QexMethodTranslator::disconnectMethod(const QByteArray& key, QObject* respondent,
                                           const char* a_method)
{
    qexRemoveRespondent(p_data->key_method_respondent_map, respondent, key,
                        qexNormalizedSignature(a_method));
}

void QexMethodTranslator::disconnectMethods(QObject* respondent, const char* a_method)
{
    qexRemoveRespondent(p_data->key_method_respondent_map, respondent, std::nullopt,
                        qexNormalizedSignature(a_method));
}

void QexMethodTranslator::disconnectMethods(QObject* respondent)
{
    qexRemoveRespondent(p_data->key_method_respondent_map, respondent);
}

void QexMethodTranslator::disconnectAllMethods()
{
    p_data->key_method_respondent_map.clear();
}

void QexMethodTranslator::disconnectRequester(QObject* requester, const char* a_slot)
{
    const QByteArray slot = qexNormalizedSignature(a_slot);
    QByteArray type;
    // The pair matches a group's slot name and parameter type, as packCall filed them.
    qexSignatureParameters(slot, &type);
    qexRemoveRequestGroups(p_data->requester_group_list, requester,
                           qMakePair(qexSignatureName(slot), type));
}

void QexMethodTranslator::disconnectRequester(QObject* requester)
{
    qexRemoveRequestGroups(p_data->requester_group_list, requester);
}

void QexMethodTranslator::disconnectAllRequesters()
{
    p_data->requester_group_list.clear();
}

void QexMethodTranslator::activateMethod(const QByteArray& data)
{
    QexMethodCall call;
    QByteArray error;
    // A malformed call is answered only when its id was read as non-zero; the fields read before
    // the fault are quoted in the answer.
    if (!call.read(data, &error)) {
        qWarning() << "QexMethodTranslator: Refused a call of" << logExcerpt(call.method) << ":"
                   << logExcerpt(error);
        if (call.id != 0) {
            emit answerPacked(
                QexRemoteAnswer::error(call.id, call.key, call.method, error).toPayload());
        }
        return;
    }
    QObject* respondent = nullptr;
    switch (
        qexFindRespondent(p_data->key_method_respondent_map, call.key, call.method, &respondent)) {
    case QexRespondentLookup::NoKey:
        error = "There is no method respondent with key " + QexRemoteAnswer::quote(call.key);
        break;
    case QexRespondentLookup::Destroyed:
        // The respondent registered for this key and method is gone; entries held for a null
        // respondent are cleared before the call is reported as a missing method.
        disconnectMethods(nullptr);
        Q_FALLTHROUGH();
    case QexRespondentLookup::NoMember:
        error = "There is no respondent with method " + QexRemoteAnswer::quote(call.method);
        break;
    case QexRespondentLookup::Found:
        break;
    }
    if (!error.isEmpty()) {
        // Answered even when no answer was asked for, so that the peer learns of its mistake.
        emit answerPacked(
            QexRemoteAnswer::error(call.id, call.key, call.method, error).toPayload());
        return;
    }
    // A copy of its own: the payload may be a view into a packet that goes with this call.
    auto* invoker = new QexMethodInvoker(respondent, QByteArray(data.constData(), data.size()));
    // Moved before invoke is requested, so invoke runs in the respondent's thread: directly when
    // that is the current thread, queued otherwise. answerPacked is forwarded signal to signal.
    invoker->moveToThread(respondent->thread());
    connect(invoker, &QexMethodInvoker::answerPacked, this, &QexMethodTranslator::answerPacked);
    QMetaObject::invokeMethod(invoker, "invoke", Qt::AutoConnection);
}

void QexMethodTranslator::activateAnswer(const QByteArray& data)
{
    QexRemoteAnswer answer;
    const bool wellFormed = answer.read(data);
    if (!wellFormed) {
        qWarning("QexMethodTranslator: Malformed method answer");
    }
    // An answer with id 0 or an error flag counts as an error; the group is still taken below, so
    // its slot is never called for that request.
    const bool error = !wellFormed || answer.id == 0 || answer.isError();
    if (wellFormed && error) {
        qWarning().noquote() << "Call method error:" << logExcerpt(answer.value);
    }
    QexMethodRequestGroup group;
    // A malformed answer still frees the group under whatever id was read.
    if (!qexTakeRequestGroup(p_data->requester_group_list, answer.id, &group)) {
        qWarning("QexMethodTranslator: There is no answer requester");
        return;
    }
    QByteArray refusal;
    if (!error && !group.deliver(answer.type, answer.value, &refusal)) {
        qWarning() << "QexMethodTranslator: Refused the answer to" << logExcerpt(answer.name) << ":"
                   << logExcerpt(refusal);
    }
}
