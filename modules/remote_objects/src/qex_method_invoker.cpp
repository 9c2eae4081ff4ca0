/*
 * Runs one incoming call in the respondent's thread. The invoker holds a guarded pointer to the
 * respondent and its own copy of the payload. invoke parses the payload and checks the method,
 * argument types and answer type against the respondent's meta-object. It then rebuilds each
 * argument from its bytes, invokes the method and serialises the result. When the call carries a
 * non-zero id, the result or the error goes back through answerPacked.
 */
#include "qex_method_invoker.h"

#include "qex_meta_value.h"
#include "qex_method_call.h"
#include "qex_remote_answer.h"

#include <log_excerpt/log_excerpt.h>

#include <QDebug>
#include <QMetaMethod>
#include <QPointer>

#include <array>

class QexMethodInvokerPrivate
{
public:
    // Guarded: if the respondent is destroyed before invoke runs, this reads null and the call
    // fails with no such method.
    QPointer<QObject> respondent;
    QByteArray data;
};

namespace {

// A call whose arguments cannot be rebuilt exactly is refused: the method must never run with
// default-constructed or half-read values.
QByteArray refuse(const QexMethodCall& call, const QByteArray& error)
{
    qWarning() << "QexMethodInvoker: Refused a call of" << logExcerpt(call.method) << ":"
               << logExcerpt(error);
    return error;
}

// Runs the call; returns the error text, empty on success, and the serialised result in `value`.
QByteArray carryOut(QObject* respondent, const QexMethodCall& call, QByteArray* value)
{
    // The call's names refer into its payload and do not end in a zero: what Qt takes as a C
    // string is a copy.
    const QByteArray signature(call.method.constData(), call.method.size());
    const QByteArray answer_type(call.answer_type.constData(), call.answer_type.size());
    const int index =
        respondent ? respondent->metaObject()->indexOfMethod(signature.constData()) : -1;
    if (index < 0) {
        return "Respondent has no such method " + call.method;
    }
    const QMetaMethod method = respondent->metaObject()->method(index);
    // A result is built only when an answer is wanted and names a type; a call with id 0 or an
    // empty answer type runs the method and discards its return value.
    const bool wantsResult = call.id != 0 && !call.answer_type.isEmpty();
    if (wantsResult && call.answer_type != method.typeName()) {
        return "The answer and method types are different ( " + call.answer_type + " and " +
               method.typeName() + " )";
    }
    // The method is found by its signature, so other overloads of its name cannot be reached.
    if (call.argument_types != method.parameterTypes()) {
        return refuse(call,
                      "The method signature " + call.method + " not correspond to inputed types");
    }
    // read has already capped the argument count at MAX_ARGUMENTS, so these fixed arrays are large
    // enough. Entries past the count keep default QGenericArgument values, which invoke treats as
    // absent.
    std::array<QexMetaValue, QexMethodCall::MAX_ARGUMENTS> values;
    std::array<QGenericArgument, QexMethodCall::MAX_ARGUMENTS> arguments;
    for (int i = 0; i < call.argument_types.size(); ++i) {
        const QByteArray& type = call.argument_types.at(i);
        values[i] = QexMetaValue(QMetaType::type(type.constData()));
        if (!values[i].isValid()) {
            return refuse(call, "The type " + type + " has no stream operators registration");
        }
        if (!values[i].load(call.argument_values.at(i))) {
            return refuse(call, "Can't load from stream type " + type);
        }
        arguments[i] = QGenericArgument(type.constData(), values[i].data());
    }
    QexMetaValue result;
    if (wantsResult) {
        result = QexMetaValue(QMetaType::type(answer_type.constData()));
        if (!result.isValid()) {
            return refuse(call,
                          "The type " + call.answer_type + " has no stream operators registration");
        }
    }
    // With no result the return argument has a null type name, so Qt is asked for no return value.
    const QGenericReturnArgument returnArgument(
        result.isValid() ? answer_type.constData() : nullptr, result.data());
    if (!method.invoke(respondent, Qt::AutoConnection, returnArgument, arguments[0], arguments[1],
                       arguments[2], arguments[3], arguments[4], arguments[5], arguments[6],
                       arguments[7], arguments[8], arguments[9])) {
        return "False invoke method";
    }
    if (result.isValid() && !QexMetaValue::save(result.type(), result.data(), value)) {
        return "Can't save to stream type " + call.answer_type;
    }
    return QByteArray();
}

} // namespace

QexMethodInvoker::QexMethodInvoker(QObject* respondent, const QByteArray& data, QObject* parent)
    : QObject(parent), p_data(new QexMethodInvokerPrivate{respondent, data})
{
}

QexMethodInvoker::~QexMethodInvoker()
{
    delete p_data;
}

void QexMethodInvoker::invoke()
{
    // Called first so that the invoker is deleted after this event, whichever way invoke returns.
    deleteLater();
    QexMethodCall call;
    QByteArray error;
    QByteArray value;
    if (!call.read(p_data->data, &error)) {
        refuse(call, error);
    } else {
        error = carryOut(p_data->respondent, call, &value);
    }
    // Calls with id 0 never get an answer, not even an error.
    if (call.id == 0) {
        return;
    }
    emit answerPacked(
        error.isEmpty()
            ? QexRemoteAnswer{call.id, call.key, call.method, call.answer_type, value}.toPayload()
            : QexRemoteAnswer::error(call.id, call.key, call.method, error).toPayload());
}
