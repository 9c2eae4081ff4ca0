#pragma once

// Values travel one by one, each in its meta-type's data-stream form in a byte array of its own,
// written and read with the Qt 4.6 stream format that the peer speaks.

#include <QByteArray>
#include <QDataStream>

constexpr QDataStream::Version QEX_STREAM_VERSION = QDataStream::Qt_4_6;

// The value at `value` saved by the meta-type `type`; *ok is false (and the result empty) when
// the type is unknown or has no stream operators.
QByteArray qexSaveValue(int type, const void* value, bool* ok);

// Loads `bytes` into the value of meta-type `type` at `value`. True only when the type has stream
// operators and its whole form was there: a short or corrupt form leaves a half-read value, which
// must not be used. A text, byte array or list whose length or count exceeds its bytes is refused
// before Qt sets memory aside for it; for one nested deeper (a variant's, a list of lists) Qt may
// set aside what its count asks, and a request it cannot meet refuses the value.
bool qexLoadValue(const QByteArray& bytes, int type, void* value);
