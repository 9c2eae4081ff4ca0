/*
 * Drives a GNSS receiver that speaks BINR over a serial port. A 100 ms timer calls sendRequests,
 * which walks HANDLED_MESSAGES, writes a request frame for each row that has gone unanswered too
 * long or whose answer has aged, and then rates the receiver's state. Incoming bytes go from
 * processData into m_framer, whose frame callback is parseFrame; it finds the row by id, decodes
 * the packet through the row's process pointer into one of the processMessage overloads, and
 * counts the result. The per-id counters in m_metrics hold the request and response timestamps
 * that both the request schedule and rateState read, so clearing them makes every message look
 * unanswered. Two rows are settings, sent with a wanted record and compared with what the receiver
 * reads back; of the data rows, 88h sets position and reference time, and 72h is checked against
 * the last 74h.
 */
#include <orb_gnss/binr_gnss_receiver.h>

#include <QDebug>
#include <QMetaEnum>
#include <QTimerEvent>

#include <cmath>
#include <optional>
#include <utility>

namespace orb {

namespace {

using namespace std::chrono_literals;

constexpr char ID_4B = 0x4B;
constexpr char ID_52 = 0x52;
constexpr char ID_60 = 0x60;
constexpr char ID_70 = 0x70;
constexpr char ID_72 = 0x72;
constexpr char ID_74 = 0x74;
// Ids above 0x7F are cast so that they compare equal to the signed char read from packet.at(0).
constexpr char ID_88 = char(0x88);
constexpr char ID_C2 = char(0xC2);
constexpr char ID_E7 = char(0xE7);
// Second id byte of the E7h row; matches() compares it with packet byte 1.
constexpr char PPS_SUBID = 0x05;

// Whether a stale answer spoils the receiver's state.
enum class Required { Never, WithAllData, Always };

// The time scales a 72h may carry: its code, the 74h flag that says the scale is valid, the
// reference scale it serves, and whether it counts Moscow time (UTC + 3 h).
struct TimeScaleCode
{
    int type;
    int valid_flag;
    AbstractGnssReceiver::TimeScale scale;
    bool moscow_time;
};
constexpr TimeScaleCode TIME_SCALE_CODES[] = {
    {binr::Message72h::GLONASS_SCALE, binr::Message74h::GLONASS_VALID,
     AbstractGnssReceiver::Glonass, true},
    {binr::Message72h::GPS_SCALE, binr::Message74h::GPS_VALID, AbstractGnssReceiver::Gps, false},
    {binr::Message72h::UTC_SU, binr::Message74h::UTC_SU_VALID, AbstractGnssReceiver::UtcSu, true},
    {binr::Message72h::UTC, binr::Message74h::UTC_VALID, AbstractGnssReceiver::Utc, false},
};

// Linear search of the four codes; nullptr for a type not listed, which the 72h handler treats as
// a non-valid scale.
const TimeScaleCode* timeScaleOfType(int type)
{
    for (const TimeScaleCode& code : TIME_SCALE_CODES) {
        if (code.type == type)
            return &code;
    }
    return nullptr;
}

// Milliseconds, passed as a plain int to startTimer.
constexpr auto REQUEST_PERIOD = 100;
// Just under one second after resetReceiver, during which sendRequests writes nothing.
constexpr auto QUIET_AFTER_RESET = 999999999ns;
// Settings: re-ask 2 s after a request that has no answer yet; once answered, re-ask after 21 s if
// the read-back equals the wanted record, or after 7 s if it differs.
constexpr auto CONFIG_RETRY = 2s;
constexpr auto CONFIG_REFRESH_WANTED = 21s;
constexpr auto CONFIG_REFRESH_OTHER = 7s;
// Data: re-ask 21 s after an unanswered request, or 15 s after the last answer.
constexpr auto DATA_RETRY = 21s;
constexpr auto DATA_REFRESH = 15s;
// rateState limits: time since any byte, since any frame, and since the last PPS edge.
constexpr auto NO_DATA_LIMIT = 10s;
constexpr auto NO_FRAME_LIMIT = 10s;
constexpr auto NO_PPS_LIMIT = 2300ms;
// A required message whose last answer is older than this makes the state
// GnssStateErrorInvalidData.
constexpr auto STALE_RESPONSE_LIMIT = 30s;
// A 72h is ignored unless 74h was answered within this time.
constexpr auto TIME_SCALE_PARAMETERS_LIMIT = 60s;
// A 72h arriving within this time of the last accepted one is IGNORED.
constexpr auto TIME_MESSAGE_SPAM_LIMIT = 499999999ns;
constexpr auto GLONASS_FROM_UTC = 3h;

// An 88h with a larger RMS is ignored; exactly 100 m still passes, because the test is a strict
// greater-than.
constexpr float RMS_LIMIT_M = 100;

const QString RECEIVER_FAMILY = QStringLiteral("orb_binr_receiver");
const QString FRAMER_FAMILY = QStringLiteral("orb_binr_framer");

// Lower-case hex with no padding: ID_88 gives "88h", ID_4B gives "4bh".
QString idText(char id)
{
    return QString::number(quint8(id), 16) + QLatin1Char('h');
}

// The receiver's own text, made safe for a log line.
QString printableText(const QString& text)
{
    // Drops every character of category Other_Control, such as NUL or carriage return, and keeps
    // the rest.
    QString out;
    for (const QChar c : text) {
        if (c.category() != QChar::Other_Control)
            out.append(c);
    }
    return out;
}

double radiansToDegrees(double radians)
{
    return radians * 180.0 / M_PI;
}

// Decodes a packet as `Message` and hands it to its handler; nothing when it does not decode.
template <typename Message>
std::optional<BinrGnssReceiver::ProcessStatus>
decodeAndProcess(BinrGnssReceiver& receiver, const BinrRawPacket& packet, int id_size)
{
    // Default-constructed and then filled by decodeMessage; nullopt makes parseFrame count an
    // invalid response.
    Message message;
    if (!binr::decodeMessage(packet, id_size, message))
        return std::nullopt;
    return receiver.processMessage(message);
}

// Type-erased address of the member that keeps the last record; HandledMessage reads it through
// the row's meta.
template <typename Message, Message BinrGnssReceiver::*record>
const void* recordOf(const BinrGnssReceiver& receiver)
{
    return &(receiver.*record);
}

// The wanted record is built by make once, on first use, and the same address is returned on every
// call after that.
template <typename Message, Message (*make)()> const void* wantedRecord()
{
    static const Message wanted = make();
    return &wanted;
}

} // namespace

// One row per handled message: the void pointers are read, written and compared only through meta,
// which must be the QMetaObject of the same Message type.
struct BinrGnssReceiver::HandledMessage
{
    char id;
    // 1 or 2; also passed to decodeMessage, presumably as the count of id bytes in front of the
    // payload.
    int id_size;
    // The second id byte, when there are two.
    char sub_id;
    // Consulted only by rateState.
    Required required;
    // The request packet; for a setting, the request's id bytes, which the wanted record follows.
    const char* request_hex;
    std::optional<ProcessStatus> (*process)(BinrGnssReceiver&, const BinrRawPacket&, int);
    const QMetaObject* meta;
    // The last accepted record; none for a message of which no copy is kept.
    const void* (*record)(const BinrGnssReceiver&);
    // Settings only: what the receiver is asked to use.
    const void* (*wanted)();

