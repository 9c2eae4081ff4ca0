/*
 * Describes NMEA 0183 sentences as records whose typed fields each know their own text form and
 * unset state. Each record pairs nmeaId, the three-letter sentence type, with a talker_id property
 * and the sentence's fields. The unit-letter fields are preset so those fields always carry their
 * fixed letter. GSV and GSA embed sequences of per-satellite records, whose meta-types are
 * declared between the namespace blocks before the sentences that use them. DTM alone keeps most
 * fields as plain byte arrays rather than typed NMEA values.
 */
#pragma once

#include <orb_gnss/nmea_field_types.h>
#include <orb_types/reflexion.h>

#include <QByteArray>

// NMEA 0183 sentence records. Each property is one field of the sentence, in sentence order; the
// composer (orb::ParserNmea::messageToString) walks them and writes each through its text form.
namespace nmea {

class MessageGGA
{
    Q_GADGET
    Q_CLASSINFO("description", "Global Positioning System Fix Data")
    Q_PROPERTY(nmea::Status<nmea::Enums::TALKER_ID> talker_id MEMBER talker_id)
    Q_PROPERTY(nmea::Time time MEMBER time)
    Q_PROPERTY(nmea::Degree<90> latitude MEMBER latitude)
    Q_PROPERTY(nmea::Status<nmea::Enums::DIRECTION_NS> directions_ns MEMBER directions_ns)
    Q_PROPERTY(nmea::Degree<180> longitude MEMBER longitude)
    Q_PROPERTY(nmea::Status<nmea::Enums::DIRECTION_EW> directions_ew MEMBER directions_ew)
    Q_PROPERTY(nmea::Int<0> position_fix_flag MEMBER position_fix_flag)
    Q_PROPERTY(nmea::Int<2> number_sat_used_calc MEMBER number_sat_used_calc)
    Q_PROPERTY(nmea::FP hdop MEMBER hdop)
    Q_PROPERTY(nmea::FP altitude MEMBER altitude)
    Q_PROPERTY(nmea::Char _metres MEMBER _metres)
    Q_PROPERTY(nmea::FP geoidal_separation MEMBER geoidal_separation)
    Q_PROPERTY(nmea::Char _metres2 MEMBER _metres2)
    Q_PROPERTY(nmea::FP age_of_diff_GNSS_data MEMBER age_of_diff_GNSS_data)
    Q_PROPERTY(nmea::Int<4> diff_ref_station_id MEMBER diff_ref_station_id)
public:
    // The sentence type, kept apart from the talker so the same record serves each talker id.
    static QByteArray nmeaId() { return QByteArrayLiteral("GGA"); }

    Status<Enums::TALKER_ID> talker_id;
    Time time;
    Degree<90> latitude;
    Status<Enums::DIRECTION_NS> directions_ns;
    Degree<180> longitude;
    Status<Enums::DIRECTION_EW> directions_ew;
    // Int<0> applies no zero fill, so a fix flag of 1 is written as "1".
    Int<0> position_fix_flag;
    // At least two digits: 7 satellites are written "07".
    Int<2> number_sat_used_calc;
    FP hdop;
    FP altitude;
    // Preset unit letters following altitude and geoidal separation. Default construction alone
    // already yields a sentence with those unit fields filled.
    Char _metres{QLatin1Char('M')};
    FP geoidal_separation;
    Char _metres2{QLatin1Char('M')};
    FP age_of_diff_GNSS_data;
    // At least four digits: station 12 is written "0012".
    Int<4> diff_ref_station_id;
};

// Same position fields as GGA but in a different order, with time after longitude. Property order
// is sentence order, so the members must not be reordered.
class MessageGLL
{
    Q_GADGET
    Q_CLASSINFO("description", "Geographic position")
    Q_PROPERTY(nmea::Status<nmea::Enums::TALKER_ID> talker_id MEMBER talker_id)
    Q_PROPERTY(nmea::Degree<90> latitude MEMBER latitude)
    Q_PROPERTY(nmea::Status<nmea::Enums::DIRECTION_NS> directions_ns MEMBER directions_ns)
    Q_PROPERTY(nmea::Degree<180> longitude MEMBER longitude)
    Q_PROPERTY(nmea::Status<nmea::Enums::DIRECTION_EW> directions_ew MEMBER directions_ew)
    Q_PROPERTY(nmea::Time time MEMBER time)
    Q_PROPERTY(nmea::Status<nmea::Enums::STATUS> status MEMBER status)
    Q_PROPERTY(nmea::Status<nmea::Enums::MODE> mode_indicator MEMBER mode_indicator)
public:
    static QByteArray nmeaId() { return QByteArrayLiteral("GLL"); }

