#pragma once

#include <QChar>
#include <QDate>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QTime>

#include <limits>

// Value types for the fields of NMEA 0183 sentences. Each converts itself to its field text through
// the meta-type system, so a sentence record can be turned into fields by a generic property walk;
// an unset or invalid value becomes an empty field.
namespace nmea {

// Unset value of fixed-point fields: a quiet NaN (bit pattern 7FC00000).
constexpr float float_NAN = std::numeric_limits<float>::quiet_NaN();

class Enums
{
    Q_GADGET
public:
    static constexpr int EMPTY_ENUM_VALUE = 127;

    enum class TALKER_ID { GP = 0, GL = 1, GN = 2, GA = 3, P = 4, EMPTY_ENUM = EMPTY_ENUM_VALUE };
    Q_ENUM(TALKER_ID)
    enum class DIRECTION_NS { N = 0, S = 1, EMPTY_ENUM = EMPTY_ENUM_VALUE };
    Q_ENUM(DIRECTION_NS)
    enum class DIRECTION_EW { E = 0, W = 1, EMPTY_ENUM = EMPTY_ENUM_VALUE };
    Q_ENUM(DIRECTION_EW)
    enum class STATUS { V = 0, A = 1, EMPTY_ENUM = EMPTY_ENUM_VALUE };
    Q_ENUM(STATUS)
    enum class MODE { A = 0, D = 1, E = 2, N = 3, EMPTY_ENUM = EMPTY_ENUM_VALUE };
    Q_ENUM(MODE)
    enum class MODE_3D { M = 0, A = 1, EMPTY_ENUM = EMPTY_ENUM_VALUE };
    Q_ENUM(MODE_3D)
};

// A signed integer written with at least DIGIT_COUNT digits (zero-filled); DIGIT_COUNT 0 means no
// fill and no range.
template <int DIGIT_COUNT> struct Int
{
    static_assert(DIGIT_COUNT >= 0 && DIGIT_COUNT <= 9, "digit count out of range");
    static constexpr qint32 UNSET = std::numeric_limits<qint32>::max();

    Int() : Int(UNSET) {}
    Int(const int& value) : data(value) { ensureRegistered(); }

    bool isValid() const;
    bool operator==(const Int& other) const { return data == other.data; }
    bool operator!=(const Int& other) const { return !(*this == other); }

    qint32 data;

private:
    static void ensureRegistered();
};

// Whole degrees and float minutes, written "ddmm.mmm" (MAX_DEGREE 90) or "dddmm.mmm" (180).
template <int MAX_DEGREE> struct Degree
{
    Degree() : Degree(-1, 0) {}
    Degree(int grad, float min) : grad(grad), min(min) { ensureRegistered(); }

    bool isValid() const;
    bool operator==(const Degree& other) const;
    bool operator!=(const Degree& other) const { return !(*this == other); }

    qint32 grad;
    float min;

private:
    static void ensureRegistered();
};

// Fixed-point number written with two decimals.
struct FP
{
    FP() : FP(float_NAN) {}
    FP(const float& value) : data(value) { ensureRegistered(); }

    bool isValid() const;
    bool operator==(const FP& other) const;
    bool operator!=(const FP& other) const { return !(*this == other); }

    float data;

private:
    static void ensureRegistered();
};

// A single upper-case letter (stored upper-cased).
struct Char
{
    Char() : Char(QChar()) {}
    Char(const QChar& value) : data(value.toUpper()) { ensureRegistered(); }

    bool isValid() const;
    bool operator==(const Char& other) const { return data == other.data; }
    bool operator!=(const Char& other) const { return !(*this == other); }

    QChar data;

private:
    static void ensureRegistered();
};

// Time of day written "hhmmss.zzz".
struct Time
{
    Time() : Time(QTime()) {}
    Time(const QTime& value) : time(value) { ensureRegistered(); }

    bool isValid() const { return time.isValid(); }
    bool operator==(const Time& other) const { return time == other.time; }
    bool operator!=(const Time& other) const { return !(*this == other); }

    QTime time;

private:
    static void ensureRegistered();
};

// Date written "ddMMyy"; dates a whole number of centuries apart compare equal.
struct Date
{
    Date() : Date(QDate()) {}
    Date(const QDate& value) : date(value) { ensureRegistered(); }

    bool isValid() const { return date.isValid(); }
    bool operator==(const Date& other) const;
    bool operator!=(const Date& other) const { return !(*this == other); }

    QDate date;

private:
    static void ensureRegistered();
};

// One enumerated letter of nmea::Enums, written as its key; EMPTY_ENUM (127) and values that name
// no enumerator are written empty.
template <typename ENUM> struct Status
{
    Status() : Status(ENUM::EMPTY_ENUM) {}
    Status(ENUM value) : data(value) { ensureRegistered(); }

    // Property writes through the meta-object system need these; they compare the values directly.
    bool operator==(const Status& other) const { return data == other.data; }
    bool operator!=(const Status& other) const { return !(*this == other); }

    ENUM data;

private:
    static void ensureRegistered();
};

extern template struct Int<0>;
extern template struct Int<1>;
extern template struct Int<2>;
extern template struct Int<3>;
extern template struct Int<4>;
extern template struct Degree<90>;
extern template struct Degree<180>;
extern template struct Status<Enums::TALKER_ID>;
extern template struct Status<Enums::DIRECTION_NS>;
extern template struct Status<Enums::DIRECTION_EW>;
extern template struct Status<Enums::STATUS>;
extern template struct Status<Enums::MODE>;
extern template struct Status<Enums::MODE_3D>;

} // namespace nmea

Q_DECLARE_METATYPE(nmea::Int<0>)
Q_DECLARE_METATYPE(nmea::Int<1>)
Q_DECLARE_METATYPE(nmea::Int<2>)
Q_DECLARE_METATYPE(nmea::Int<3>)
Q_DECLARE_METATYPE(nmea::Int<4>)
Q_DECLARE_METATYPE(nmea::Degree<90>)
Q_DECLARE_METATYPE(nmea::Degree<180>)
Q_DECLARE_METATYPE(nmea::FP)
Q_DECLARE_METATYPE(nmea::Char)
Q_DECLARE_METATYPE(nmea::Time)
Q_DECLARE_METATYPE(nmea::Date)
Q_DECLARE_METATYPE(nmea::Status<nmea::Enums::TALKER_ID>)
Q_DECLARE_METATYPE(nmea::Status<nmea::Enums::DIRECTION_NS>)
Q_DECLARE_METATYPE(nmea::Status<nmea::Enums::DIRECTION_EW>)
Q_DECLARE_METATYPE(nmea::Status<nmea::Enums::STATUS>)
Q_DECLARE_METATYPE(nmea::Status<nmea::Enums::MODE>)
Q_DECLARE_METATYPE(nmea::Status<nmea::Enums::MODE_3D>)
