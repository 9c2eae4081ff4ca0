/*
 * Tests the NMEA field types through QVariant: each type must write its field text, or an empty
 * field when unset or out of range, read that text back, register its meta-type names and aliases,
 * and compare with its own tolerance. fromField converts a QString into a type through the
 * registered conversion and returns whatever value results.
 */
#include <orb_gnss/nmea_field_types.h>

#include <gtest/gtest.h>

#include <QDateTime>
#include <QVariant>

#include <cmath>

using namespace nmea;

namespace {

// The sentence composer reaches every field only through QVariant's conversion to QString, so the
// tests go the same way.
template <typename T> QString fieldText(const T& value)
{
    return QVariant::fromValue(value).toString();
}

template <typename T> T fromField(const QString& text)
{
    // A type registers its conversions when its first value is made, as every record does.
    T registered;
    Q_UNUSED(registered)
    QVariant v(text);
    // The conversion must succeed even for bad text; a refused value shows up as an unset result,
    // as the reading test expects.
    EXPECT_TRUE(v.convert(qMetaTypeId<T>())) << qPrintable(text);
    return v.value<T>();
}

struct TextCase
{
    const char* what;
    QVariant value;
    const char* text;
};

} // namespace

TEST(NmeaFieldTypes, WriteTheirFieldTextAndEmptyWhenUnsetOrInvalid)
{
    using TALKER = Enums::TALKER_ID;
    // Int<N> zero-fills to N digits with the sign outside the width and gives an empty field past
    // N digits, while Int<0> takes any width; Degree<90> writes DDMM.MMM and Degree<180>
    // DDDMM.MMM, and minutes of 60 or more are refused.
    const TextCase cases[] = {
        {"Int<2> zero-filled", QVariant::fromValue(Int<2>(5)), "05"},
        {"Int<2> negative keeps width", QVariant::fromValue(Int<2>(-5)), "-05"},
        {"Int<2> out of range", QVariant::fromValue(Int<2>(100)), ""},
        {"Int<2> unset", QVariant::fromValue(Int<2>()), ""},
        {"Int<1> largest", QVariant::fromValue(Int<1>(9)), "9"},
        {"Int<1> two digits", QVariant::fromValue(Int<1>(10)), ""},
        {"Int<3> azimuth", QVariant::fromValue(Int<3>(45)), "045"},
        {"Int<4> out of range", QVariant::fromValue(Int<4>(10000)), ""},
        {"Int<4> most negative", QVariant::fromValue(Int<4>(-9999)), "-9999"},
        {"Int<4> year", QVariant::fromValue(Int<4>(2026)), "2026"},
        {"Int<0> no fill", QVariant::fromValue(Int<0>(1)), "1"},
        {"Int<0> large", QVariant::fromValue(Int<0>(1234567)), "1234567"},
        {"Int<0> negative", QVariant::fromValue(Int<0>(-7)), "-7"},
        {"Int<0> unset", QVariant::fromValue(Int<0>()), ""},
        {"latitude", QVariant::fromValue(Degree<90>(55, 45.5f)), "5545.500"},
        {"latitude filled", QVariant::fromValue(Degree<90>(5, 3.25f)), "0503.250"},
        {"latitude pole", QVariant::fromValue(Degree<90>(90, 0)), "9000.000"},
        {"latitude zero", QVariant::fromValue(Degree<90>(0, 0)), "0000.000"},
        {"latitude past pole", QVariant::fromValue(Degree<90>(90, 0.5f)), ""},
        {"latitude unset", QVariant::fromValue(Degree<90>()), ""},
        {"latitude 60 minutes", QVariant::fromValue(Degree<90>(45, 60)), ""},
        {"latitude NaN minutes", QVariant::fromValue(Degree<90>(45, float_NAN)), ""},
        {"minutes round without carry", QVariant::fromValue(Degree<90>(12, 59.9996f)), "1260.000"},
        {"longitude filled", QVariant::fromValue(Degree<180>(37, 5.25f)), "03705.250"},
        {"longitude antimeridian", QVariant::fromValue(Degree<180>(180, 0)), "18000.000"},
        {"longitude largest", QVariant::fromValue(Degree<180>(179, 59.5f)), "17959.500"},
        {"longitude past range", QVariant::fromValue(Degree<180>(181, 0)), ""},
        {"fixed point", QVariant::fromValue(FP(1.5f)), "1.50"},
        {"fixed point negative", QVariant::fromValue(FP(-2.25f)), "-2.25"},
        {"fixed point zero", QVariant::fromValue(FP(0.0f)), "0.00"},
        {"fixed point unset", QVariant::fromValue(FP()), ""},
        {"letter upper-cased", QVariant::fromValue(Char(QLatin1Char('t'))), "T"},
        {"digit is no letter", QVariant::fromValue(Char(QLatin1Char('1'))), ""},
        {"Cyrillic letter upper-cased", QVariant::fromValue(Char(QChar(0x0436))), "\u0416"},
        {"time", QVariant::fromValue(Time(QTime(23, 59, 59, 123))), "235959.123"},
        {"time midnight", QVariant::fromValue(Time(QTime(0, 0))), "000000.000"},
        {"time invalid", QVariant::fromValue(Time()), ""},
        {"date", QVariant::fromValue(Date(QDate(2026, 12, 10))), "101226"},
        {"date invalid", QVariant::fromValue(Date()), ""},
        {"talker key", QVariant::fromValue(Status<TALKER>(TALKER::GN)), "GN"},
        {"talker P", QVariant::fromValue(Status<TALKER>(static_cast<TALKER>(4))), "P"},
        {"talker no enumerator", QVariant::fromValue(Status<TALKER>(static_cast<TALKER>(5))), ""},
        {"talker unset", QVariant::fromValue(Status<TALKER>()), ""},
        {"south", QVariant::fromValue(Status<Enums::DIRECTION_NS>(Enums::DIRECTION_NS::S)), "S"},
        {"east", QVariant::fromValue(Status<Enums::DIRECTION_EW>(Enums::DIRECTION_EW::E)), "E"},
        {"status", QVariant::fromValue(Status<Enums::STATUS>(Enums::STATUS::A)), "A"},
        {"mode", QVariant::fromValue(Status<Enums::MODE>(Enums::MODE::D)), "D"},
        {"mode 3D", QVariant::fromValue(Status<Enums::MODE_3D>(Enums::MODE_3D::M)), "M"},
    };
    // Rounding 59.9996 minutes gives 1260.000 with no carry into the degrees; letters are
    // upper-cased and other characters refused, and a talker value with no enumerator, such as 5,
    // gives an empty field.
    for (const TextCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.value.canConvert<QString>());
        EXPECT_EQ(c.value.toString(), QString::fromUtf8(c.text));
    }
}

