/*
 * Encodes and decodes framed messages on a QIODevice: an 8-byte header (little-endian int32 id,
 * then int32 payload size) followed by the payload. Writers build the payload in a QByteArray
 * through a QBuffer, check its size, and hand it to writePacket, which prepends the header and
 * writes everything at once. Readers first call peekMessageHeader, which leaves the bytes in
 * place, then pass the peeked size to the matching read function; that function consumes header
 * and payload through readPayload and parses the payload from its own buffer. Numbers are
 * little-endian; texts are an int32 byte length followed by UTF-8 bytes.
 */
#include <orb_types/protocol.h>

#include <orb_types/net_address_data.h>

#include <log_excerpt/log_excerpt.h>

#include <QBuffer>
#include <QDebug>
#include <QIODevice>
#include <QtEndian>

#include <cstring>

namespace orb {

namespace {

// Wire sizes in bytes; each integer and double is written with exactly this many bytes, whatever
// the host's type sizes.
constexpr int INT32_SIZE = 4;
constexpr int INT64_SIZE = 8;
constexpr int DOUBLE_SIZE = 8;

// The message id followed by the payload size.
constexpr int HEADER_SIZE = 2 * INT32_SIZE;
// Six int64, four int32, two doubles and the two text lengths.
constexpr qint64 STATE_FIXED_SIZE =
    6 * INT64_SIZE + 4 * INT32_SIZE + 2 * DOUBLE_SIZE + 2 * INT32_SIZE;
// What a configuration message carries first; readers skip it without looking at it.
constexpr quint32 CONFIG_LEADING_CONSTANT = 20;
// A host text length and a port.
constexpr qint64 ADDRESS_MIN_SIZE = 2 * INT32_SIZE;

// A short or failed write is only logged; nothing is returned to the caller.
void writeRaw(QIODevice* device, const char* data, qint64 size)
{
    const qint64 written = device->write(data, size);
    if (written != size) {
        qDebug() << "Not all data have been written "
                 << "(only " << written << " bytes "
                 << "from " << size << ")";
    }
}

// Unlike writeRaw, reports a short read to the caller with false; any bytes already read stay
// consumed from the device.
bool readRaw(QIODevice* device, char* data, qint64 size)
{
    const qint64 read = device->read(data, size);
    if (read != size) {
        qDebug() << "Not all data have been read "
                 << "(only " << read << " bytes "
                 << "from " << size << ")";
        return false;
    }
    return true;
}

// Encodes through a stack buffer, so the bytes on the wire are little-endian on any host.
template <typename T> void writeLittleEndian(QIODevice* device, T value)
{
    char bytes[sizeof(T)];
    qToLittleEndian(value, bytes);
    writeRaw(device, bytes, sizeof(T));
}

// On a short read the value is T{} (zero), so *ok must be checked to tell it apart from a real
// zero.
template <typename T> T readLittleEndian(QIODevice* device, bool* ok)
{
    char bytes[sizeof(T)];
    *ok = readRaw(device, bytes, sizeof(T));
    return *ok ? qFromLittleEndian<T>(bytes) : T{};
}

void writeInt32(QIODevice* device, qint32 value)
{
    writeLittleEndian(device, value);
}
qint32 readInt32(QIODevice* device, bool* ok)
{
    return readLittleEndian<qint32>(device, ok);
}
void writeUInt32(QIODevice* device, quint32 value)
{
    writeLittleEndian(device, value);
}
quint32 readUInt32(QIODevice* device, bool* ok)
{
    return readLittleEndian<quint32>(device, ok);
}
void writeInt64(QIODevice* device, qint64 value)
{
    writeLittleEndian(device, value);
}
qint64 readInt64(QIODevice* device, bool* ok)
{
    return readLittleEndian<qint64>(device, ok);
}

// Sends the IEEE 754 bit pattern as a little-endian 64-bit integer; memcpy moves the bits
// unchanged, where a numeric cast would convert the value.
void writeDouble(QIODevice* device, double value)
{
    static_assert(sizeof(double) == DOUBLE_SIZE, "IEEE 754 double expected");
    quint64 bits;
    std::memcpy(&bits, &value, sizeof bits);
    writeLittleEndian(device, bits);
}

// Reverses writeDouble and gives 0.0 when the read fails.
double readDouble(QIODevice* device, bool* ok)
{
    const quint64 bits = readLittleEndian<quint64>(device, ok);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return *ok ? value : 0.0;
}

// The length is the UTF-8 byte count, not the character count: "é" is written with length 2.
void writeString(QIODevice* device, const QByteArray& utf8)
{
    writeInt32(device, utf8.size());
    writeRaw(device, utf8.constData(), utf8.size());
}

// The panel may pad a text with zero bytes; the text ends at the first one.
QString decodeText(const QByteArray& bytes)
{
    // Example: bytes "ab\0\0" give "ab"; with no zero byte, the whole array is decoded.
    const int zero = bytes.indexOf('\0');
    return QString::fromUtf8(bytes.constData(), zero < 0 ? bytes.size() : zero);
}

// *ok is cleared first, so every early return reports failure. The length field is consumed even
// when the text is then rejected.
QString readString(QIODevice* device, bool* ok)
{
    *ok = false;
    bool size_ok = false;
    const qint32 size = readInt32(device, &size_ok);
    if (!size_ok) {
        qDebug() << "Could not read text's size";
        return {};
    }
    // A negative length is refused before it can be used as a read size.
    if (size < 0) {
        qDebug() << "Invalid text's size: " << size;
        return {};
    }
    // Comparing with what is already buffered keeps a length larger than the data that has arrived
    // from being read in part; on this path the text bytes stay unread.
    const qint64 available = device->bytesAvailable();
    if (available < size) {
        qDebug() << "There is no enough bytes is socket. "
                 << "Only " << available << " bytes are available. " << size
                 << " bytes are declared as a text's size.";
        return {};
    }
    const QByteArray bytes = device->read(size);
    if (bytes.size() != size) {
        qDebug() << "Could not read all test's bytes. "
                 << "There are only " << bytes.size() << " of declared " << size
                 << " bytes have been read";
        return {};
    }
    *ok = true;
    return decodeText(bytes);
}

// Matches writeString: 4 length bytes plus the UTF-8 size, so "ab" counts 6.
qint64 getSizeForString(const QString& text)
{
    return INT32_SIZE + qint64(text.toUtf8().size());
}

// The host text plus the 4-byte port.
qint64 getSize(const NetAddressData& address)
{
    return getSizeForString(address.host()) + INT32_SIZE;
}

// Starts at 4 for the count that writeToSocket(list) writes first. Example: one address with host
// "ab" gives 4 + (6 + 4) = 14.
qint64 getSize(const NetAddressDataList& list)
{
    qint64 size = INT32_SIZE;
    for (const NetAddressData& address : list) {
        size += getSize(address);
    }
    return size;
}

// The three int32 are the leading constant, the offset limit and the correction step, in
// writeConfig's order. Example: one server "ab" and serial port "COM1" give 12 + 14 + 8 = 34
// bytes; writeConfig asserts that the payload it builds has this size.
qint64 getSize(const ConfigData& config)
{
    return 3 * INT32_SIZE + getSize(config.serverList()) + getSizeForString(config.gpsSerialPort());
}

void writeToSocket(QIODevice* device, const NetAddressData& address)
{
    writeString(device, address.host().toUtf8());
    writeInt32(device, address.port());
}

void writeToSocket(QIODevice* device, const NetAddressDataList& list)
{
    // The count comes before the items so that readConfig knows how many addresses to read.
    writeInt32(device, list.size());
    for (const NetAddressData& address : list) {
        writeToSocket(device, address);
    }
}

// On any failure the address comes back cleared with *ok false, so a caller never receives a
// half-filled one.
NetAddressData readAddressFromSocket(QIODevice* device, bool* ok)
{
    *ok = false;
    NetAddressData address;
    const qint64 available = device->bytesAvailable();
    // Eight bytes is the least an address can take: an empty host's length plus the port.
    if (available < ADDRESS_MIN_SIZE) {
        qDebug() << "There is no enough data for reading NetAddressData. "
                 << "Minimal size is " << ADDRESS_MIN_SIZE << " but only " << available
                 << " bytes are available.";
        return address;
    }
    bool host_ok = false;
    const QString host = readString(device, &host_ok);
    if (!host_ok) {
        address.clear();
        qDebug() << "Could not read host name";
        return address;
    }
    address.setHost(host);
    bool port_ok = false;
    const qint32 port = readInt32(device, &port_ok);
    if (!port_ok) {
        address.clear();
        qDebug() << "Could not read network port";
        return address;
    }
    address.setPort(port);
    // Validity is judged by NetAddressData only after both fields are set.
    if (!address.isValid()) {
        // A panel's message may hold a host name of 64 KiB.
        qDebug() << "Invalid address was read: " << logExcerpt(address.toString());
        address.clear();
        return address;
    }
    *ok = true;
    return address;
}

// Reads up to `count` addresses; stops at the first that cannot be read or is not valid, keeping
// those before it. Each address read consumes at least 8 bytes, so the loop ends with the buffer.
NetAddressDataList readAddressListFromSocket(QIODevice* device, qint32 count, bool* ok)
{
    *ok = true;
    NetAddressDataList list;
    // A negative count from the data is refused rather than treated as zero.
    if (count < 0) {
        qDebug() << "Invalid number of servers: " << count;
        *ok = false;
        return list;
    }
    for (qint32 i = 0; i < count; ++i) {
        bool address_ok = false;
        const NetAddressData address = readAddressFromSocket(device, &address_ok);
        if (!address_ok) {
            qDebug() << "Could not read a valid address from the socket.";
            *ok = false;
            break;
        }
        list.append(address);
    }
    return list;
}

// Every writer shares this size check. The id is logged in hex so that a dropped message can be
// identified.
bool sizeFitsMessage(qint32 id, qint64 size)
{
    if (isValidMessageSize(size)) {
        return true;
    }
    qWarning() << "Message" << QString::number(quint32(id), 16) << "of" << size
               << "bytes is too large to send; dropped.";
    return false;
}

// Header and payload go out in one write, so a failing device never leaves half a message.
void writePacket(QIODevice* device, qint32 id, const QByteArray& payload)
{
    // An oversized payload is dropped whole rather than sent with a header that readers would
    // reject.
    if (!sizeFitsMessage(id, payload.size())) {
        return;
    }
    QByteArray packet;
    packet.reserve(HEADER_SIZE + payload.size());
    {
        // The QBuffer writes only the 8 header bytes and is destroyed when the block ends; the
        // payload is then appended directly to the array.
        QBuffer buffer(&packet);
        buffer.open(QIODevice::WriteOnly);
        writeInt32(&buffer, id);
        writeInt32(&buffer, payload.size());
    }
    packet.append(payload);
    writeRaw(device, packet.constData(), packet.size());
}

// Consumes the header and the `size` payload bytes that follow it. Fails without reading further
// when the size is out of range, and when fewer than `size` bytes arrive.
bool readPayload(QIODevice* device, qint64 size, const char* what, QByteArray* payload)
{
    // The header is consumed here even though `size` came from peeking it; callers pass that
    // peeked size.
    char header[HEADER_SIZE];
    if (device->read(header, HEADER_SIZE) != HEADER_SIZE) {
        qDebug() << "Could not read the header of" << what << "message";
        return false;
    }
    // This check runs after the header is gone, so a rejected message leaves its payload bytes in
    // the device.
    if (!isValidMessageSize(size)) {
        qDebug() << "Invalid size of" << what << "message:" << size;
        return false;
    }
    *payload = device->read(size);
    // read() returns fewer bytes when the payload has not fully arrived; the bytes it did return
    // are consumed and cannot be read again.
    if (payload->size() != size) {
        qDebug() << QString("Could not read the whole %1. Declared size is %2, but only %3 bytes "
                            "are read")
                        .arg(QLatin1String(what))
                        .arg(size)
                        .arg(payload->size());
        return false;
    }
    return true;
}

} // namespace

// Zero is allowed, because request messages carry an empty payload.
bool isValidMessageSize(qint64 size)
{
    return size >= 0 && size <= MAX_MESSAGE_SIZE;
}

// Literals rather than globals, so that static data of other files may use them too.
QByteArray serverHandshake()
{
    return QByteArrayLiteral("{C6386354-FCC5-43DC-8715-BA79D6426579}");
}

QByteArray cpanelHandshake()
{
    return QByteArrayLiteral("{B2D36C66-8BDA-452D-B5DF-97876FC6392C}");
}

// Looks at the header without consuming it, so a caller can wait for more data and call again; ok
// may be null. Once eight bytes are buffered, the id and size are filled in even when *ok ends up
// false. *ok is true only when the size is valid and the whole payload is also buffered.
MessageHeader peekMessageHeader(QIODevice* socket, bool* ok)
{
    bool local_ok = false;
    if (!ok) {
        ok = &local_ok;
    }
    *ok = false;
    MessageHeader header;
    const qint64 available = socket->bytesAvailable();
    if (available < HEADER_SIZE) {
        return header;
    }
    char bytes[HEADER_SIZE];
    if (socket->peek(bytes, HEADER_SIZE) != HEADER_SIZE) {
        return header;
    }
    header.id = qFromLittleEndian<qint32>(bytes);
    header.size = qFromLittleEndian<qint32>(bytes + INT32_SIZE);
    *ok = isValidMessageSize(header.size) && available >= HEADER_SIZE + qint64(header.size);
    return header;
}

void writeHandshake(QIODevice* socket, const QByteArray& identity)
{
    writePacket(socket, HandshakeMsg, identity);
}

// size is the payload size taken from peekMessageHeader; *ok must be checked, since on a short
// read identity may hold only part of the bytes.
QByteArray readHandshake(QIODevice* socket, int size, bool* ok)
{
    bool local_ok = false;
    if (!ok) {
        ok = &local_ok;
    }
    QByteArray identity;
    *ok = readPayload(socket, size, "handshake", &identity);
    return identity;
}

// An empty payload, so only the 8-byte header is sent.
void writeRequestState(QIODevice* socket)
{
    writePacket(socket, RequestStateMsg, {});
}

void writeRequestConfig(QIODevice* socket)
{
    writePacket(socket, RequestConfigMsg, {});
}

// The size is computed up front from the fixed part and the two UTF-8 texts, so the check happens
// before anything is built. Example: source "GPS" and version "1.0" give 88 + 3 + 3 = 94 bytes.
void writeState(QIODevice* socket, const StateData& data)
{
    const QByteArray source = data.currentSource().toUtf8();
    const QByteArray version = data.version().toUtf8();
    const qint64 size = STATE_FIXED_SIZE + source.size() + version.size();
    if (!sizeFitsMessage(StateMsg, size)) {
        return;
    }
    QByteArray payload;
    payload.reserve(size);
    {
        QBuffer buffer(&payload);
        buffer.open(QIODevice::WriteOnly);
        // The field order must match readState exactly, because the format carries no names or
        // tags.
        writeInt64(&buffer, data.uptime());
        writeInt64(&buffer, data.systemTime());
        writeInt64(&buffer, data.lastSyncUptime());
        writeInt64(&buffer, data.correctionSum());
        writeInt64(&buffer, data.lastOffsetMs());
        writeInt64(&buffer, data.peakOffsetMs());
        writeInt32(&buffer, data.errorFlags());
        writeInt32(&buffer, data.gpsSatelliteCount());
        writeInt32(&buffer, data.gpsGlonassSatelliteCount());
        writeInt32(&buffer, data.stratum());
        writeDouble(&buffer, data.gpsLatitude());
        writeDouble(&buffer, data.gpsLongitude());
        writeString(&buffer, source);
        writeString(&buffer, version);
    }
    writePacket(socket, StateMsg, payload);
}

// Whenever *ok is false, the result is a default StateData; partial state is never returned.
StateData readState(QIODevice* socket, int size, bool* ok)
{
    bool local_ok = false;
    if (!ok) {
        ok = &local_ok;
    }
    *ok = false;
    // The whole payload is taken first: a bad field can neither reach into the next message nor
    // leave part of this one behind.
    QByteArray payload;
    if (!readPayload(socket, size, "state", &payload)) {
        return {};
    }
    // With fewer than 88 bytes, even the fixed fields cannot all be present.
    if (payload.size() < STATE_FIXED_SIZE) {
        qDebug() << "State message is too short:" << payload.size() << "bytes, at least"
                 << STATE_FIXED_SIZE << "expected";
        return {};
    }
    QBuffer buffer(&payload);
    buffer.open(QIODevice::ReadOnly);

    // The payload holds at least the fixed part, so these reads only fail on a broken device.
    bool fixed_ok = true;
    // Each helper folds its own result into fixed_ok, so all twelve reads can run in order and be
    // checked once.
    auto int64 = [&buffer, &fixed_ok]() {
        bool field_ok = false;
        const qint64 value = readInt64(&buffer, &field_ok);
        fixed_ok = fixed_ok && field_ok;
        return value;
    };
    auto int32 = [&buffer, &fixed_ok]() {
        bool field_ok = false;
        const qint32 value = readInt32(&buffer, &field_ok);
        fixed_ok = fixed_ok && field_ok;
        return value;
    };
    auto real = [&buffer, &fixed_ok]() {
        bool field_ok = false;
        const double value = readDouble(&buffer, &field_ok);
        fixed_ok = fixed_ok && field_ok;
        return value;
    };
    StateData data;
    data.setUptime(int64());
    data.setSystemTime(int64());
    data.setLastSyncUptime(int64());
    data.setCorrectionSum(int64());
    data.setLastOffsetMs(int64());
    data.setPeakOffsetMs(int64());
    data.setErrorFlags(int32());
    data.setGpsSatelliteCount(int32());
    data.setGpsGlonassSatelliteCount(int32());
    data.setStratum(int32());
    data.setGpsLatitude(real());
    data.setGpsLongitude(real());
    if (!fixed_ok) {
        return {};
    }

    // The texts are length-prefixed inside the payload, so a length reaching past the payload end
    // fails in readString's bytesAvailable check. Bytes after the version are left unread and
    // ignored.
    bool text_ok = false;
    data.setCurrentSource(readString(&buffer, &text_ok));
    if (!text_ok) {
        qDebug() << "Could not read the current source of a state message";
        return {};
    }
    data.setVersion(readString(&buffer, &text_ok));
    if (!text_ok) {
        qDebug() << "Could not read the version of a state message";
        return {};
    }
    *ok = true;
    return data;
}

// The size from getSize(ConfigData) serves both as the limit check and as the debug-build check on
// the built payload.
void writeConfig(QIODevice* socket, const ConfigData& data)
{
    const qint64 size = getSize(data);
    if (!sizeFitsMessage(ConfigMsg, size)) {
        return;
    }
    QByteArray payload;
    payload.reserve(size);
    {
        QBuffer buffer(&payload);
        buffer.open(QIODevice::WriteOnly);
        // Written first; readConfig skips it without checking its value.
        writeUInt32(&buffer, CONFIG_LEADING_CONSTANT);
        writeUInt32(&buffer, data.offsetLimit());
        writeUInt32(&buffer, data.correctionStep());
        writeToSocket(&buffer, data.serverList());
        writeString(&buffer, data.gpsSerialPort().toUtf8());
    }
    Q_ASSERT(payload.size() == size);
    writePacket(socket, ConfigMsg, payload);
}

// Unlike readState, returns the fields read before a failure, with *ok false. The config starts
// cleared, so fields that were not read keep their cleared values.
ConfigData readConfig(QIODevice* socket, int size, bool* ok)
{
    bool local_ok = false;
    if (!ok) {
        ok = &local_ok;
    }
    *ok = false;
    ConfigData config;
    config.clear();

    QByteArray payload;
    if (!readPayload(socket, size, "config", &payload)) {
        return config;
    }
    QBuffer buffer(&payload);
    buffer.open(QIODevice::ReadOnly);

    bool fields_ok = true;
    bool field_ok = false;
    // The leading constant is read only to move past it.
    readUInt32(&buffer, &field_ok);
    fields_ok = fields_ok && field_ok;
    const quint32 offset_limit = readUInt32(&buffer, &field_ok);
    // Each field is stored only when its own read succeeded. Later reads still run on the buffer
    // and fail on their own once the buffer is exhausted.
    if (field_ok) {
        config.setOffsetLimit(offset_limit);
    }
    fields_ok = fields_ok && field_ok;
    const quint32 correction_step = readUInt32(&buffer, &field_ok);
    if (field_ok) {
        config.setCorrectionStep(correction_step);
    }
    fields_ok = fields_ok && field_ok;
    const qint32 count = readInt32(&buffer, &field_ok);
    fields_ok = fields_ok && field_ok;

    // The address list is read only when the count and every field before it were read, so a count
    // from a failed read is never used.
    if (fields_ok) {
        bool list_ok = false;
        config.setServerList(readAddressListFromSocket(&buffer, count, &list_ok));
        fields_ok = list_ok;
    }
    if (fields_ok) {
        const QString port_name = readString(&buffer, &field_ok);
        if (field_ok) {
            config.setGpsSerialPort(port_name);
        }
        fields_ok = field_ok;
    }
    *ok = fields_ok;
    return config;
}

} // namespace orb