    // A setting that is asked for with the wanted record and read back.
    template <typename Message, Message BinrGnssReceiver::*record, Message (*make)()>
    static constexpr HandledMessage setting(char id, int id_size, char sub_id,
                                            const char* request_hex)
    {
        // Settings are Required::Never, so a stale read-back never spoils the state; they are
        // still re-requested on their own schedule.
        return {id,
                id_size,
                sub_id,
                Required::Never,
                request_hex,
                &decodeAndProcess<Message>,
                &Message::staticMetaObject,
                &recordOf<Message, record>,
                &wantedRecord<Message, make>};
    }

    // Data that is asked for again while it ages.
    template <typename Message, Message BinrGnssReceiver::*record = nullptr>
    static constexpr HandledMessage data(char id, const char* request_hex, Required required)
    {
        const void* (*copy)(const BinrGnssReceiver&) = nullptr;
        // Compile-time branch, so recordOf is never instantiated with a null member pointer; rows
        // without a record give empty results from getLastResponseAs*.
        if constexpr (record != nullptr)
            copy = &recordOf<Message, record>;
        return {id,
                1,
                0,
                required,
                request_hex,
                &decodeAndProcess<Message>,
                &Message::staticMetaObject,
                copy,
                nullptr};
    }

    // Precondition: packet is non-empty, which parseFrame checks before calling.
    bool matches(const BinrRawPacket& packet) const
    {
        return packet.at(0) == id &&
               (id_size == 1 || (packet.size() > 1 && packet.at(1) == sub_id));
    }