TEST(NmeaFieldTypes, RegisterTheirNamesAndAliases)
{
    // Values are made first because each type registers its names when its first value is
    // constructed; Int<2> answers to its template name and to NMEA_Int_2, and enums to NMEA_ENUM_
    // names.
    Int<2> i;
    Status<Enums::TALKER_ID> talker;
    Status<Enums::MODE_3D> mode3d;
    Degree<180> longitude;
    Q_UNUSED(i)
    Q_UNUSED(talker)
    Q_UNUSED(mode3d)
    Q_UNUSED(longitude)
    EXPECT_EQ(QMetaType::type("nmea::Int<2>"), qMetaTypeId<Int<2>>());
    EXPECT_EQ(QMetaType::type("NMEA_Int_2"), qMetaTypeId<Int<2>>());
    EXPECT_EQ(QMetaType::type("nmea::Degree<180>"), qMetaTypeId<Degree<180>>());
    EXPECT_EQ(QMetaType::type("NMEA_ENUM_TALKER_ID"), qMetaTypeId<Enums::TALKER_ID>());
    EXPECT_EQ(QMetaType::type("NMEA_ENUM_MODE_3D"), qMetaTypeId<Enums::MODE_3D>());
    EXPECT_EQ(QMetaType::type("nmea::Status<nmea::Enums::TALKER_ID>"),
              qMetaTypeId<Status<Enums::TALKER_ID>>());
}