    Status<Enums::TALKER_ID> talker_id;
    Degree<90> latitude;
    Status<Enums::DIRECTION_NS> directions_ns;
    Degree<180> longitude;
    Status<Enums::DIRECTION_EW> directions_ew;
    Time time;
    // Enums::STATUS letters V or A; when left unset it is written as an empty field.
    Status<Enums::STATUS> status;
    Status<Enums::MODE> mode_indicator;
};

class MessageRMC
{
    Q_GADGET
    Q_CLASSINFO("description", "Recommended Minimum Specific GNSS Data")
    Q_PROPERTY(nmea::Status<nmea::Enums::TALKER_ID> talker_id MEMBER talker_id)
    Q_PROPERTY(nmea::Time time_of_position_fix MEMBER time_of_position_fix)
    Q_PROPERTY(nmea::Status<nmea::Enums::STATUS> status MEMBER status)
    Q_PROPERTY(nmea::Degree<90> latitude MEMBER latitude)
    Q_PROPERTY(nmea::Status<nmea::Enums::DIRECTION_NS> directions_ns MEMBER directions_ns)
    Q_PROPERTY(nmea::Degree<180> longitude MEMBER longitude)
    Q_PROPERTY(nmea::Status<nmea::Enums::DIRECTION_EW> directions_ew MEMBER directions_ew)
    Q_PROPERTY(nmea::FP speed MEMBER speed)
    Q_PROPERTY(nmea::FP course MEMBER course)
    Q_PROPERTY(nmea::Date date MEMBER date)
    Q_PROPERTY(nmea::FP magnetic_variation MEMBER magnetic_variation)
    Q_PROPERTY(nmea::Status<nmea::Enums::MODE> mode MEMBER mode)
public:
    static QByteArray nmeaId() { return QByteArrayLiteral("RMC"); }

    Status<Enums::TALKER_ID> talker_id;
    Time time_of_position_fix;
    Status<Enums::STATUS> status;
    Degree<90> latitude;
    Status<Enums::DIRECTION_NS> directions_ns;
    Degree<180> longitude;
    Status<Enums::DIRECTION_EW> directions_ew;
    FP speed;
    FP course;
    // Written as ddMMyy, with only two digits for the year.
    Date date;
    FP magnetic_variation;
    Status<Enums::MODE> mode;
};

class MessageVTG
{
    Q_GADGET
    Q_CLASSINFO("description", "Course over Ground and Ground Speed")
    Q_PROPERTY(nmea::Status<nmea::Enums::TALKER_ID> talker_id MEMBER talker_id)
    Q_PROPERTY(nmea::FP course_over_ground_t MEMBER course_over_ground_t)
    Q_PROPERTY(nmea::Char _degrees_True MEMBER _degrees_True)
    Q_PROPERTY(nmea::FP course_over_ground_m MEMBER course_over_ground_m)
    Q_PROPERTY(nmea::Char _degrees_Magnetic MEMBER _degrees_Magnetic)
    Q_PROPERTY(nmea::FP speed_over_ground_knots MEMBER speed_over_ground_knots)
    Q_PROPERTY(nmea::Char _speed_knots MEMBER _speed_knots)
    Q_PROPERTY(nmea::FP speed_over_ground_km_h MEMBER speed_over_ground_km_h)
    Q_PROPERTY(nmea::Char _speed_km_h MEMBER _speed_km_h)
    Q_PROPERTY(nmea::Status<nmea::Enums::MODE> mode MEMBER mode)
public:
    static QByteArray nmeaId() { return QByteArrayLiteral("VTG"); }

