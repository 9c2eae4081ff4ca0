#pragma once

#include <QByteArray>

// The payload of a property write; it gets no answer.
struct QexSetPropertyRequest
{
    QByteArray key;
    QByteArray property;
    QByteArray type;
    QByteArray value;

    QByteArray toPayload() const;
    // False when the payload is malformed.
    bool read(const QByteArray& payload);
};