TEST(NmeaFieldTypes, ReadTheirFieldText)
{
    // Reading allows a sign outside the width, so -99 fits Int<2> while 100 does not and reads as
    // UNSET.
    EXPECT_EQ(fromField<Int<2>>("05").data, 5);
    EXPECT_EQ(fromField<Int<2>>("-99").data, -99);
    EXPECT_EQ(fromField<Int<2>>("100").data, Int<2>::UNSET);
    EXPECT_EQ(fromField<Int<2>>("x").data, Int<2>::UNSET);
    EXPECT_EQ(fromField<Int<0>>("123456").data, 123456);

    EXPECT_EQ(fromField<Degree<90>>("5545.500"), Degree<90>(55, 45.5f));
    EXPECT_EQ(fromField<Degree<180>>("03705.250"), Degree<180>(37, 5.25f));
    // For Degree<90> the point must follow four digits; any other shape, letters or empty text
    // read as a default, unset degree.
    EXPECT_EQ(fromField<Degree<90>>("545.500"), Degree<90>()); // point in the wrong place
    EXPECT_EQ(fromField<Degree<90>>("ab45.500"), Degree<90>());
    EXPECT_EQ(fromField<Degree<90>>(""), Degree<90>());

    EXPECT_FLOAT_EQ(fromField<FP>("1.5").data, 1.5f);
    // Empty text reads as NaN, the unset value of FP.
    EXPECT_TRUE(std::isnan(fromField<FP>("").data));

    EXPECT_EQ(fromField<Char>("m").data, QLatin1Char('M'));
    // A Char field takes exactly one letter.
    EXPECT_EQ(fromField<Char>("MM").data, QChar());

    EXPECT_EQ(fromField<Time>("235959.123").time, QTime(23, 59, 59, 123));
    // Time needs seconds and fraction; hhmm alone is invalid.
    EXPECT_FALSE(fromField<Time>("2359").isValid());

    EXPECT_EQ(fromField<Status<Enums::TALKER_ID>>("GL").data, Enums::TALKER_ID::GL);
    // Talker keys match case-sensitively, and unknown text gives EMPTY_ENUM.
    EXPECT_EQ(fromField<Status<Enums::TALKER_ID>>("gl").data, Enums::TALKER_ID::EMPTY_ENUM);
    EXPECT_EQ(fromField<Status<Enums::MODE>>("X").data, Enums::MODE::EMPTY_ENUM);
}

TEST(NmeaFieldTypes, ReadsTwoDigitYearsIntoThePastCenturyUpToThisYear)
{
    // Two-digit years resolve against the running year: this year's own two digits read as this
    // year, while next year's fall back a century, so cases are built from the current year.
    const int year = QDateTime::currentDateTimeUtc().date().year();
    const auto twoDigits = [](int y) { return QString::number(y % 100).rightJustified(2, '0'); };

    EXPECT_EQ(fromField<Date>("0105" + twoDigits(year)).date, QDate(year, 5, 1));
    EXPECT_EQ(fromField<Date>("0105" + twoDigits(year + 1)).date, QDate(year + 1 - 100, 5, 1));
    // Day 32 makes the date invalid.
    EXPECT_FALSE(fromField<Date>("320126").isValid());
}

TEST(NmeaFieldTypes, CompareWithTheirOwnTolerance)
{
    // Whole degrees must match and minutes within a small tolerance: a millionth of a minute apart
    // is equal, a hundredth is not.
    EXPECT_EQ(Degree<90>(10, 30.0f), Degree<90>(10, 30.000001f));
    EXPECT_NE(Degree<90>(10, 30.0f), Degree<90>(11, 30.0f));
    EXPECT_NE(Degree<90>(10, 30.0f), Degree<90>(10, 30.01f));

    // The FP tolerance grows with magnitude: 0.0001 apart at 1.0 differs, 0.001 apart at 1000 is
    // equal; zero equals only zero, and unset FPs, being NaN, never equal each other.
    EXPECT_NE(FP(1.0f), FP(1.0001f));
    EXPECT_EQ(FP(1000.0f), FP(1000.001f));
    EXPECT_EQ(FP(0.0f), FP(0.0f));
    EXPECT_NE(FP(0.0f), FP(1e-30f));
    EXPECT_NE(FP(), FP());

    // Date equality ignores the century, matching the two-digit year of the field text.
    EXPECT_EQ(Date(QDate(1926, 5, 1)), Date(QDate(2026, 5, 1)));
    EXPECT_NE(Date(QDate(2026, 5, 2)), Date(QDate(2026, 5, 1)));
    EXPECT_NE(Date(QDate(2025, 5, 1)), Date(QDate(2026, 5, 1)));

    // Two invalid times count as equal, unlike unset FP values.
    EXPECT_EQ(Time(), Time());
    EXPECT_NE(Time(), Time(QTime(0, 0)));

    // The meta-type system uses the same equality, which QVariant comparisons rely on.
    EXPECT_EQ(QVariant::fromValue(Degree<90>(10, 30.0f)),
              QVariant::fromValue(Degree<90>(10, 30.000001f)));
    EXPECT_NE(QVariant::fromValue(FP(1.0f)), QVariant::fromValue(FP(1.0001f)));
}