    Status<Enums::TALKER_ID> talker_id;
    FP course_over_ground_t;
    // Each course or speed value is followed by its preset unit letter: T, M, N and K.
    Char _degrees_True{QLatin1Char('T')};
    FP course_over_ground_m;
    Char _degrees_Magnetic{QLatin1Char('M')};
    FP speed_over_ground_knots;
    Char _speed_knots{QLatin1Char('N')};
    FP speed_over_ground_km_h;
    Char _speed_km_h{QLatin1Char('K')};
    Status<Enums::MODE> mode;
};

class MessageZDA
{
    Q_GADGET
    Q_CLASSINFO("description", "Time and Date")
    Q_PROPERTY(nmea::Status<nmea::Enums::TALKER_ID> talker_id MEMBER talker_id)
    Q_PROPERTY(nmea::Time time MEMBER time)
    Q_PROPERTY(nmea::Int<2> day MEMBER day)
    Q_PROPERTY(nmea::Int<2> mounth MEMBER mounth)
    Q_PROPERTY(nmea::Int<4> year MEMBER year)
    Q_PROPERTY(nmea::Int<2> local_zone_hours MEMBER local_zone_hours)
    Q_PROPERTY(nmea::Int<2> local_zone_minutes MEMBER local_zone_minutes)
public:
    static QByteArray nmeaId() { return QByteArrayLiteral("ZDA"); }

    Status<Enums::TALKER_ID> talker_id;
    Time time;
    Int<2> day;
    Int<2> mounth;
    // At least four digits, so the full year is written.
    Int<4> year;
    // Signed Int<2>; zone hours and minutes are zero-filled to two digits like day and month.
    Int<2> local_zone_hours;
    Int<2> local_zone_minutes;
};

// One satellite of a GSV sentence.
class MessageGSVSat
{
    Q_GADGET
    Q_CLASSINFO("description", "gsv sat")
    Q_PROPERTY(nmea::Int<2> prn MEMBER prn)
    Q_PROPERTY(nmea::Int<2> elevation MEMBER elevation)
    Q_PROPERTY(nmea::Int<3> azimuth MEMBER azimuth)
    Q_PROPERTY(nmea::Int<2> snr MEMBER snr)
public:
    // Every field starts unset, so a satellite without values produces four empty fields.
    Q_INVOKABLE MessageGSVSat() = default;

    Int<2> prn;
    Int<2> elevation;
    // At least three digits: an azimuth of 45 is written "045".
    Int<3> azimuth;
    Int<2> snr;
};

// One used-satellite slot of a GSA sentence.
class MessageGSASat
{
    Q_GADGET
    Q_CLASSINFO("description", "gsa sat")
    Q_PROPERTY(nmea::Int<0> id_sat MEMBER id_sat)
public:
    Q_INVOKABLE MessageGSASat() = default;

    // Int<0>, so a satellite id is written with no zero fill.
    Int<0> id_sat;
};

} // namespace nmea

// Declared before MessageGSV and MessageGSA so their sequence properties can name these element
// types.
Q_DECLARE_METATYPE(nmea::MessageGSVSat)
Q_DECLARE_METATYPE(nmea::MessageGSASat)

namespace nmea {

class MessageGSV
{
    Q_GADGET
    Q_CLASSINFO("description", "visible sat")
    Q_PROPERTY(nmea::Status<nmea::Enums::TALKER_ID> talker_id MEMBER talker_id)
    Q_PROPERTY(nmea::Int<1> total_messages MEMBER total_messages)
    Q_PROPERTY(nmea::Int<1> message_number MEMBER message_number)
    Q_PROPERTY(nmea::Int<2> total_sat MEMBER total_sat)
    REFLEXION_EMB_SEQ(nmea::MessageGSVSat, sats)
public:
    // With NmeaGnssSender::MAX_GSV_MESSAGES at 9 sentences per tick, this limit bounds one tick to
    // 9 × 4 = 36 satellites. At four per sentence, 10 satellites fill three sentences.
    static constexpr int sat_limit = 4; // satellites per sentence

