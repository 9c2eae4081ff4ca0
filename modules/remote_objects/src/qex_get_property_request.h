#pragma once

#include <QByteArray>

// The payload of a property read.
struct QexGetPropertyRequest
{
    qint32 id = 0;
    QByteArray key;
    QByteArray property;
    QByteArray answer_type;

    QByteArray toPayload() const;
    // False when the payload is malformed; the fields read before the fault are kept.
    bool read(const QByteArray& payload);
};
