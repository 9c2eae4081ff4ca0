/*
 * Holds the wire records of the BINR messages, the reset type values and the bit meanings of their
 * status fields, plus the two templates that move records to and from packets. encodeMessage puts
 * the id bytes first and then writes the record's properties; decodeMessage drops the id bytes and
 * reads a fresh record from the rest. Both walk properties through Reflexion with the same stream
 * settings, so a record encoded here decodes back to the same values. The Q_DECLARE_METATYPE lines
 * let the records travel in QVariant and let the property walk handle the nested satellite type.
 */
#pragma once

// The BINR messages the daemon sends and decodes. Each record's properties, in declaration order,
// are the message's data fields in wire order (little endian, stream version 11, so an FP32 takes
// four bytes); the message id is not part of the record.

#include <orb_gnss/binr_fixed_length_string.h>
#include <orb_gnss/binr_fp80.h>
#include <orb_gnss/binr_raw_frame.h>
#include <orb_types/reflexion.h>

#include <QByteArray>
#include <QDataStream>
#include <QObject>

namespace binr {

using INT8U = quint8;
using INT8S = qint8;
using INT16U = quint16;
using INT16S = qint16;
using INT32U = quint32;
using FP32 = float;
using FP64 = double;

// Reset, sent with id 01h.
class Message01h
{
    Q_GADGET
    Q_CLASSINFO("description", "Reset message")
    Q_PROPERTY(quint8 const_byte0 MEMBER const_byte0)
    Q_PROPERTY(quint8 const_byte1 MEMBER const_byte1)
    Q_PROPERTY(quint8 cosnt_byte2 MEMBER cosnt_byte2)
    Q_PROPERTY(quint8 const_byte3 MEMBER const_byte3)
    Q_PROPERTY(quint8 const_byte4 MEMBER const_byte4)
    Q_PROPERTY(quint8 reboot_type MEMBER reboot_type)
public:
    // Values for reboot_type, the last byte of the record.
    enum RebootType { ColdStart = 0, WarmStart = 1 };

    // The five leading bytes are encoded exactly as stored and stay zero unless a caller sets them
    // before encodeMessage.
    INT8U const_byte0 = 0;
    INT8U const_byte1 = 0;
    INT8U cosnt_byte2 = 0;
    INT8U const_byte3 = 0;
    INT8U const_byte4 = 0;
    INT8U reboot_type = 0;
};

// Operation mode: sent with id B2h, answered with id C2h.
class MessageB2C2h
{
    Q_GADGET
    Q_CLASSINFO("description", "B2h/C2h BINR Protocol Operation Mode")
    Q_PROPERTY(quint16 status MEMBER status)
public:
    // Bits of status, tested with a bitwise and; for example, status 6 carries EnabledCheckSumFlag
    // and AltitudeAboveTheElipsoidFlag but not RectangularCoordinatesFlag.
    enum Flags {
        EnabledCheckSumFlag = 2,
        AltitudeAboveTheElipsoidFlag = 4,
        RectangularCoordinatesFlag = 8,
    };

    Q_INVOKABLE MessageB2C2h() {}

    // Two bytes little endian on the wire: a status of 0x0006 is sent as 06 00.
    INT16U status = 0;
};

// 1PPS settings: sent as D7h 05h, answered as E7h 05h.
class MessageD7hE7hPps
{
    Q_GADGET
    Q_CLASSINFO("description", "D705h/E705h PPS Control Operating Parameters")
    Q_PROPERTY(quint8 status MEMBER status)
    Q_PROPERTY(quint8 internal_scale_within_utc MEMBER internal_scale_within_utc)
    Q_PROPERTY(quint32 pps_length_ns MEMBER pps_length_ns)
public:
    // The low four bits are independent flags and the high four bits are a code. For example,
    // status 0x3A gives (0x3A & TimeScaleMask) >> 4 = 3 as the time-scale code, and its low bits
    // 0x0A set EverySecondFlag and DirectFlag.
    enum Flags {
        HardwareTypeFlag = 1,
        EverySecondFlag = 2,
        VerifyFlag = 4,
        DirectFlag = 8,
        TimeScaleMask = 0xF0, // the time-scale code in the high four bits
    };

    Q_INVOKABLE MessageD7hE7hPps() {}

