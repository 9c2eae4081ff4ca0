#pragma once

// Byte encoding of the TCP link between the service and its control panel: an 8-byte header
// (message id, payload size) followed by the payload; numbers little-endian, texts as an int32
// UTF-8 byte count followed by the bytes.

#include <orb_types/config_data.h>
#include <orb_types/state_data.h>

#include <QByteArray>
#include <QtGlobal>

class QIODevice;

namespace orb {

constexpr quint16 NTP_PRIMARY_PORT = 123;
constexpr quint16 NTP_ADDITIONAL_PORT = 53822;
constexpr quint16 OLD_COMMUNICATION_PORT = 53808;
constexpr quint16 COMMUNICATION_PORT = 10163;
constexpr quint16 COMMUNICATION_PORT_JSON = 10164;

constexpr qint32 HandshakeMsg = 0x1F011ECF;
constexpr qint32 RequestStateMsg = 0x344E5919;
constexpr qint32 StateMsg = 0x35738825;
constexpr qint32 RequestConfigMsg = 0x4E56E6AE;
constexpr qint32 ConfigMsg = 0x4E589E46;

// Largest payload either side accepts or sends. Every real message is far smaller; the cap keeps
// a hostile header from making a reader wait for, or allocate, gigabytes.
constexpr qint32 MAX_MESSAGE_SIZE = 64 * 1024;

struct MessageHeader
{
    qint32 id = 0;
    qint32 size = 0;
};

// True for a payload size a reader will accept: 0 to MAX_MESSAGE_SIZE. A header peeked with a
// size outside that range never completes, so its connection cannot be served any further.
bool isValidMessageSize(qint64 size);

QByteArray serverHandshake();
QByteArray cpanelHandshake();

// Looks at the next header without consuming anything. *ok is true only when the whole message
// (header and the payload its size announces) is buffered and the size is valid. With at least
// 8 bytes buffered the returned header holds the peeked values even when *ok is false.
MessageHeader peekMessageHeader(QIODevice* socket, bool* ok);

// Each reader consumes the 8 header bytes and then exactly `size` payload bytes (when that many
// are there and the size is valid), so a refused message never desynchronises the stream.
void writeHandshake(QIODevice* socket, const QByteArray& identity);
QByteArray readHandshake(QIODevice* socket, int size, bool* ok);

void writeRequestState(QIODevice* socket);
void writeState(QIODevice* socket, const orb::StateData& data);
orb::StateData readState(QIODevice* socket, int size, bool* ok);

void writeRequestConfig(QIODevice* socket);
void writeConfig(QIODevice* socket, const orb::ConfigData& data);
orb::ConfigData readConfig(QIODevice* socket, int size, bool* ok);

} // namespace orb
