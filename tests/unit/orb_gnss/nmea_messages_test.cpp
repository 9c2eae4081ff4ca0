/*
 * Tests ParserNmea::messageToString and calc_crc on the nmea message records. Each record is
 * turned into a framed sentence with a lower-case two-digit checksum and CR LF. The tests check
 * how empty fields, GSV satellite items and gadget properties come out, and which records are
 * refused with the output left unchanged.
 */
#include <orb_gnss/nmea_messages.h>
#include <orb_gnss/nmea_parser.h>

#include <gtest/gtest.h>

#include <QMetaClassInfo>

// Readable failure output.
inline void PrintTo(const QString& text, std::ostream* os)
{
    *os << '"' << text.toStdString() << '"';
}

using namespace nmea;
using orb::ParserNmea;

namespace {

using TALKER = Enums::TALKER_ID;

// A record with no fields at all.
class NoFields
{
    // Q_GADGET gives this class a static meta-object with no properties; the moc output included
    // at the end of the file compiles it.
    Q_GADGET
public:
    static QByteArray nmeaId() { return QByteArrayLiteral("XXX"); }
};

// The text starts as "untouched", so a call that fails without writing shows up as that word
// rather than an empty string.
template <typename T> QString compose(const T& message)
{
    QString text = QStringLiteral("untouched");
    EXPECT_TRUE(ParserNmea::messageToString(message, text));
    return text;
}

// The elevation is left at its default, which composes as an empty field (the ",," after the
// number).
MessageGSVSat gsvSat(int prn, int azimuth, int snr)
{
    MessageGSVSat sat;
    sat.prn = prn;
    sat.azimuth = azimuth;
    sat.snr = snr;
    return sat;
}

} // namespace

// Unset fields come out empty, while VTG's fixed unit letters T, M, N and K are always written.
// The checksum is lower-case, as in "32" and "7c".
TEST(NmeaMessages, ComposeFramedSentenceWithLowerCaseChecksumAndCrLf)
{
    MessageVTG vtg;
    vtg.talker_id = TALKER::GN;
    vtg.mode = Enums::MODE::N;
    EXPECT_EQ(compose(vtg), QStringLiteral("$GNVTG,,T,,M,,N,,K,N*32\r\n"));

    MessageGLL gll;
    gll.talker_id = TALKER::GP;
    EXPECT_EQ(compose(gll), QStringLiteral("$GPGLL,,,,,,,*7c\r\n"));
}

TEST(NmeaMessages, ComposeSatelliteItemsAfterTheHeaderFields)
{
    MessageGSV gsv;
    gsv.talker_id = TALKER::GP;
    gsv.total_messages = 1;
    gsv.message_number = 1;
    gsv.total_sat = 2;
    gsv.satsAppend(gsvSat(5, 45, 40));
    gsv.satsAppend(gsvSat(12, 310, 35));
    EXPECT_EQ(compose(gsv), QStringLiteral("$GPGSV,1,1,02,05,,045,40,12,,310,35*7c\r\n"));

    // The count constructor makes empty items: four empty fields each.
    MessageGSV empty(2);
    empty.talker_id = TALKER::GL;
    EXPECT_TRUE(compose(empty).startsWith(QStringLiteral("$GLGSV,,,,,,,,,,,*")));
}

// Each of the three refusals (no talker set, no fields at all, a talker value with no enumerator)
// returns false and leaves the output untouched.
TEST(NmeaMessages, RefuseRecordsWithoutTalkerOrFields)
{
    QString text = QStringLiteral("untouched");
    EXPECT_FALSE(ParserNmea::messageToString(MessageRMC(), text));
    EXPECT_FALSE(ParserNmea::messageToString(NoFields(), text));
    MessageGGA gga;
    gga.talker_id = static_cast<TALKER>(9); // no enumerator: empty text
    EXPECT_FALSE(ParserNmea::messageToString(gga, text));
    EXPECT_EQ(text, QStringLiteral("untouched"));
}

// The checksum is the XOR of every byte, as two lower-case hex digits with a leading zero. 'A'
// (0x41) XOR 'K' (0x4B) = 0x0A, written "0a", and an empty body gives "00".
TEST(NmeaMessages, ChecksumKeepsTwoDigits)
{
    const struct
    {
        const char* body;
        const char* crc;
    } cases[] = {
        {"", "00"},
        {"AK", "0a"},
        {"GNVTG,,T,,M,,N,,K,N", "32"},
        {"\xff", "ff"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(ParserNmea::calc_crc(QString::fromLatin1(c.body)), QLatin1String(c.crc));
    }
}

// Fields are gadget properties, so they can be written by name through QVariant. Int<2>(-3) reads
// back as "-03", keeping the sign with two digits.
TEST(NmeaMessages, FieldsAreReachableByNameThroughTheMetaObject)
{
    MessageZDA zda;
    const QMetaObject& meta = MessageZDA::staticMetaObject;
    const QMetaProperty talker = meta.property(meta.indexOfProperty("talker_id"));
    const QMetaProperty zone = meta.property(meta.indexOfProperty("local_zone_hours"));
    ASSERT_TRUE(talker.writeOnGadget(&zda, QVariant::fromValue(Status<TALKER>(TALKER::GA))));
    ASSERT_TRUE(zone.writeOnGadget(&zda, QVariant::fromValue(Int<2>(-3))));
    EXPECT_EQ(zda.talker_id.data, TALKER::GA);
    EXPECT_EQ(zone.readOnGadget(&zda).toString(), QStringLiteral("-03"));
    EXPECT_EQ(compose(zda), QStringLiteral("$GAZDA,,,,,-03,*77\r\n"));

    const int description = meta.indexOfClassInfo("description");
    ASSERT_GE(description, 0);
    EXPECT_STREQ(meta.classInfo(description).value(), "Time and Date");
}

#include "nmea_messages_test.moc"
