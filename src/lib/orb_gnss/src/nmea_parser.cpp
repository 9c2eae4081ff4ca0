/*
 * Reads NMEA sentences from a byte stream and builds outgoing ones. parseNmeaMessage appends each
 * chunk to a buffer, cuts CRLF-terminated lines and drops over-long ones. It hands the rest to
 * processLine, which checks the leading '$', the talker and the trailing XOR checksum, then
 * dispatches on the sentence id through m_handlers. Handlers report through the optional callback,
 * and a handler returning false becomes a reject. A GSV group spanning several sentences and calls
 * is gathered in m_visible_satellite_list until its last sentence arrives. Outgoing sentences use
 * the same checksum and end marker.
 */
#include <orb_gnss/nmea_parser.h>

#include <QDateTime>
#include <QDebug>

#include <cmath>

namespace orb {

namespace {

// Ends both incoming lines and every composed sentence.
const QByteArray NMEA_MESSAGE_END_MARKER = QByteArrayLiteral("\r\n");

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A plain XOR of every byte, the NMEA checksum. Example: "AB" gives 0x41 ^ 0x42 = 0x03.
quint8 xorOf(const char* data, int size)
{
    quint8 crc = 0;
    for (int i = 0; i < size; ++i)
        crc ^= static_cast<quint8>(data[i]);
    return crc;
}

// Two lowercase hex digits, zero-padded: 3 gives "03" and 171 gives "ab".
QString hexByte(quint8 value)
{
    return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0'));
}

// An empty array passes, so callers that need at least one digit check for emptiness themselves.
bool allDigits(const QByteArray& text)
{
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// "hhmmss" with any number of decimals after an optional point; milliseconds are taken from the
// first three of them.
QTime parseTime(const QByteArray& field)
{
    // Example: "123519" gives 12:35:19.000, "123519.5" reads its decimals as "500" for 500 ms, and
    // "123519.12345" keeps 123 ms. A point with no digits after it fails, and an out-of-range
    // hour, minute or second yields an invalid QTime.
    if (field.size() < 6 || !allDigits(field.left(6)))
        return QTime();
    int msecs = 0;
    if (field.size() > 6) {
        const QByteArray decimals = field.mid(7);
        if (field.at(6) != '.' || decimals.isEmpty() || !allDigits(decimals))
            return QTime();
        msecs = decimals.left(3).leftJustified(3, '0').toInt();
    }
    return QTime(field.mid(0, 2).toInt(), field.mid(2, 2).toInt(), field.mid(4, 2).toInt(), msecs);
}

// "ddMMyy", the year put into the century nearest the current one.
QDate parseDate(const QByteArray& field)
{
    if (field.size() != 6 || !allDigits(field))
        return QDate();
    int year = 1900 + field.mid(4, 2).toInt();
    // Adds the multiple of 100 that brings the year to within about 50 years of the current UTC
    // year. An impossible day or month gives an invalid QDate.
    year += 100 * ((QDateTime::currentDateTimeUtc().date().year() - year + 50) / 100);
    return QDate(year, field.mid(2, 2).toInt(), field.left(2).toInt());
}

// "dddmm.mmm" with its hemisphere letter into signed degrees. Values that cannot be a position
// (negative, NaN, 60 minutes or more, beyond the pole or the antimeridian) are not read.
bool parseDegrees(const QByteArray& value_field, const QByteArray& hemisphere, char positive,
                  char negative, double max_degrees, double* result)
{
    bool ok = false;
    const double value = value_field.toDouble(&ok);
    if (!ok || !std::isfinite(value) || value < 0)
        return false;
    // Example: "4807.038" gives 48 degrees and 7.038 minutes, or 48.1173 degrees. "4860.0" has 60
    // minutes and is refused, as is "9100.0" for a latitude.
    const double degrees = std::trunc(value / 100);
    const double minutes = value - 100 * degrees;
    const double position = degrees + minutes / 60;
    if (minutes >= 60 || position > max_degrees)
        return false;
    // The hemisphere must be exactly one letter, and one of the two given; an empty field fails.
    if (hemisphere.size() != 1)
        return false;
    if (hemisphere.at(0) == positive)
        *result = position;
    else if (hemisphere.at(0) == negative)
        *result = -position;
    else
        return false;
    return true;
}

} // namespace

// Only these three ids are handled; any other id with a valid checksum is logged and ignored.
ParserNmea::ParserNmea(parser_callback* callback) : QObject(nullptr), m_callback(callback)
{
    m_handlers.insert(QByteArrayLiteral("RMC"), &ParserNmea::handleRMC);
    m_handlers.insert(QByteArrayLiteral("GSV"), &ParserNmea::handleGSV);
    m_handlers.insert(QByteArrayLiteral("GSA"), &ParserNmea::handleGSA);
}

void ParserNmea::parseNmeaMessage(const QByteArray& data)
{
    qDebug() << "input data: " << data;
    // An unfinished line stays in the buffer until a later call brings its end marker.
    m_buffer.append(data);

    // Lines are cut from `start` on and the consumed bytes removed once, at the end.
    int start = 0;
    for (;;) {
        const int p = m_buffer.indexOf(NMEA_MESSAGE_END_MARKER, start);
        if (p < 0)
            break;
        const int next = p + NMEA_MESSAGE_END_MARKER.size();
        if (m_skip_to_line_end) {
            // The tail of a line already dropped as too long.
            m_skip_to_line_end = false;
        } else if (p == start) {
            // An empty line carries nothing.
        } else if (next - start > MAX_LINE_LENGTH) {
            reject(tr("[NMEA] Line longer than %1 bytes has been dropped").arg(MAX_LINE_LENGTH));
        } else {
            const QByteArray line = m_buffer.mid(start, next - start);
            qDebug() << "start parsing NMEA message: " << line;
            processLine(line);
        }
        start = next;
    }
    // Removing the consumed bytes once keeps the loop from shifting the buffer for every line.
    m_buffer.remove(0, start);

    // What is left cannot become a line of acceptable length: drop it now rather than let a
    // peer that never ends its lines grow the buffer.
    if (m_buffer.size() >= MAX_LINE_LENGTH) {
        // Reported only when a line starts to be skipped, not again for each later chunk of it.
        if (!m_skip_to_line_end)
            reject(tr("[NMEA] Line longer than %1 bytes has been dropped").arg(MAX_LINE_LENGTH));
        // The flag outlives this call: the next end marker, in this or a later chunk, closes the
        // dropped line, and the bytes before it are never parsed.
        m_skip_to_line_end = true;
        // A trailing CR may be the first half of the end marker that the skipping waits for.
        m_buffer = m_buffer.endsWith('\r') ? QByteArray("\r") : QByteArray();
    }
}

// Every rejection reports both a parse error and invalid data; without a callback nothing is
// reported.
void ParserNmea::reject(const QString& message)
{
    if (!m_callback)
        return;
    m_callback->parse_error(message);
    m_callback->data_not_valid();
}

void ParserNmea::processLine(const QByteArray& line)
{
    const QByteArray content = line.left(line.size() - NMEA_MESSAGE_END_MARKER.size());
    const QString text = QString::fromLatin1(content);

    if (!content.startsWith('$')) {
        reject(tr("[NMEA] Message ('%1') does not begin with '$'").arg(text));
        return;
    }

    // Lines from other talkers are ignored without a rejection.
    const QByteArray talker = content.mid(1, 2);
    if (talker != "GP" && talker != "GL" && talker != "GA" && talker != "GN") {
        qDebug() << "[NMEA] Unsupported message "
                 << "( Talker ID is " << talker << ") "
                 << "will be ignored: " << line;
        return;
    }

    // The sentence ends in "*HH"; a checksum anywhere else is not one.
    const int c = content.size() - 3;
    // c is the index of '*'. A c below 1 means the line is shorter than "$*HH".
    if (c < 1 || content.at(c) != '*' || !isHexDigit(content.at(c + 1)) ||
        !isHexDigit(content.at(c + 2))) {
        reject(
            tr("[NMEA] Message ('%1') does not end with '*' and two hexadecimal digits").arg(text));
        return;
    }
    // The checksum covers the bytes between '$' and '*'. The written digits are compared as a
    // number, so upper and lower case both match.
    const QByteArray body = content.mid(1, c - 1);
    const QByteArray written = content.mid(c + 1, 2);
    const quint8 actual = xorOf(body.constData(), body.size());
    if (written.toUInt(nullptr, 16) != actual) {
        reject(tr("[NMEA] Invalid CRC [written: %1, actual %2] from message '%3'")
                   .arg(QString::fromLatin1(written), hexByte(actual), text));
        return;
    }

    const int comma = body.indexOf(',');
    // The id follows the two talker letters up to the first comma: "GPRMC,..." gives "RMC".
    const QByteArray id = comma < 0 ? body.mid(2) : body.mid(2, comma - 2);
    const Handler handler = m_handlers.value(id, nullptr);
    if (!handler) {
        qDebug() << "[NMEA] Unsupported message "
                 << "( Message ID is " << id << ") "
                 << "will be ignored: " << line;
        return;
    }

    // The handler gets every comma field, the address first, so field n of the sentence is
    // parts.at(n); empty fields stay as empty entries.
    if (!(this->*handler)(body.split(',')))
        reject(tr("[NMEA] Could not parse line '%1'").arg(text));
}

bool ParserNmea::handleRMC(const QList<QByteArray>& parts)
{
    // The address plus twelve fields; any other count fails the line.
    if (parts.size() != 13)
        return false;

    const QTime time = parseTime(parts.at(1));
    const QByteArray& status = parts.at(2);
    // A status other than A or V fails the whole line.
    if (status != "A" && status != "V") {
        qDebug() << "NMEA RMC message says that the data is not valid. "
                 << "The message will be ignored.";
        return false;
    }

    double latitude = 0;
    double longitude = 0;
    // A missing or malformed position or date does not fail the line; it is just not reported.
    const bool has_latitude = parseDegrees(parts.at(3), parts.at(4), 'N', 'S', 90, &latitude);
    const bool has_longitude = parseDegrees(parts.at(5), parts.at(6), 'E', 'W', 180, &longitude);
    const QDate date = parseDate(parts.at(9));

    if (!m_callback)
        return true;
    // A V sentence reports only invalid data, with neither position nor time.
    if (status == "V") {
        m_callback->data_not_valid();
        return true;
    }
    if (has_latitude && has_longitude)
        m_callback->position_received(1, latitude, longitude);
    // Time is reported only when both the date and the time fields are valid, read as UTC.
    if (date.isValid() && time.isValid())
        m_callback->time_received(TimePoint::fromQDateTime(QDateTime(date, time, Qt::UTC)));
    return true;
}

bool ParserNmea::handleGSV(const QList<QByteArray>& parts)
{
    // After the address, total, number and declared count, fields come in fours per satellite.
    // Example: four satellites make 4 + 16 = 20 parts. With a trailing signal id there are 21
    // parts, giving 17 fields, cut back to 16.
    int fields = parts.size() - 4;
    // NMEA 4.10 appends a signal id after the last satellite.
    if (fields >= 0 && fields % 4 == 1)
        --fields;
    if (fields < 0 || fields % 4 != 0)
        return false;
    const int n = fields / 4;

    bool ok_total = false;
    bool ok_number = false;
    bool ok_declared = false;
    const int total = parts.at(1).toInt(&ok_total, 10);
    const int number = parts.at(2).toInt(&ok_number, 10);
    const int declared = parts.at(3).toInt(&ok_declared, 10);
    if (!ok_total || !ok_number || !ok_declared || number < 1 || number > total)
        return false;
    // Only an empty group (nothing in view) may come without satellites.
    if (n == 0 && !(total == 1 && declared == 0))
        return false;

    // The first sentence starts a new group; sentences 2 onward append to what the earlier ones
    // collected.
    if (number == 1)
        m_visible_satellite_list.clear();
    // A group above MAX_VISIBLE_SATELLITES is dropped whole and the line fails.
    if (m_visible_satellite_list.size() + n > MAX_VISIBLE_SATELLITES) {
        m_visible_satellite_list.clear();
        return false;
    }

    for (int i = 0; i < n; ++i) {
        const int base = 4 + 4 * i;
        bool ok = false;
        visible_satellite satellite;
        // Every satellite is recorded as GPS with slot 0, whatever the talker. The PRN is
        // required; an empty or non-numeric elevation, azimuth or SNR becomes 255, 65535 or 255.
        satellite.satellite_system = satellite_gps;
        satellite.carrier_frequency_slot_number = 0;
        satellite.on_board_number = static_cast<quint8>(parts.at(base).toUInt(&ok, 10));
        if (!ok)
            return false;
        const uint elevation = parts.at(base + 1).toUInt(&ok, 10);
        satellite.height_mask_degrees = static_cast<quint8>(ok ? elevation : 255);
        const uint azimuth = parts.at(base + 2).toUInt(&ok, 10);
        satellite.azimuth_degrees = static_cast<quint16>(ok ? azimuth : 65535);
        const uint snr = parts.at(base + 3).toUInt(&ok, 10);
        satellite.signal_noise_ratio = static_cast<quint8>(ok ? snr : 255);
        m_visible_satellite_list.append(satellite);
    }

    if (number == total) {
        // Example: a group declaring 10 satellites that delivered 9 reports the mismatch and
        // discards all nine.
        if (declared != m_visible_satellite_list.size()) {
            if (m_callback)
                m_callback->parse_error(tr("Incorrect satellite count: declared = %1, real = %2")
                                            .arg(declared)
                                            .arg(m_visible_satellite_list.size()));
            m_visible_satellite_list.clear();
            return false;
        }
        if (m_callback)
            m_callback->visible_satellites_received(m_visible_satellite_list);
        m_visible_satellite_list.clear();
    }
    return true;
}

bool ParserNmea::handleGSA(const QList<QByteArray>& parts)
{
    // The parts are the address, mode, fix type, the satellite slots and three dilutions, so
    // eighteen parts give k = 12 slots. Nineteen, with the trailing system id, give 13, cut back
    // to 12.
    int k = parts.size() - 6;
    // NMEA 4.10 appends a system id after the three dilutions of the twelve satellite slots.
    if (k == 13)
        k = 12;
    if (k <= 0)
        return false;

    qint16 gps = 0;
    qint16 glonass = 0;
    for (int i = 3; i < 3 + k; ++i) {
        // Empty slots are skipped. Ids 1-32 count as GPS and 65-96 as GLONASS, 33-64 are passed
        // over silently, and ids above 96 are logged but do not fail the line. A non-numeric id
        // reads as 0 and fails it.
        if (parts.at(i).isEmpty())
            continue;
        const int s = parts.at(i).toInt(nullptr, 10);
        if (s < 1) {
            qDebug() << "wrong is Sat: " << s;
            return false;
        }
        if (s <= 32)
            ++gps;
        else if (s >= 65 && s <= 96)
            ++glonass;
        else if (s > 96)
            qDebug() << "wrong is Sat: " << s;
    }
    if (m_callback)
        m_callback->used_satellites_received(gps, glonass);
    return true;
}

QByteArray ParserNmea::makeInitialPacket()
{
    // The checksum is computed from the body at run time, so the sentence's checksum always
    // matches its body.
    const QByteArray body = QByteArrayLiteral("PMTK314,1,1,1,1,1,5,0,0,0,0,0,0,0,0,0,0,0,1,0");
    return "$" + body + "*" + hexByte(xorOf(body.constData(), body.size())).toLatin1() +
           NMEA_MESSAGE_END_MARKER;
}

// The caller passes only the text between '$' and '*'.
QString ParserNmea::calc_crc(const QString& text)
{
    const QByteArray bytes = text.toLatin1();
    return hexByte(xorOf(bytes.constData(), bytes.size()));
}

// The first field is the talker and is joined to the id without a comma. Example: fields {"GP",
// "1", "2"} with id "RMC" give "$GPRMC,1,2*hh" plus CRLF. With the talker alone, the body ends in
// a comma, as in "GPRMC,".
bool ParserNmea::composeSentence(const QStringList& fields, const QByteArray& id, QString& text)
{
    // A record without fields, or without a talker, makes no sentence.
    if (fields.isEmpty() || fields.first().isEmpty())
        return false;
    const QString body = fields.first() + QString::fromLatin1(id) + QLatin1Char(',') +
                         fields.mid(1).join(QLatin1Char(','));
    text = QLatin1Char('$') + body + QLatin1Char('*') + calc_crc(body) +
           QString::fromLatin1(NMEA_MESSAGE_END_MARKER);
    return true;
}

} // namespace orb
