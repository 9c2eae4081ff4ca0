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

    // The key and the name go back as quote() gives them.
    static QexRemoteAnswer error(qint32 id, const QByteArray& key, const QByteArray& name,
                                 const QByteArray& text);
    // A key or name of a request as an error answer or text gives it back: whole when it is as
    // short as any that could be registered, otherwise only its start and how much more there
    // was, so that a refused packet of 100 MiB is not answered with 100 MiB or more.
    static QByteArray quote(const QByteArray& field);

    bool isError() const { return type.isEmpty() && !value.isEmpty(); }
    QByteArray toPayload() const;
    // False when the payload is malformed; the fields read before the fault are kept. They refer
    // to the bytes of `payload`, which must outlive them.
    bool read(const QByteArray& payload);
};