    // A sentence with `count` empty satellite items.
    explicit MessageGSV(int count = 0);

    static QByteArray nmeaId() { return QByteArrayLiteral("GSV"); }

    Status<Enums::TALKER_ID> talker_id;
    // Int<1> holds one digit, which is why the sentence count cannot pass 9.
    Int<1> total_messages;
    Int<1> message_number;
    // At least two digits; the count of all satellites, not just those in this sentence.
    Int<2> total_sat;
};

class MessageGSA
{
    Q_GADGET
    Q_CLASSINFO("description", "DOT and active sats")
    Q_PROPERTY(nmea::Status<nmea::Enums::TALKER_ID> talker_id MEMBER talker_id)
    Q_PROPERTY(nmea::Status<nmea::Enums::MODE_3D> mode_control_2D_3D MEMBER mode_control_2D_3D)
    Q_PROPERTY(nmea::Int<0> mode_work MEMBER mode_work)
    REFLEXION_EMB_SEQ(nmea::MessageGSASat, id_sats)
    Q_PROPERTY(nmea::FP PDOP MEMBER PDOP)
    Q_PROPERTY(nmea::FP HDOP MEMBER HDOP)
    Q_PROPERTY(nmea::FP VDOP MEMBER VDOP)
public:
    // The id_sats sequence sits between mode_work and PDOP in property order, so the slots are
    // written there in the sentence. The constructor creates all of them, so unused slots still
    // appear as empty fields.
    static constexpr int COUNT_ID_SAT = 12; // used-satellite slots per sentence

    // All COUNT_ID_SAT slots present and empty.
    MessageGSA();

    static QByteArray nmeaId() { return QByteArrayLiteral("GSA"); }

    Status<Enums::TALKER_ID> talker_id;
    Status<Enums::MODE_3D> mode_control_2D_3D;
    Int<0> mode_work;
    // FP writes two decimals, so a PDOP of 1.2 is written "1.20". An unset NaN is written as an
    // empty field.
    FP PDOP;
    FP HDOP;
    FP VDOP;
};

class MessageDTM
{
    // Offsets and datum codes are plain byte arrays with no typed unset value or range. Only the
    // talker and the two direction letters use the NMEA field types.
    Q_GADGET
    Q_CLASSINFO("description", "Datum Reference")
    Q_PROPERTY(nmea::Status<nmea::Enums::TALKER_ID> talker_id MEMBER talker_id)
    Q_PROPERTY(QByteArray local_datum_code MEMBER local_datum_code)
    Q_PROPERTY(QByteArray local_datum_subdivision_code MEMBER local_datum_subdivision_code)
    Q_PROPERTY(QByteArray latitude_offset_min MEMBER latitude_offset_min)
    Q_PROPERTY(nmea::Status<nmea::Enums::DIRECTION_NS> direction_ns MEMBER direction_ns)
    Q_PROPERTY(QByteArray longitude_offset_min MEMBER longitude_offset_min)
    Q_PROPERTY(nmea::Status<nmea::Enums::DIRECTION_EW> direction_ew MEMBER direction_ew)
    Q_PROPERTY(QByteArray altitude_offset MEMBER altitude_offset)
    Q_PROPERTY(QByteArray datum_code MEMBER datum_code)
public:
    static QByteArray nmeaId() { return QByteArrayLiteral("DTM"); }

    Status<Enums::TALKER_ID> talker_id;
    QByteArray local_datum_code;
    QByteArray local_datum_subdivision_code;
    QByteArray latitude_offset_min;
    Status<Enums::DIRECTION_NS> direction_ns;
    QByteArray longitude_offset_min;
    Status<Enums::DIRECTION_EW> direction_ew;
    QByteArray altitude_offset;
    QByteArray datum_code;
};

} // namespace nmea
