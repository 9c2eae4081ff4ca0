#pragma once

#include <QByteArray>
#include <QList>

// The payload of a method call.
struct QexMethodCall
{
    static constexpr quint32 MAX_ARGUMENTS = 10;

    // 0 when no answer is wanted.
    qint32 id = 0;
    QByteArray key;
    QByteArray method;
    QByteArray answer_type;
    QList<QByteArray> argument_types;
    QList<QByteArray> argument_values;

    QByteArray toPayload() const;
    // False with the reason in `error` when the payload is malformed; the fields read before the
    // fault are kept, so that the caller can still be answered. Key, method and answer type refer
    // to the bytes of `payload`, which must outlive them.
    bool read(const QByteArray& payload, QByteArray* error);
};
