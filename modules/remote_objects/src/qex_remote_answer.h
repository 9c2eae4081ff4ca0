#pragma once

#include <QByteArray>

// The payload of the answer to a method call or a property read. An error answer has an empty
// type and the error text as its value.
struct QexRemoteAnswer
{
    qint32 id = 0;
    QByteArray key;
    // The method's signature or the property's name, as in the request.
    QByteArray name;
    QByteArray type;
    QByteArray value;

    static QexRemoteAnswer error(qint32 id, const QByteArray& key, const QByteArray& name,
                                 const QByteArray& text);

    bool isError() const { return type.isEmpty() && !value.isEmpty(); }
    QByteArray toPayload() const;
    // False when the payload is malformed; the fields read before the fault are kept.
    bool read(const QByteArray& payload);
};
