/*
 * Writes the sender's GNSS state to a serial port as NMEA sentences once a second. The constructor
 * starts a one-second timer. On each tick, timerEvent acts only when the sender is active, the
 * port is open and its write queue is not behind. It then takes one snapshot of the clock,
 * position, solution status and satellite list, and writes RMC, VTG, ZDA, GGA, GLL and then GSV
 * sentences, each formatted by ParserNmea::messageToString and handed to sendMessage. The setters
 * only store values for the next tick; the satellite list is guarded by a mutex and read through a
 * copy.
 */
#include <orb_gnss/nmea_gnss_sender.h>

#include <orb_gnss/nmea_messages.h>
#include <orb_gnss/nmea_parser.h>

#include <log_excerpt/log_excerpt.h>

#include <QDebug>
#include <QMutexLocker>
#include <QTimerEvent>

#include <cmath>

namespace orb {

namespace {

using nmea::Enums;

struct Letters
{
    Enums::STATUS status;
    Enums::MODE mode;
};

// RMC status and the mode letter of RMC, VTG and GLL for each solution status.
Letters lettersFor(int solution)
{
    // Indexed by the solution status, 0 to 5 as the row notes say. Both no solution and estimated
    // give status V, so only rows 2 to 5 claim valid data.
    static const Letters table[] = {
        {Enums::STATUS::V, Enums::MODE::N}, // no solution
        {Enums::STATUS::V, Enums::MODE::E}, // estimated
        {Enums::STATUS::A, Enums::MODE::A}, // 2D autonomous
        {Enums::STATUS::A, Enums::MODE::D}, // 2D differential
        {Enums::STATUS::A, Enums::MODE::A}, // 3D autonomous
        {Enums::STATUS::A, Enums::MODE::D}, // 3D differential
    };
    // Any status outside the table, say -1 or 6, falls back to the no-solution row, V and N.
    if (solution < 0 || solution >= int(sizeof(table) / sizeof(table[0])))
        return table[0];
    return table[solution];
}

// Whole degrees and minutes of |degrees|. The minutes are rounded to the three decimals that
// are written, carrying into the degrees, so that a field never reads 60.000 minutes.
void splitDegrees(double degrees, int* whole, float* minutes)
{
    // Works on the magnitude; the sign is carried only by the hemisphere letter that
    // positionFields sets. Example: 0.9999999 degrees gives 59.999994 minutes, rounded to 60.000,
    // which carries to 1 degree 0 minutes.
    const double magnitude = std::fabs(degrees);
    double grad = std::trunc(magnitude);
    double min = std::round((magnitude - grad) * 60 * 1000) / 1000;
    if (min >= 60) {
        grad += 1;
        min = 0;
    }
    *whole = static_cast<int>(grad);
    *minutes = static_cast<float>(min);
}

struct Position
{
    nmea::Degree<90> latitude;
    nmea::Status<Enums::DIRECTION_NS> ns;
    nmea::Degree<180> longitude;
    nmea::Status<Enums::DIRECTION_EW> ew;
};

Position positionFields(double latitude, double longitude)
{
    Position p;
    int grad = 0;
    float min = 0;
    splitDegrees(latitude, &grad, &min);
    p.latitude = nmea::Degree<90>(grad, min);
    // Exactly zero is written as S here, and as W for longitude, since only values above zero take
    // N or E.
    p.ns = latitude > 0 ? Enums::DIRECTION_NS::N : Enums::DIRECTION_NS::S;
    splitDegrees(longitude, &grad, &min);
    p.longitude = nmea::Degree<180>(grad, min);
    p.ew = longitude > 0 ? Enums::DIRECTION_EW::E : Enums::DIRECTION_EW::W;
    return p;
}

} // namespace

// The types are registered so satellite lists can travel through queued signal connections. The
// timer runs from construction on, but each tick does nothing until start or setActive(true).
NmeaGnssSender::NmeaGnssSender(const QSharedPointer<QSerialPort>& port, QObject* parent)
    : QObject(parent), m_serial_port(port)
{
    qRegisterMetaType<SatelliteInfo>("orb::SatelliteInfo");
    qRegisterMetaType<QList<SatelliteInfo>>("QList<orb::SatelliteInfo>");
    startTimer(1000);
}

// The copy is taken under the lock, so the caller keeps a list that later setSatellites calls do
// not change.
QList<SatelliteInfo> NmeaGnssSender::satellites() const
{
    QMutexLocker lock(&m_satellites_mutex);
    return m_satellites;
}

void NmeaGnssSender::start()
{
    m_is_active = true;
}

void NmeaGnssSender::stop()
{
    m_is_active = false;
}

void NmeaGnssSender::setActive(bool active)
{
    m_is_active = active;
}

void NmeaGnssSender::setPosition(double _latitude, double _longitude)
{
    // Written this way round, NaN fails too.
    if (!(_latitude >= -90 && _latitude <= 90 && _longitude >= -180 && _longitude <= 180))
        return;
    // Values out of range are dropped and the previous position stays. The solution status is left
    // as it is, so a position set after resetPosition is still sent as no solution until
    // setSolutionStatus changes it.
    m_latitude = _latitude;
    m_longitude = _longitude;
    qDebug() << "Position has been set "
             << "(_latitude: " << _latitude << "; "
             << "_longitude: " << _longitude << ")";
}

void NmeaGnssSender::resetPosition()
{
    // The coordinates are kept and still written; only the status letters, the GGA fix flag and
    // the GLL status now say there is no fix.
    m_solution = SOLUTION_NO;
    qDebug() << "Position has been reset.";
}

void NmeaGnssSender::setSatellites(QList<orb::SatelliteInfo> satellites)
{
    QMutexLocker lock(&m_satellites_mutex);
    m_satellites = std::move(satellites);
}

void NmeaGnssSender::setSolutionStatus(int solution_status)
{
    m_solution = solution_status;
}

bool NmeaGnssSender::portIsBehind() const
{
    // One second of the line at 10 bits per byte (start, 8 data, stop).
    const qint32 baud = m_serial_port->baudRate(QSerialPort::Output);
    // Example: at 9600 baud the limit is 960 bytes, so a tick is skipped while more than that
    // waits to be written. A rate of zero or below never counts as behind.
    return baud > 0 && m_serial_port->bytesToWrite() > baud / 10;
}

void NmeaGnssSender::timerEvent(QTimerEvent* event)
{
    Q_UNUSED(event)
    if (!m_is_active || !m_serial_port || !m_serial_port->isOpen())
        return;
    // A slow line must not collect a backlog that grows every second.
    if (portIsBehind()) {
        // Logged only on the first skipped tick of a run; the flag is cleared once a tick goes
        // through again.
        if (!m_prev_tick_skipped)
            qDebug() << "NMEA output skipped: the serial port"
                     << logExcerpt(m_serial_port->portName()) << "still holds"
                     << m_serial_port->bytesToWrite() << "unsent bytes";
        m_prev_tick_skipped = true;
        return;
    }
    m_prev_tick_skipped = false;

    const QList<SatelliteInfo> satellites = this->satellites();
    int gps = 0;
    int glonass = 0;
    int others = 0;
    for (const SatelliteInfo& satellite : satellites) {
        // Only satellites used in the solution are counted, both for the talker choice and for the
        // GGA count.
        if (!satellite.used_in_calculation)
            continue;
        if (satellite.isGps())
            ++gps;
        else if (satellite.isGlonass())
            ++glonass;
        else
            ++others;
    }
    // GP only when every used satellite is GPS, and GL only when every one is GLONASS. A mix,
    // another system, or no used satellite at all gives GN.
    Enums::TALKER_ID talker = Enums::TALKER_ID::GN;
    if (gps > 0 && glonass == 0 && others == 0)
        talker = Enums::TALKER_ID::GP;
    else if (glonass > 0 && gps == 0 && others == 0)
        talker = Enums::TALKER_ID::GL;

    // One reading of the clock for every sentence of the tick.
    const QDateTime local = dependency.now();
    // Every field takes UTC; the local time is kept only for the ZDA zone offset.
    const QDateTime utc = local.toUTC();
    const nmea::Time time(utc.time());
    const QDate date = utc.date();

    // Read once, so all sentences of the tick agree on it even if setSolutionStatus is called
    // meanwhile.
    const int solution = m_solution;
    const Letters letters = lettersFor(solution);
    const Position position = positionFields(m_latitude, m_longitude);

    // A message that messageToString cannot format is skipped without notice; the text goes out as
    // Latin-1 bytes.
    const auto send = [this](const auto& message) {
        QString text;
        if (ParserNmea::messageToString(message, text))
            sendMessage(text.toLatin1());
    };

    nmea::MessageRMC rmc;
    rmc.talker_id = talker;
    rmc.time_of_position_fix = time;
    rmc.status = letters.status;
    rmc.latitude = position.latitude;
    rmc.directions_ns = position.ns;
    rmc.longitude = position.longitude;
    rmc.directions_ew = position.ew;
    rmc.mode = letters.mode;
    send(rmc);

    // Only the talker and mode are filled; the rest of VTG keeps its defaults.
    nmea::MessageVTG vtg;
    vtg.talker_id = talker;
    vtg.mode = letters.mode;
    send(vtg);

    nmea::MessageZDA zda;
    zda.talker_id = talker;
    zda.time = time;
    zda.day = date.day();
    zda.mounth = date.month();
    zda.year = date.year();
    // Both parts keep the offset's sign. Example: UTC+5:30 is 19800 s, or 330 minutes, giving
    // hours 5 and minutes 30. UTC-3:30 is -210 minutes, giving hours -3 (the division truncates)
    // and minutes -210 + 180 = -30.
    const int zone_minutes = local.offsetFromUtc() / 60;
    zda.local_zone_hours = zone_minutes / 60;
    zda.local_zone_minutes = zone_minutes - 60 * (zone_minutes / 60);
    send(zda);

    nmea::MessageGGA gga;
    gga.talker_id = talker;
    gga.time = time;
    gga.latitude = position.latitude;
    gga.directions_ns = position.ns;
    gga.longitude = position.longitude;
    gga.directions_ew = position.ew;
    // Any status other than SOLUTION_NO counts as a fix here, including the estimated one that RMC
    // writes as V.
    gga.position_fix_flag = solution != SOLUTION_NO ? 1 : 0;
    // Counts used satellites only, while GSV lists every satellite in the list, used or not.
    gga.number_sat_used_calc = gps + glonass + others;
    send(gga);

    nmea::MessageGLL gll;
    gll.talker_id = talker;
    gll.latitude = position.latitude;
    gll.directions_ns = position.ns;
    gll.longitude = position.longitude;
    gll.directions_ew = position.ew;
    gll.time = time;
    gll.status = solution != SOLUTION_NO ? Enums::STATUS::A : Enums::STATUS::V;
    gll.mode_indicator = letters.mode;
    send(gll);

    // The sentence counts are single digits: at most nine sentences, the first 36 satellites,
    // and the total in view says how many are listed so that the group adds up.
    const QList<SatelliteInfo> shown =
        satellites.mid(0, MAX_GSV_MESSAGES * nmea::MessageGSV::sat_limit);
    const int n = shown.size();
    // With no satellites in the list, no GSV sentence is sent at all.
    if (n > 0) {
        // Ceiling division. Example, with four satellites per sentence: 10 satellites give
        // (10-1)/4+1 = 3 sentences, holding indices 0-3, 4-7 and 8-9.
        const int total = (n - 1) / nmea::MessageGSV::sat_limit + 1;
        for (int k = 1; k <= total; ++k) {
            nmea::MessageGSV gsv;
            gsv.talker_id = talker;
            gsv.total_messages = total;
            gsv.message_number = k;
            gsv.total_sat = n;
            const int end = std::min(k * nmea::MessageGSV::sat_limit, n);
            for (int i = (k - 1) * nmea::MessageGSV::sat_limit; i < end; ++i) {
                nmea::MessageGSVSat item;
                item.prn = shown.at(i).prn;
                item.azimuth = shown.at(i).azimut_degrees;
                item.snr = shown.at(i).snr;
                gsv.satsAppend(item);
            }
            send(gsv);
        }
    }
}

void NmeaGnssSender::sendMessage(const QByteArray& message)
{
    const QString text = QString::fromLatin1(message);
    // Success means QSerialPort's write accepted the whole message, not that it has left the line;
    // a partial write counts as a failure.
    if (m_serial_port->write(message) == message.size()) {
        // Setting the flag lets the next failure be logged again.
        m_prev_message_sent_successfully = true;
        qDebug() << "Message has been sent to " << logExcerpt(m_serial_port->portName()) << ": "
                 << text;
        return;
    }
    // Reported once per run of failures.
    if (m_prev_message_sent_successfully)
        qDebug()
            << tr("Server NMEA could not write the whole message ('%1') to the serial port %2.")
                   .arg(text, logExcerpt(m_serial_port->portName()));
    m_prev_message_sent_successfully = false;
}

} // namespace orb