    // One byte carries both the flag bits and the time-scale code, so changing one part must keep
    // the other.
    INT8U status = 0;
    INT8U internal_scale_within_utc = 0;
    // Four bytes on the wire, a length in nanoseconds.
    INT32U pps_length_ns = 0;
};

class Message4Bh
{
    Q_GADGET
    Q_CLASSINFO("description", "GPS, GLONASS and UTC Time Scales Parameters")
    Q_PROPERTY(double a_one MEMBER a_one)
    Q_PROPERTY(double a_zero MEMBER a_zero)
    Q_PROPERTY(quint32 t_ot MEMBER t_ot)
    Q_PROPERTY(quint16 wn_t MEMBER wn_t)
    Q_PROPERTY(qint16 delta_t_ls MEMBER delta_t_ls)
    Q_PROPERTY(quint16 wn_lsf MEMBER wn_lsf)
    Q_PROPERTY(quint16 dn MEMBER dn)
    Q_PROPERTY(qint16 delta_t_lsf MEMBER delta_t_lsf)
    Q_PROPERTY(quint8 gps_scale_is_reliable MEMBER gps_scale_is_reliable)
    Q_PROPERTY(quint16 n_a MEMBER n_a)
    Q_PROPERTY(double tau MEMBER tau)
    Q_PROPERTY(quint8 glonass_scale_is_reliable MEMBER glonass_scale_is_reliable)
public:
    Q_INVOKABLE Message4Bh() {}

    // The data field is 42 bytes: three FP64 (24), one INT32U (4), six 16-bit fields (12) and two
    // INT8U (2). With the id byte the packet is 43 bytes.
    FP64 a_one = 0;
    FP64 a_zero = 0;
    INT32U t_ot = 0;
    INT16U wn_t = 0;
    INT16S delta_t_ls = 0;
    INT16U wn_lsf = 0;
    INT16U dn = 0;
    INT16S delta_t_lsf = 0;
    INT8U gps_scale_is_reliable = 0;
    INT16U n_a = 0;
    FP64 tau = 0;
    INT8U glonass_scale_is_reliable = 0;
};

// One visible satellite of a 52h message.
class Message52hSat
{
    Q_GADGET
    Q_PROPERTY(quint8 satellite_system MEMBER satellite_system)
    Q_PROPERTY(quint8 on_board_number MEMBER on_board_number)
    Q_PROPERTY(qint8 carrier_freq_slot_number MEMBER carrier_freq_slot_number)
    Q_PROPERTY(quint8 height_mask_degrees MEMBER height_mask_degrees)
    Q_PROPERTY(quint16 azimuth_degrees MEMBER azimuth_degrees)
    Q_PROPERTY(quint8 signal_noise_ratio MEMBER signal_noise_ratio)
public:
    enum SatelliteSystem { BINR_GPS_ID = 1, BINR_GLONASS_ID = 2, BINR_SBAS_ID = 4 };

    Q_INVOKABLE Message52hSat() {}

    // Each satellite takes 7 bytes (six one-byte fields and a two-byte azimuth).
    INT8U satellite_system = 0;
    INT8U on_board_number = 0;
    INT8S carrier_freq_slot_number = 0;
    INT8U height_mask_degrees = 0;
    INT16U azimuth_degrees = 0;
    INT8U signal_noise_ratio = 0;
};

} // namespace binr

// Declared between the namespace blocks so the element type is already a known meta-type when
// Message52h names it in its sequence property.
Q_DECLARE_METATYPE(binr::Message52hSat)

namespace binr {

// Visible satellites: the whole data is one satellite record after another.
class Message52h
{
    Q_GADGET
    Q_CLASSINFO("description", "52h's data field (Visible Satellite)")
    REFLEXION_EMB_SEQ(binr::Message52hSat, sat)
public:
    // The record has no fixed size: at 7 bytes per satellite, a data field of 21 bytes holds three
    // satellites.
    Q_INVOKABLE Message52h() {}
};

class Message60h
{
    Q_GADGET
    Q_CLASSINFO("description", "60h Number of Satellites Used and DOP")
    Q_PROPERTY(quint8 gps_count MEMBER gps_count)
    Q_PROPERTY(quint8 glonass_count MEMBER glonass_count)
    Q_PROPERTY(float hdop MEMBER hdop)
    Q_PROPERTY(float vdop MEMBER vdop)
public:
    Q_INVOKABLE Message60h() {}

