#pragma once

#include <QByteArray>
#include <QList>

// One emitted signal as it crosses the link: the sender key, the signal's normalised signature,
// and for each parameter its type name and its value in data-stream form.
struct QexSignalPayload
{
    static constexpr quint32 MAX_ARGUMENTS = 10;

    QByteArray key;
    QByteArray signal;
    QList<QByteArray> types;
    QList<QByteArray> values;
    // What the lists announced; a list of more than MAX_ARGUMENTS entries is not read at all.
    quint32 type_count = 0;
    quint32 value_count = 0;

    QByteArray toByteArray() const;

    // Reads only the key and the signature; false when the payload is too short for them.
    static bool readHeader(const QByteArray& data, QByteArray* key, QByteArray* signal);
    // False when the payload is cut short, a list announces more entries than its bytes hold, or
    // more than MAX_ARGUMENTS (see hasTooManyArguments); the fields read before the fault are kept.
    bool read(const QByteArray& data);
    bool hasTooManyArguments() const
    {
        return type_count > MAX_ARGUMENTS || value_count > MAX_ARGUMENTS;
    }
};
