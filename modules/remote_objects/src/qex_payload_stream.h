#pragma once

#include <QByteArray>
#include <QDataStream>
#include <QList>

// Payloads and the values in them use the Qt 4.6 data-stream format, big-endian.
constexpr QDataStream::Version QEX_STREAM_VERSION = QDataStream::Qt_4_6;

// An empty byte array always goes out with length 0, never as the null marker, so that a field's
// bytes do not depend on how the array came to be empty.
void qexWriteByteArray(QDataStream& out, const QByteArray& bytes);
void qexWriteByteArrayList(QDataStream& out, const QList<QByteArray>& list);

// Reads a byte array whose length must fit in the bytes left, so that a bogus length costs no
// allocation; otherwise the stream's status becomes ReadPastEnd. Nothing is read once the status
// is no longer Ok. The null marker reads as a null byte array.
void qexReadByteArray(QDataStream& in, QByteArray* bytes);
// The same for a stream over `data`, without a copy: `bytes` refers to the bytes inside `data`
// and is valid only while `data` is alive and unchanged.
void qexReadByteArrayInPlace(QDataStream& in, const QByteArray& data, QByteArray* bytes);

// Reads a list of byte arrays. A list that announces more than `max` entries is refused before
// any entry is read, and so is one that announces more entries than its bytes can hold (each
// takes at least its 4-byte length); `count` receives the announced number either way.
bool qexReadByteArrayList(QDataStream& in, quint32 max, QList<QByteArray>* list, quint32* count);
