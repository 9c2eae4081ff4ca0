/*
 * Serialises a method call as id, key, method, answer type, argument types and argument values. It
 * parses the call back with limits: names are read as views into the payload, and each list may
 * hold at most MAX_ARGUMENTS entries.
 */
#include "qex_method_call.h"

#include "qex_payload_stream.h"

namespace {

const QByteArray MALFORMED = "Malformed method call";

// For a count of 11 this reads "There are many arguments 11, must be <= 10".
QByteArray tooManyArguments(quint32 count)
{
    return "There are many arguments " + QByteArray::number(count) +
           ", must be <= " + QByteArray::number(QexMethodCall::MAX_ARGUMENTS);
}

} // namespace

QByteArray QexMethodCall::toPayload() const
{
    QByteArray payload;
    QDataStream out(&payload, QIODevice::WriteOnly);
    out.setVersion(QEX_STREAM_VERSION);
    out << id;
    qexWriteByteArray(out, key);
    qexWriteByteArray(out, method);
    qexWriteByteArray(out, answer_type);
    qexWriteByteArrayList(out, argument_types);
    qexWriteByteArrayList(out, argument_values);
    return payload;
}

bool QexMethodCall::read(const QByteArray& payload, QByteArray* error)
{
    QDataStream in(payload);
    in.setVersion(QEX_STREAM_VERSION);
    in >> id;
    // In place: a name may fill a packet of 100 MiB, and a refused call only quotes it.
    qexReadByteArrayInPlace(in, payload, &key);
    qexReadByteArrayInPlace(in, payload, &method);
    qexReadByteArrayInPlace(in, payload, &answer_type);
    if (in.status() != QDataStream::Ok) {
        *error = MALFORMED;
        return false;
    }
    // Types first, then values, as toPayload writes them; a count above the limit gets its own
    // message, and any other fault gets MALFORMED.
    for (QList<QByteArray>* list : {&argument_types, &argument_values}) {
        quint32 count = 0;
        if (!qexReadByteArrayList(in, MAX_ARGUMENTS, list, &count)) {
            *error = count > MAX_ARGUMENTS ? tooManyArguments(count) : MALFORMED;
            return false;
        }
    }
    // Each argument needs one type and one value; 2 types with 3 values is refused.
    if (argument_types.size() != argument_values.size()) {
        *error = "Different counts of types and arguments";
        return false;
    }
    return true;
}