    // Decodes the hex id bytes; for a setting, the wanted record follows in Qt_4_5 little-endian
    // stream form, field by field as meta lists them. For example, the C2h row sends byte B2h
    // followed by the serialised genValidMessageB2C2 record.
    BinrRawPacket request() const
    {
        QByteArray packet = QByteArray::fromHex(request_hex);
        if (wanted) {
            // Append mode keeps the id bytes in front of the serialised record.
            QDataStream stream(&packet, QIODevice::WriteOnly | QIODevice::Append);
            stream.setVersion(QDataStream::Qt_4_5);
            stream.setByteOrder(QDataStream::LittleEndian);
            Reflexion::metaPropTx(*meta, stream, wanted());
        }
        return BinrRawPacket(packet);
    }

    static const HandledMessage* ofId(char id);
};

// In the order the requests go out and the metric entries are made.
const BinrGnssReceiver::HandledMessage BinrGnssReceiver::HANDLED_MESSAGES[] = {
    HandledMessage::setting<binr::MessageB2C2h, &BinrGnssReceiver::m_messageC2,
                            &BinrGnssReceiver::genValidMessageB2C2>(ID_C2, 1, 0, "B2"),
    HandledMessage::setting<binr::MessageD7hE7hPps, &BinrGnssReceiver::m_messageE7Pps,
                            &BinrGnssReceiver::genValidMessageD7hE7hPps>(ID_E7, 2, PPS_SUBID,
                                                                         "D705"),
    HandledMessage::data<binr::Message70h, &BinrGnssReceiver::m_message70>(ID_70, "1B",
                                                                           Required::WithAllData),
    HandledMessage::data<binr::Message74h, &BinrGnssReceiver::m_message74>(ID_74, "1E",
                                                                           Required::Always),
    // No copy of 72h is kept.
    HandledMessage::data<binr::Message72h>(ID_72, "1F01", Required::Always),
    HandledMessage::data<binr::Message52h, &BinrGnssReceiver::m_message52>(ID_52, "240D",
                                                                           Required::WithAllData),
    HandledMessage::data<binr::Message60h, &BinrGnssReceiver::m_message60>(ID_60, "2107",
                                                                           Required::WithAllData),
    HandledMessage::data<binr::Message88h, &BinrGnssReceiver::m_message88>(ID_88, "2701",
                                                                           Required::WithAllData),
    HandledMessage::data<binr::Message4Bh, &BinrGnssReceiver::m_message4B>(ID_4B, "2B01",
                                                                           Required::Never),
};

// Matches on the first id byte only, and the first hit wins; the ids in the table are distinct, so
// each id maps to at most one row, and matches() checks the sub id afterwards.
const BinrGnssReceiver::HandledMessage* BinrGnssReceiver::HandledMessage::ofId(char id)
{
    for (const HandledMessage& message : HANDLED_MESSAGES) {
        if (message.id == id)
            return &message;
    }
    return nullptr;
}

// The framer calls parseFrame for each complete frame and reads time through steadyNow.
BinrGnssReceiver::BinrGnssReceiver(std::shared_ptr<QIODevice> serial_port, QObject* parent)
    : AbstractGnssReceiver(std::move(serial_port), parent),
      m_framer([this](const BinrRawFrame& frame) { parseFrame(frame); },
               [this] { return steadyNow(); })
{
    // Creates one counter entry per row up front, so every later messagesGetItem and entry call
    // finds its id.
    for (const HandledMessage& message : HANDLED_MESSAGES)
        m_metrics.messagesInsert(BinrReceiverMetrics::messageKey(message.id), BinrMessageMetrics());
    m_request_timer_id = startTimer(REQUEST_PERIOD, Qt::CoarseTimer);
}

BinrGnssReceiver::~BinrGnssReceiver() = default;

// Does nothing while the port is closed. The 01h warm-start frame is written directly and is not
// counted as a request in the metrics.
void BinrGnssReceiver::resetReceiver()
{
    if (!m_serial_port || !m_serial_port->isOpen())
        return;
    // Every message now looks unanswered, so each is asked for again once the quiet period after
    // the reset ends.
    clearTimestamps();
    // sendRequests stays silent for QUIET_AFTER_RESET after this instant.
    m_last_resetReceiver = steadyNow();
    binr::Message01h reset;
    reset.const_byte0 = 0x00;
    reset.const_byte1 = 0x01;
    reset.cosnt_byte2 = 0x21;
    reset.const_byte3 = 0x01;
    reset.const_byte4 = 0x00;
    reset.reboot_type = binr::Message01h::WarmStart;
    const BinrRawFrame frame =
        binr::encodeMessage(QByteArray(1, 0x01), reset).toFrame(QDataStream::LittleEndian);
    m_serial_port->write(frame);
}

// Starts the framer afresh and counts one more session.
void BinrGnssReceiver::startSession()
{
    m_framer.resetSession();
    ++m_metrics.sessions;
}

void BinrGnssReceiver::stopSession()
{
    // A blank 70h makes the next version answer count as the first one rather than as a change of
    // receiver.
    m_message70 = binr::Message70h();
    clearTimestamps();
}

void BinrGnssReceiver::processData()
{
    // While stopped, received bytes are counted as discarded rather than framed.
    if (!isRunning()) {
        m_metrics.discarded_bytes += m_data.size();
        m_data.clear();
        return;
    }
    // m_data is emptied before framing, so the handlers run while it holds nothing.
    const QByteArray bytes = std::exchange(m_data, QByteArray());
    for (int i = 0; i < bytes.size(); ++i) {
        // A handler's listener may have stopped the receiver in the middle of the input.
        if (!isRunning()) {
            m_metrics.discarded_bytes += bytes.size() - i;
            break;
        }
        // One byte at a time; a complete frame goes from the framer to parseFrame.
        m_framer.push(bytes.at(i));
    }
}

void BinrGnssReceiver::parseFrame(const BinrRawFrame& frame)
{
    const BinrRawPacket packet = frame.toPacket(QDataStream::LittleEndian);
    // An empty packet comes from a frame that is too short or has no CRC match; it is dropped and
    // counted nowhere here.
    if (packet.isEmpty())
        return;
    const char id = packet.at(0);
    const HandledMessage* handled = HandledMessage::ofId(id);
    // Counted as unknown when the id is not in the table, or when a two-byte id has the wrong or a
    // missing second byte.
    if (!handled || !handled->matches(packet)) {
        ++m_metrics.unknow_packets;
        qDebug() << "Unknown BINR packet" << idText(id) << "of" << packet.size()
                 << "bytes has been received; it is ignored.";
        return;
    }

    const QVariant key = BinrReceiverMetrics::messageKey(id);
    // A copy: it is changed below and written back by messagesInsert.
    BinrMessageMetrics counters = m_metrics.messagesGetItem(key);
    const std::optional<ProcessStatus> status = handled->process(*this, packet, handled->id_size);
    if (!status) {
        ++counters.invalid_responses;
        qDebug() << "BINR message" << idText(id) << "of" << packet.size()
                 << "bytes has a wrong length or an unusable value; it is ignored.";
        // A navigation message that cannot be read leaves no reference for the next edge.
        if (id == ID_88)
            m_reference_time = TimePoint();
    } else {
        // VALID and IGNORED both refresh the response timestamp, so the message is no longer
        // waiting; INVALID does not, so it is re-asked after the retry time and may go stale.
        switch (*status) {
        case VALID:
            ++counters.valid_responses;
            counters.last_response_timestamp = steadyNow();
            break;
        case IGNORED:
            ++counters.ignored_responses;
            counters.last_response_timestamp = steadyNow();
            break;
        case INVALID:
            ++counters.invalid_responses;
            break;
        }
    }
    m_metrics.messagesInsert(key, counters);
}

BinrGnssReceiver::ProcessStatus BinrGnssReceiver::processMessage(const binr::MessageB2C2h& message)
{
    // The read-back of the setting; sendRequests compares it with the wanted record to choose the
    // refresh time.
    m_messageC2 = message;
    return VALID;
}

BinrGnssReceiver::ProcessStatus
BinrGnssReceiver::processMessage(const binr::MessageD7hE7hPps& message)
{
    m_messageE7Pps = message;
    return VALID;
}

BinrGnssReceiver::ProcessStatus BinrGnssReceiver::processMessage(const binr::Message4Bh& message)
{
    m_message4B = message;
    return VALID;
}

BinrGnssReceiver::ProcessStatus BinrGnssReceiver::processMessage(const binr::Message74h& message)
{
    m_message74 = message;
    return VALID;
}

BinrGnssReceiver::ProcessStatus BinrGnssReceiver::processMessage(const binr::Message60h& message)
{
    m_message60 = message;
    // Satellite counts are taken straight from the message, without checks.
    m_gps_sat_count = message.gps_count;
    m_glonass_sat_count = message.glonass_count;
    return VALID;
}

BinrGnssReceiver::ProcessStatus BinrGnssReceiver::processMessage(const binr::Message52h& message)
{
    m_message52 = message;
    // Builds a new list and replaces the old one whole; a satellite system that is not recognised
    // becomes satellite_undef.
    visible_satellite_list list;
    for (int i = 0; i < message.sat.size(); ++i) {
        const binr::Message52hSat sat = message.satGetItem(i);
        visible_satellite item;
        switch (sat.satellite_system) {
        case binr::Message52hSat::BINR_GPS_ID:
            item.satellite_system = satellite_gps;
            break;
        case binr::Message52hSat::BINR_GLONASS_ID:
            item.satellite_system = satellite_glonass;
            break;
        case binr::Message52hSat::BINR_SBAS_ID:
            item.satellite_system = satellite_sbas;
            break;
        default:
            item.satellite_system = satellite_undef;
            break;
        }
        item.on_board_number = sat.on_board_number;
        item.carrier_frequency_slot_number = sat.carrier_freq_slot_number;
        item.height_mask_degrees = sat.height_mask_degrees;
        item.azimuth_degrees = sat.azimuth_degrees;
        item.signal_noise_ratio = sat.signal_noise_ratio;
        list.append(item);
    }
    m_visible_sattelite_list = list;
    return VALID;
}

BinrGnssReceiver::ProcessStatus BinrGnssReceiver::processMessage(const binr::Message70h& message)
{
    // A repeated, identical version is accepted without logging.
    if (Reflexion::gadgetPropIsEqual(message, m_message70))
        return VALID;
    // The stored record still equals a default one after construction or stopSession, which marks
    // this as the first version.
    const bool first_version = Reflexion::gadgetPropIsEqual(m_message70, binr::Message70h());
    m_message70 = message;
    if (!first_version) {
        qWarning().noquote() << tr(
            "Software version of GNSS receiver has been changed:"
            "The cause may be that another receiver has been connected to the same serial "
            "port. To avoid incorrect behaviour"
            "the session will be reinitialized.");
        // The new version is kept even so; IGNORED still refreshes the 70h response timestamp.
        return IGNORED;
    }
    qInfo() << "Software version of GNSS receiver has been received."
            << "  Id:" << printableText(message.software_id.text())
            << ", serial number:" << message.serial_number
            << ", number of channels:" << message.number_of_channels;
    return VALID;
}

BinrGnssReceiver::ProcessStatus BinrGnssReceiver::processMessage(const binr::Message72h& message)
{
    // message_time is used only in the log line below; the caller sees only the returned status.
    TimePoint message_time =
        TimePoint::fromGpsTime(message.gps_week_number, double(message.msecs_in_week.data), now());
    if (!message_time.isValid())
        return INVALID;

    if (message.gps_utc_scale_deviation_sec == 0) {
        qDebug() << "The response indicates that the receiver has not knew "
                 << "GPS scale deviation from UTC scale. The response will be ignored.";
        return IGNORED;
    }

    const SteadyTimePoint steady_now = steadyNow();
    // clearTimestamps resets the 74h timestamp, so after a reset a 72h is ignored until 74h is
    // answered again.
    if (steady_now - entry(ID_74).last_response_timestamp >= TIME_SCALE_PARAMETERS_LIMIT) {
        qDebug() << "package 74h is out of date. Scale may be not valid (UTC? TAI?)";
        return IGNORED;
    }

    const TimeScaleCode* code = timeScaleOfType(message.time_scale_type);
    // The 74h status bitmask must have the flag that belongs to this scale set.
    if (!code || (m_message74.status & code->valid_flag) == 0) {
        qDebug() << "package time scale non valid";
        return IGNORED;
    }

    if (code->scale != referenceTimeScale()) {
        qDebug() << "package time scale mismatch, scale type:" << message.time_scale_type
                 << " (reference: "
                 << QMetaEnum::fromType<TimeScale>().valueToKey(referenceTimeScale()) << ")";
        return IGNORED;
    }

    // GLONASS and UTC(SU) count Moscow time, so 3 h are taken off to give UTC.
    if (code->moscow_time) {
        message_time -= GLONASS_FROM_UTC;
        qDebug() << "time scale type UTC(SU)/GLONASS";
    }

    // Strictly greater: accepts at most one 72h per half second and ignores the rest.
    if (steady_now - m_time_last_received_x72 > TIME_MESSAGE_SPAM_LIMIT) {
        m_time_last_received_x72 = steady_now;
        qDebug() << "received x72 timestamp reftime:" << message_time.toString()
                 << Reflexion::gadgetPropToJson(message);
        return VALID;
    }
    qDebug() << "between_msg_timeout < spam_limit";
    return IGNORED;
}

BinrGnssReceiver::ProcessStatus BinrGnssReceiver::processMessage(const binr::Message88h& message)
{
    // Stored before the checks, so the last-response getters show even a refused 88h.
    m_message88 = message;
    // Whatever is refused here must not leave the previous second's reference for the next edge.
    const auto refuse = [this](ProcessStatus status) {
        m_reference_time = TimePoint();
        return status;
    };

    // Checks run in this order, and the first one that fails decides: no solution gives IGNORED, a
    // negative or NaN RMS gives INVALID, an RMS over 100 m gives IGNORED, non-finite coordinates
    // give INVALID, and a bad GPS time gives INVALID.
    if (!(message.solution_status & binr::Message88h::SolutionObtainedAtThePrevInterval)) {
        qDebug() << "PVT's solution status indicates that the solution was not obtained at the "
                    "previous interval. The message (88h) will be ignored.";
        return refuse(IGNORED);
    }
    const QString rms_text = QString::number(double(message.rms_m), 'g', 6);
    // Written negated so that NaN counts as invalid too.
    if (!(message.rms_m >= 0)) {
        qDebug().noquote() << QStringLiteral("PVT's root mean square error of plane coordinates "
                                             "( %1 ) is invalid (negative). The message (88h) "
                                             "will be ignored.")
                                  .arg(rms_text);
        return refuse(INVALID);
    }
    if (message.rms_m > RMS_LIMIT_M) {
        qDebug().noquote() << QStringLiteral("PVT's root mean square error of plane coordinates "
                                             "( %1 ) is more than 100 meters. The message (88h) "
                                             "will be ignored.")
                                  .arg(rms_text);
        return refuse(IGNORED);
    }
    if (!std::isfinite(message.latitude_rad) || !std::isfinite(message.longitude_rad)) {
        qDebug() << "PVT's coordinates are not numbers. The message (88h) will be ignored.";
        return refuse(INVALID);
    }

    const TimePoint system_now = now();
    const TimePoint reference = TimePoint::fromGpsTime(
        message.gps_week_number, double(message.msecs_in_week.data), system_now);
    if (!reference.isValid()) {
        qDebug() << "PVT's GPS week and time of week give no valid time. The message (88h) "
                    "will be ignored.";
        return refuse(INVALID);
    }

    // Only a fully accepted 88h updates position, reference time and the 88h timestamp.
    m_time_last_received_x88 = steadyNow();
    m_latitude = radiansToDegrees(message.latitude_rad);
    m_longitude = radiansToDegrees(message.longitude_rad);
    m_reference_time = reference;
    qDebug() << "received x88 timestamp reftime:" << reference.toString()
             << Reflexion::gadgetPropToJson(message);

    if (m_syncrhonization_even_without_pps)
        emit evOffset(std::chrono::nanoseconds(system_now - reference), SourceType::Gps);
    return VALID;
}

// The wanted C2h record: only status is set, and every other field keeps its default.
binr::MessageB2C2h BinrGnssReceiver::genValidMessageB2C2()
{
    binr::MessageB2C2h message;
    message.status = binr::MessageB2C2h::EnabledCheckSumFlag;
    return message;
}

binr::MessageD7hE7hPps BinrGnssReceiver::genValidMessageD7hE7hPps()
{
    binr::MessageD7hE7hPps message;
    message.status =
        binr::MessageD7hE7hPps::EverySecondFlag | binr::MessageD7hE7hPps::DirectFlag | (3 << 4);
    message.internal_scale_within_utc = 1;
    // A pulse length of 1 000 000 ns, that is 1 ms.
    message.pps_length_ns = 1000000;
    return message;
}

// Keeps the counts and zeroes both timestamps of every entry; the entries are QVariants, so each
// is unpacked, changed and stored back.
void BinrGnssReceiver::clearTimestamps()
{
    for (auto it = m_metrics.messages.begin(); it != m_metrics.messages.end(); ++it) {
        BinrMessageMetrics counters = it.value().value<BinrMessageMetrics>();
        counters.last_request_timestamp = SteadyTimePoint();
        counters.last_response_timestamp = SteadyTimePoint();
        it.value() = QVariant::fromValue(counters);
    }
}

// Empty for an id that is not in the table and for 72h, which keeps no record.
QVariantHash BinrGnssReceiver::getLastResponseAsHash(char id) const
{
    const HandledMessage* handled = HandledMessage::ofId(id);
    if (!handled || !handled->record)
        return QVariantHash();
    return Reflexion::metaPropHash(*handled->meta, handled->record(*this));
}

// Same serialisation as the request payloads; empty in the cases where getLastResponseAsHash is
// empty.
QByteArray BinrGnssReceiver::getLastResponseAsPackedData(char id) const
{
    QByteArray data;
    QDataStream stream(&data, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_4_5);
    stream.setByteOrder(QDataStream::LittleEndian);
    const HandledMessage* handled = HandledMessage::ofId(id);
    if (handled && handled->record)
        Reflexion::metaPropTx(*handled->meta, stream, handled->record(*this));
    return data;
}

// Writes counters in the Prometheus text format: first the receiver's own fields, then one
// labelled line per field of each message entry, then the framer's counters as a second family.
QString BinrGnssReceiver::metrics_int() const
{
    const QString header = QStringLiteral("# HELP %1 %1 \n# TYPE %1 counter\n");

    QString text = header.arg(RECEIVER_FAMILY);
    QVariantHash plain = Reflexion::gadgetPropHash(m_metrics);
    // The per-message hash and its count helper are removed here because the loop below writes
    // them with labels.
    plain.remove(QStringLiteral("messages"));
    plain.remove(QStringLiteral("messagesReflexionPrivateCount"));
    text += metricNameLines(RECEIVER_FAMILY, plain);
    for (auto it = m_metrics.messages.cbegin(); it != m_metrics.messages.cend(); ++it) {
        // The hash key is turned back through toInt into a char so that the label uses the same
        // hex form as the logs.
        const QString id = idText(char(it.key().toInt()));
        const QVariantHash values =
            Reflexion::gadgetPropHash(it.value().value<BinrMessageMetrics>());
        for (auto value = values.cbegin(); value != values.cend(); ++value) {
            const QString label =
                QStringLiteral("{message=\"%1\",name=\"%2\"}").arg(id, value.key());
            text += metricLine(RECEIVER_FAMILY, label, value.value());
        }
    }

    text += header.arg(FRAMER_FAMILY);
    text += metricNameLines(FRAMER_FAMILY, Reflexion::gadgetPropHash(m_framer.metrics()));
    return text;
}

void BinrGnssReceiver::timerEvent(QTimerEvent* event)
{
    // Timers other than the request timer belong to the base class.
    if (event->timerId() != m_request_timer_id) {
        AbstractGnssReceiver::timerEvent(event);
        return;
    }
    sendRequests();
}

// Returns a copy; a change to it takes effect only through messagesInsert.
BinrMessageMetrics BinrGnssReceiver::entry(char id) const
{
    return m_metrics.messagesGetItem(BinrReceiverMetrics::messageKey(id));
}

void BinrGnssReceiver::sendRequests()
{
    // Nothing is sent while stopped or while the port is closed, and rateState is skipped in that
    // case as well.
    if (!isRunning() || !m_serial_port || !m_serial_port->isOpen())
        return;
    const SteadyTimePoint now = steadyNow();
    if (m_last_resetReceiver != SteadyTimePoint() &&
        now - m_last_resetReceiver <= QUIET_AFTER_RESET)
        return;

    for (const HandledMessage& message : HANDLED_MESSAGES) {
        const BinrMessageMetrics counters = entry(message.id);
        // True when the last answer is no newer than the last request, which includes both
        // timestamps still being zero.
        const bool waiting = counters.last_response_timestamp <= counters.last_request_timestamp;
        bool due;
        if (message.wanted) {
            const bool wanted_settings =
                Reflexion::metaPropIsEqual(*message.meta, message.record(*this), message.wanted());
            // Example: a setting requested at t and answered at t + 0.2 s is asked again after t +
            // 21.2 s if its read-back matches the wanted record, or after t + 7.2 s if it does
            // not; if the request goes unanswered, it is re-sent after t + 2 s.
            due = waiting ? now - counters.last_request_timestamp > CONFIG_RETRY
                          : now - counters.last_response_timestamp >
                                (wanted_settings ? CONFIG_REFRESH_WANTED : CONFIG_REFRESH_OTHER);
        } else {
            due = waiting ? now - counters.last_request_timestamp > DATA_RETRY
                          : now - counters.last_response_timestamp > DATA_REFRESH;
        }
        if (due)
            sendRequest(message.id, message.request());
    }

    // The state is rated on every request tick, and only while the port is open.
    rateState(now);
}

// A partial write returns false and leaves the timestamp unchanged, so the next 100 ms tick tries
// again; the answer id, not the request id, keys the counters.
bool BinrGnssReceiver::sendRequest(char answer_id, const BinrRawPacket& packet)
{
    const BinrRawFrame frame = packet.toFrame(QDataStream::LittleEndian);
    const qint64 written = m_serial_port->write(frame);
    if (written != frame.size()) {
        qDebug() << "The request for BINR message" << idText(answer_id)
                 << "could not be written whole to the GNSS serial port; it will be sent again.";
        return false;
    }
    const QVariant key = BinrReceiverMetrics::messageKey(answer_id);
    BinrMessageMetrics counters = m_metrics.messagesGetItem(key);
    ++counters.requests;
    counters.last_request_timestamp = steadyNow();
    m_metrics.messagesInsert(key, counters);
    return true;
}

void BinrGnssReceiver::rateState(SteadyTimePoint now)
{
    const BinrFramerMetrics framer = m_framer.metrics();
    const auto stale = [&](char id) {
        return now - entry(id).last_response_timestamp > STALE_RESPONSE_LIMIT;
    };
    bool required_stale = false;
    for (const HandledMessage& message : HANDLED_MESSAGES) {
        // Always rows count in every case; WithAllData rows count only when
        // requestAllDataToStateOk() holds.
        const bool required =
            message.required == Required::Always ||
            (message.required == Required::WithAllData && requestAllDataToStateOk());
        // A single stale required message is enough.
        required_stale = required_stale || (required && stale(message.id));
    }

    int state = StateData::GnssStateOk;
    // The first matching check wins: no bytes, then no frames, then no PPS (skipped when
    // synchronisation may run without PPS), then stale data; otherwise GnssStateOk.
    if (now - framer.last_push_received > NO_DATA_LIMIT)
        state = StateData::GnssStateErrorNoData;
    else if (now - framer.last_frame_send_received > NO_FRAME_LIMIT)
        state = StateData::GnssStateErrorParsing;
    else if (!synchronizationEvenWithoutOnePPS() && now - m_pps_last_received > NO_PPS_LIMIT)
        state = StateData::GnssStateErrorNoOnePPS;
    else if (required_stale)
        state = StateData::GnssStateErrorInvalidData;
    setState(state);
}

} // namespace orb