    // The data field is 10 bytes, 1 + 1 + 4 + 4, and the packet with its id is 11.
    INT8U gps_count = 0;
    INT8U glonass_count = 0;
    FP32 hdop = 0;
    FP32 vdop = 0;
};

class Message70h
{
    Q_GADGET
    Q_CLASSINFO("description", "70h Software Version")
    Q_PROPERTY(quint8 number_of_channels MEMBER number_of_channels)
    Q_PROPERTY(binr::FixedLengthString software_id MEMBER software_id)
    Q_PROPERTY(quint32 serial_number MEMBER serial_number)
    Q_PROPERTY(binr::FixedLengthString first_reserved_field MEMBER first_reserved_field)
    Q_PROPERTY(quint32 second_reserved_field MEMBER second_reserved_field)
    Q_PROPERTY(binr::FixedLengthString third_reserved_field MEMBER third_reserved_field)
    Q_PROPERTY(quint32 fourth_reserved_field MEMBER fourth_reserved_field)
public:
    // The length given to each of the three FixedLengthString fields.
    static constexpr int TEXT_SIZE = 21;

    Q_INVOKABLE Message70h() {}

    INT8U number_of_channels = 0;
    FixedLengthString software_id{TEXT_SIZE};
    INT32U serial_number = 0;
    FixedLengthString first_reserved_field{TEXT_SIZE};
    INT32U second_reserved_field = 0;
    FixedLengthString third_reserved_field{TEXT_SIZE};
    INT32U fourth_reserved_field = 0;
};

class Message72h
{
    Q_GADGET
    Q_CLASSINFO("description", "72h Time and Frequency Parameters")
    Q_PROPERTY(binr::FP80 msecs_in_week MEMBER msecs_in_week)
    Q_PROPERTY(qint16 gps_week_number MEMBER gps_week_number)
    Q_PROPERTY(quint8 time_scale_type MEMBER time_scale_type)
    Q_PROPERTY(double generator_period_deviation MEMBER generator_period_deviation)
    Q_PROPERTY(double time_stamp_deviation_ns MEMBER time_stamp_deviation_ns)
    Q_PROPERTY(quint16 gps_utc_scale_deviation_sec MEMBER gps_utc_scale_deviation_sec)
    Q_PROPERTY(quint8 not_used_1 MEMBER not_used_1)
    Q_PROPERTY(quint16 not_used_2 MEMBER not_used_2)
public:
    // Values of time_scale_type.
    enum TimeScaleType { GLONASS_SCALE = 0, GPS_SCALE = 1, UTC_SU = 2, UTC = 3 };

    Q_INVOKABLE Message72h() {}

    FP80 msecs_in_week; // milliseconds into the GNSS week
    INT16S gps_week_number = 0;
    INT8U time_scale_type = 0;
    FP64 generator_period_deviation = 0;
    FP64 time_stamp_deviation_ns = 0;
    INT16U gps_utc_scale_deviation_sec = 0; // seconds between the GPS and UTC scales
    INT8U not_used_1 = 0;
    INT16U not_used_2 = 0;
};

class Message74h
{
    Q_GADGET
    Q_CLASSINFO("description", "74h Time scale parameters")
    Q_PROPERTY(binr::FP80 gps_shift_from_internal MEMBER gps_shift_from_internal)
    Q_PROPERTY(binr::FP80 glonass_shift_from_internal MEMBER glonass_shift_from_internal)
    Q_PROPERTY(binr::FP80 gps_shift_from_UTC MEMBER gps_shift_from_UTC)
    Q_PROPERTY(binr::FP80 glonass_shift_from_utc_su MEMBER glonass_shift_from_utc_su)
    Q_PROPERTY(binr::FP80 gps_shift_from_glonass MEMBER gps_shift_from_glonass)
    Q_PROPERTY(quint8 status MEMBER status)
public:
    // Bits of status, each marking one shift as valid; status 5 means GPS_VALID and UTC_VALID are
    // set, while the GLONASS shifts are not.
    enum Flags { GPS_VALID = 1, GLONASS_VALID = 2, UTC_VALID = 4, UTC_SU_VALID = 8 };

    Q_INVOKABLE Message74h() {}

