/*
 * Pins the byte layout of the BINR record types by coding sample records and decoding fixed images
 * back. It then checks how decodeMessage treats an offset past the id, a wrong length, a
 * non-numeric time, variable-length satellite lists and two-byte ids. It also reads a truncated
 * version record through the property reader directly, checks that default records code as zeros,
 * and checks the JSON text of a position record. Values lie little-endian with no padding between
 * fields.
 */
#include <orb_gnss/binr_records.h>

#include <gtest/gtest.h>

namespace {

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// The record coded as the receiver codes it (no id), and the same bytes decoded back into an
// equal record: together they pin every field's width and place.
template <typename Message>
void expectImage(const char* name, const Message& message, const char* bytes)
{
    SCOPED_TRACE(name);
    const QByteArray image = hex(bytes);
    // The size must match the image length, so a wrong field width fails here first; an empty
    // prefix makes encodeMessage return the record bytes alone, and offset 0 decodes from the
    // first byte.
    EXPECT_EQ(Reflexion::gadgetPropTotalSize(message), image.size());
    EXPECT_EQ(binr::encodeMessage(QByteArray(), message).toHex(' '), image.toHex(' '));
    Message decoded;
    ASSERT_TRUE(binr::decodeMessage(image, 0, decoded));
    EXPECT_TRUE(Reflexion::gadgetPropIsEqual(decoded, message));
}

TEST(BinrRecords, FieldsLieInWireOrderWithTheirWidths)
{
    binr::Message01h reset;
    reset.const_byte0 = 1;
    reset.const_byte1 = 2;
    reset.cosnt_byte2 = 3;
    reset.const_byte3 = 4;
    reset.const_byte4 = 5;
    reset.reboot_type = binr::Message01h::WarmStart;
    expectImage("01h", reset, "01 02 03 04 05 01");

    binr::MessageB2C2h mode;
    // status is a 16-bit field: 0x0100 supplies the high byte 01, so the flag codes as the low
    // byte 02.
    mode.status = binr::MessageB2C2h::EnabledCheckSumFlag | 0x0100;
    expectImage("B2h/C2h", mode, "02 01");

    binr::MessageD7hE7hPps pps;
    pps.status = 0x3A;
    pps.internal_scale_within_utc = 1;
    pps.pps_length_ns = 1000000;
    // 1000000 is 000F4240h, written low byte first as 40 42 0F 00.
    expectImage("D7h/E7h 05h", pps, "3A 01 40 42 0F 00");

    binr::Message4Bh scales;
    scales.a_one = 1.0;
    scales.a_zero = 2.0;
    scales.t_ot = 0x01020304;
    scales.wn_t = 0x0506;
    scales.delta_t_ls = -2;
    scales.wn_lsf = 0x0708;
    scales.dn = 0x090A;
    scales.delta_t_lsf = 0x0B0C;
    scales.gps_scale_is_reliable = 1;
    scales.n_a = 0x0D0E;
    scales.tau = -1.0;
    scales.glonass_scale_is_reliable = 2;
    // 42 bytes: two doubles (1.0 is 3FF0000000000000h), then 4- and 2-byte integers with
    // delta_t_ls = -2 as FE FF, and one-byte reliability flags.
    expectImage("4Bh", scales,
                "00 00 00 00 00 00 F0 3F  00 00 00 00 00 00 00 40  04 03 02 01  06 05  FE FF"
                "08 07  0A 09  0C 0B  01  0E 0D  00 00 00 00 00 00 F0 BF  02");

    binr::Message60h dop;
    dop.gps_count = 7;
    dop.glonass_count = 9;
    dop.hdop = 1.5f;
    dop.vdop = 2.0f;
    expectImage("60h", dop, "07 09 00 00 C0 3F 00 00 00 40");

    binr::Message70h version;
    version.number_of_channels = 32;
    version.software_id = "AB";
    version.serial_number = 0x11223344;
    version.first_reserved_field = "C";
    version.second_reserved_field = 5;
    version.third_reserved_field = "D";
    version.fourth_reserved_field = 6;
    // 76 bytes: each text field is a fixed 21 bytes, zero-padded after its letters, and each
    // number after one takes 4 bytes.
    expectImage("70h", version,
                "20  41 42 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  44 33 22 11"
                "43 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  05 00 00 00"
                "44 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00  06 00 00 00");

    binr::Message72h time;
    time.msecs_in_week = 1.0L;
    time.gps_week_number = 0x0837;
    time.time_scale_type = binr::Message72h::UTC;
    time.generator_period_deviation = 0.5;
    time.time_stamp_deviation_ns = 4.0;
    time.gps_utc_scale_deviation_sec = 18;
    time.not_used_1 = 0xAA;
    time.not_used_2 = 0xBBCC;
    // Long doubles take 10 bytes in the 80-bit extended format: 1.0L has mantissa
    // 8000000000000000h and exponent 3FFFh, giving 00 .. 80 FF 3F.
    expectImage("72h", time,
                "00 00 00 00 00 00 00 80 FF 3F  37 08  03  00 00 00 00 00 00 E0 3F"
                "00 00 00 00 00 00 10 40  12 00  AA  CC BB");

    binr::Message74h scaleShifts;
    scaleShifts.gps_shift_from_internal = 1.0L;
    scaleShifts.glonass_shift_from_internal = -2.0L;
    scaleShifts.gps_shift_from_UTC = 0.0L;
    scaleShifts.glonass_shift_from_utc_su = 1.0L;
    scaleShifts.gps_shift_from_glonass = -2.0L;
    scaleShifts.status = binr::Message74h::UTC_VALID | binr::Message74h::GPS_VALID;
    // Five 10-byte long doubles and a one-byte status make 51 bytes; in -2.0L the sign and
    // exponent bytes read C000h.
    expectImage("74h", scaleShifts,
                "00 00 00 00 00 00 00 80 FF 3F  00 00 00 00 00 00 00 80 00 C0"
                "00 00 00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 80 FF 3F"
                "00 00 00 00 00 00 00 80 00 C0  05");
}

// One position record with every field non-zero, shared by the layout, decode, non-number and JSON
// tests.
binr::Message88h samplePvt()
{
    binr::Message88h pvt;
    pvt.latitude_rad = 1.0;
    pvt.longitude_rad = 2.0;
    pvt.height_m = -1.0;
    pvt.rms_m = 0.5f;
    pvt.msecs_in_week = 345600000.5L;
    pvt.gps_week_number = 2103;
    pvt.speed_latitude = 0.25;
    pvt.speed_longitude = 0.5;
    pvt.speed_altitude = 4.0;
    pvt.generator_period_deviation = 2.0f;
    pvt.solution_status = binr::Message88h::SolutionObtainedAtThePrevInterval |
                          binr::Message88h::Plane2DNavigationModeObtained;
    return pvt;
}

// 69 bytes without gaps: rms_m follows height_m directly.
const char* const PVT_IMAGE = "00 00 00 00 00 00 F0 3F  00 00 00 00 00 00 00 40"
                              "00 00 00 00 00 00 F0 BF  00 00 00 3F"
                              "00 00 00 00 04 80 CB A4 1B 40  37 08"
                              "00 00 00 00 00 00 D0 3F  00 00 00 00 00 00 E0 3F"
                              "00 00 00 00 00 00 10 40  00 00 00 40  03";

// The image sums to 69 bytes: three doubles, a float, a 10-byte time, a 2-byte week, three
// doubles, a float and a one-byte status.
TEST(BinrRecords, PvtVectorIs69BytesInWireOrder)
{
    expectImage("88h", samplePvt(), PVT_IMAGE);
}

TEST(BinrRecords, DecodesOnlyAWholeRecordWithNothingLeftOver)
{
    // The id byte 88h stands in front, so each case decodes from offset 1; only exactly 69 bytes
    // after it are accepted.
    const QByteArray packet = hex("88") + hex(PVT_IMAGE);
    const struct
    {
        const char* name;
        QByteArray packet;
        bool accepted;
    } cases[] = {
        {"69 bytes", packet, true},
        {"68 bytes", packet.left(packet.size() - 1), false},
        {"70 bytes", packet + hex("00"), false},
        {"id only", hex("88"), false},
        {"nothing", QByteArray(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        binr::Message88h decoded;
        // 77 marks the record before decoding, so a refusal that still wrote fields would show.
        decoded.gps_week_number = 77;
        EXPECT_EQ(binr::decodeMessage(c.packet, 1, decoded), c.accepted);
        if (c.accepted)
            EXPECT_TRUE(Reflexion::gadgetPropIsEqual(decoded, samplePvt()));
        else
            EXPECT_EQ(decoded.gps_week_number, 77); // a refused message changes nothing
    }
}

TEST(BinrRecords, RefusesAPvtWhoseTimeIsNoNumber)
{
    // A corrupt time must not read as the start of the week.
    for (const char* time : {"00 00 00 00 00 00 00 C0 FF 7F", "00 00 00 00 00 00 00 80 FF 7F"}) {
        SCOPED_TRACE(time);
        QByteArray packet = hex("88") + hex(PVT_IMAGE);
        // Offset 1 + 28 is where msecs_in_week begins: past the id, three 8-byte doubles and the
        // 4-byte rms_m; its 10 bytes are overwritten.
        packet.replace(1 + 28, 10, hex(time));
        binr::Message88h decoded;
        // Whatever is written to stderr during the refused decode is captured and dropped.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(binr::decodeMessage(packet, 1, decoded));
        testing::internal::GetCapturedStderr();
    }
}

TEST(BinrRecords, VisibleSatellitesFillTheWholeData)
{
    // Each satellite takes 7 bytes; in sat1, FEh is slot -2, 2Dh height 45, 34 01 azimuth 308 and
    // 28h signal-noise 40.
    const QByteArray sat1 = hex("01 05 FE 2D 34 01 28");
    const QByteArray sat2 = hex("02 11 F9 0A 00 00 00");
    const struct
    {
        const char* name;
        QByteArray data;
        bool accepted;
        int count;
    } cases[] = {
        {"no satellites", QByteArray(), true, 0},
        {"two satellites", sat1 + sat2, true, 2},
        {"ten bytes", sat1 + sat2.left(3), false, 0},
    };
    // Ten bytes hold one satellite and three leftover bytes, so the whole message is refused and
    // no satellite is kept.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        binr::Message52h decoded;
        EXPECT_EQ(binr::decodeMessage(hex("52") + c.data, 1, decoded), c.accepted);
        EXPECT_EQ(decoded.sat.size(), c.count);
    }

    binr::Message52h decoded;
    ASSERT_TRUE(binr::decodeMessage(hex("52") + sat1 + sat2, 1, decoded));
    const binr::Message52hSat first = decoded.satGetItem(0);
    EXPECT_EQ(first.satellite_system, binr::Message52hSat::BINR_GPS_ID);
    EXPECT_EQ(first.on_board_number, 5);
    EXPECT_EQ(first.carrier_freq_slot_number, -2);
    EXPECT_EQ(first.height_mask_degrees, 45);
    EXPECT_EQ(first.azimuth_degrees, 308);
    EXPECT_EQ(first.signal_noise_ratio, 40);
    EXPECT_EQ(decoded.satGetItem(1).satellite_system, binr::Message52hSat::BINR_GLONASS_ID);
    EXPECT_EQ(decoded.satGetItem(1).carrier_freq_slot_number, -7);
    EXPECT_EQ(binr::encodeMessage(QByteArray(), decoded), sat1 + sat2);
}

TEST(BinrRecords, ReadsTheTwoByteIdOfPpsSettings)
{
    binr::MessageD7hE7hPps pps;
    // D7h/E7h records carry a two-byte id, so data starts at offset 2; on encoding, the given
    // prefix D7 05 is written ahead of the record.
    ASSERT_TRUE(binr::decodeMessage(hex("E7 05 3A 01 40 42 0F 00"), 2, pps));
    EXPECT_EQ(pps.status, 0x3A);
    EXPECT_EQ(pps.pps_length_ns, 1000000u);

    pps.status = binr::MessageD7hE7hPps::EverySecondFlag | binr::MessageD7hE7hPps::VerifyFlag;
    EXPECT_EQ(binr::encodeMessage(hex("D7 05"), pps), hex("D7 05 06 01 40 42 0F 00"));
}

TEST(BinrRecords, ShortVersionMessageLeavesTheRestAtDefault)
{
    QByteArray data(50, 'x');
    data[0] = 16;
    QDataStream stream(data);
    // The stream is set up by hand with the little-endian order of the images, so metaPropRx reads
    // fields in order until the data runs out.
    stream.setVersion(QDataStream::Qt_4_5);
    stream.setByteOrder(QDataStream::LittleEndian);
    binr::Message70h version;
    const int read = Reflexion::metaPropRx(binr::Message70h::staticMetaObject, stream, &version);

    // The 50 bytes cover 1 + 21 + 4 + 21 = 47 bytes of whole fields; the next 4-byte field gets
    // only 3 and stays 0, and later fields keep their defaults.
    EXPECT_EQ(read, 50);
    EXPECT_LT(read, Reflexion::gadgetPropTotalSize(version));
    EXPECT_EQ(version.number_of_channels, 16);
    EXPECT_EQ(version.software_id.data, QByteArray(21, 'x'));
    EXPECT_EQ(version.second_reserved_field, 0u); // three of its four bytes arrived
    EXPECT_EQ(version.third_reserved_field.data, QByteArray(21, '\0'));
    EXPECT_EQ(version.third_reserved_field.fixedSize(), 21);
}

TEST(BinrRecords, DefaultRecordsAreZeroWithFullWidthTexts)
{
    const binr::Message70h version;
    // A default record still codes its text fields at full width, so 70h keeps 76 bytes; an empty
    // satellite list has size 0.
    EXPECT_EQ(Reflexion::gadgetPropTotalSize(version), 76);
    EXPECT_EQ(binr::encodeMessage(QByteArray(), version), QByteArray(76, '\0'));
    EXPECT_EQ(binr::encodeMessage(QByteArray(), binr::Message88h()), QByteArray(69, '\0'));
    EXPECT_EQ(binr::encodeMessage(QByteArray(), binr::Message74h()), QByteArray(51, '\0'));
    EXPECT_EQ(Reflexion::gadgetPropTotalSize(binr::Message52h()), 0);
}

} // namespace

namespace {

TEST(BinrRecords, PvtPrintsAsOneLineOfJson)
{
    // The JSON puts the record under its type name on one line and writes the long-double time as
    // a quoted string with six decimals.
    const QString json = Reflexion::gadgetPropToJson(samplePvt());
    EXPECT_FALSE(json.contains('\n'));
    EXPECT_TRUE(json.startsWith("{\"binr::Message88h\":{\"generator_period_deviation\":2,"))
        << json.toStdString();
    EXPECT_TRUE(json.contains("\"msecs_in_week\":\"345600000.500000\"")) << json.toStdString();
}

} // namespace
