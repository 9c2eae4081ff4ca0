#include "qex_property_requester.h"

#include "qex_get_property_request.h"
#include "qex_meta_value.h"
#include "qex_remote_answer.h"

#include <QMetaProperty>
#include <QPointer>

class QexPropertyRequesterPrivate
{
public:
    QPointer<QObject> respondent;
    QByteArray data;
};

namespace {

// Reads the property; returns the error text, empty on success, and the serialised value.
QByteArray readProperty(QObject* respondent, const QexGetPropertyRequest& request,
                        QByteArray* value)
{
    const int index =
        respondent ? respondent->metaObject()->indexOfProperty(request.property.constData()) : -1;
    if (index < 0) {
        return "Respondent has no such property " + request.property;
    }
    const QMetaProperty property = respondent->metaObject()->property(index);
    if (request.answer_type != property.typeName()) {
        return "The answer and property types are different ( " + request.answer_type + " and " +
               property.typeName() + " )";
    }
    const QVariant read = property.read(respondent);
    if (!read.isValid()) {
        return "Property read error";
    }
    // A QVariant property reads as the variant it holds, but it goes out as the QVariant that the
    // answer type names, so that the reader can load it by that type.
    const bool variant = property.userType() == QMetaType::QVariant;
    if (!QexMetaValue::save(variant ? int(QMetaType::QVariant) : read.userType(),
                            variant ? static_cast<const void*>(&read) : read.constData(), value)) {
        return QByteArray("Can't save to stream type ") + read.typeName();
    }
    return QByteArray();
}

} // namespace

QexPropertyRequester::QexPropertyRequester(QObject* respondent, const QByteArray& data,
                                           QObject* parent)
    : QObject(parent), p_data(new QexPropertyRequesterPrivate{respondent, data})
{
}

QexPropertyRequester::~QexPropertyRequester()
{
    delete p_data;
}

void QexPropertyRequester::request()
{
    deleteLater();
    QexGetPropertyRequest request;
    QByteArray value;
    QByteArray error = request.read(p_data->data)
                           ? readProperty(p_data->respondent, request, &value)
                           : QByteArray("Malformed property request");
    emit answerPacked(
        error.isEmpty()
            ? QexRemoteAnswer{request.id, request.key, request.property, request.answer_type, value}
                  .toPayload()
            : QexRemoteAnswer::error(request.id, request.key, request.property, error).toPayload());
}
