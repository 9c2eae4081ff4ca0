#pragma once

#include <QByteArray>
#include <QList>

// One emitted signal as it crosses the link: the sender key, the signal's normalised signature,
// and for each parameter its type name and its value in data-stream form.
struct QexSignalPayload
{
    static constexpr int MAX_ARGUMENTS = 10;

    QByteArray key;
    QByteArray signal;
    // When read: the first MAX_ARGUMENTS entries of each list at most, so that a hostile count
    // costs no memory; the counts keep what the lists announced.
    QList<QByteArray> types;
    QList<QByteArray> values;
    int type_count = 0;
    int value_count = 0;

    QByteArray toByteArray() const;

    // Reads only the key and the signature; false when the payload is too short for them.
    static bool readHeader(const QByteArray& data, QByteArray* key, QByteArray* signal);
    // False when the payload is cut short or a list announces more entries than its bytes hold.
    bool read(const QByteArray& data);
};