    FP80 gps_shift_from_internal;
    FP80 glonass_shift_from_internal;
    FP80 gps_shift_from_UTC;
    FP80 glonass_shift_from_utc_su;
    FP80 gps_shift_from_glonass;
    INT8U status = 0;
};

// Position, velocity and time.
class Message88h
{
    Q_GADGET
    Q_CLASSINFO("description", "88h PVT vector")
    Q_PROPERTY(double latitude_rad MEMBER latitude_rad)
    Q_PROPERTY(double longitude_rad MEMBER longitude_rad)
    Q_PROPERTY(double height_m MEMBER height_m)
    Q_PROPERTY(float rms_m MEMBER rms_m)
    Q_PROPERTY(binr::FP80 msecs_in_week MEMBER msecs_in_week)
    Q_PROPERTY(qint16 gps_week_number MEMBER gps_week_number)
    Q_PROPERTY(double speed_latitude MEMBER speed_latitude)
    Q_PROPERTY(double speed_longitude MEMBER speed_longitude)
    Q_PROPERTY(double speed_altitude MEMBER speed_altitude)
    Q_PROPERTY(float generator_period_deviation MEMBER generator_period_deviation)
    Q_PROPERTY(quint8 solution_status MEMBER solution_status)
public:
    // Bits of solution_status; a value of 24 means DifferentialCorrectionsUsed and
    // ConfirmationOfDataByRaimCheck are both set.
    enum SolutionStatus {
        SolutionObtainedAtThePrevInterval = 1,
        Plane2DNavigationModeObtained = 2,
        DifferentialCorrectionsUsed = 8,
        ConfirmationOfDataByRaimCheck = 16,
        ModeOfOperationWithDifferenctionCorrections = 32,
    };

    Q_INVOKABLE Message88h() {}

    FP64 latitude_rad = 0;
    FP64 longitude_rad = 0;
    FP64 height_m = 0;
    FP32 rms_m = 0;
    FP80 msecs_in_week; // milliseconds into the GNSS week
    INT16S gps_week_number = 0;
    FP64 speed_latitude = 0;
    FP64 speed_longitude = 0;
    FP64 speed_altitude = 0;
    FP32 generator_period_deviation = 0;
    INT8U solution_status = 0;
};

// Reads a record from a received packet, skipping its id bytes (one, or two for E7h 05h). True
// only when the data is exactly one whole record and every field holds a usable value; otherwise
// `message` is left as it was.
template <typename Message>
bool decodeMessage(const QByteArray& packet, int idSize, Message& message)
{
    // A negative id size, or a packet shorter than its id, cannot hold a record. For example,
    // idSize 2 on a one-byte packet returns false here before any read.
    if (idSize < 0 || packet.size() < idSize)
        return false;
    const QByteArray data = packet.mid(idSize);
    QDataStream stream(data);
    // These settings match encodeMessage. A record is read back with the same field widths it was
    // written with.
    stream.setVersion(QDataStream::Qt_4_5);
    stream.setByteOrder(QDataStream::LittleEndian);
    Message decoded;
    // Both ends of the data are checked. For Message60h, 9 data bytes leave the stream in a failed
    // status, and 11 data bytes leave one byte unread, so atEnd fails. Only exactly 10 bytes are
    // accepted.
    if (!Reflexion::gadgetPropRx(stream, decoded) || !stream.atEnd() ||
        stream.status() != QDataStream::Ok)
        return false;
    message = decoded;
    return true;
}

// The packet of a request: the id bytes, then the record.
template <typename Message>
orb::BinrRawPacket encodeMessage(const QByteArray& id, const Message& message)
{
    // The id bytes start the packet: one byte, or two such as D7h 05h.
    QByteArray packet = id;
    // Append makes the stream write after the id bytes instead of over them.
    QDataStream stream(&packet, QIODevice::WriteOnly | QIODevice::Append);
    stream.setVersion(QDataStream::Qt_4_5);
    stream.setByteOrder(QDataStream::LittleEndian);
    Reflexion::gadgetPropTx(stream, message);
    return orb::BinrRawPacket(packet);
}

} // namespace binr

// These let every record be held in a QVariant and reached through the meta-type system.
Q_DECLARE_METATYPE(binr::Message01h)
Q_DECLARE_METATYPE(binr::MessageB2C2h)
Q_DECLARE_METATYPE(binr::MessageD7hE7hPps)
Q_DECLARE_METATYPE(binr::Message4Bh)
Q_DECLARE_METATYPE(binr::Message52h)
Q_DECLARE_METATYPE(binr::Message60h)
Q_DECLARE_METATYPE(binr::Message70h)
Q_DECLARE_METATYPE(binr::Message72h)
Q_DECLARE_METATYPE(binr::Message74h)
Q_DECLARE_METATYPE(binr::Message88h)
