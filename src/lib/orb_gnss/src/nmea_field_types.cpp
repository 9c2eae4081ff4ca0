/*
 * Gives the NMEA field types (Int, Degree, FP, Char, Time, Date and Status) their validity rules,
 * their text form and equality, and registers them with Qt's meta-type system. Each
 * ensureRegistered registers the type under one or more names, with converters to and from QString
 * built from toText and the matching *FromText function. Parsing failures produce an invalid value
 * rather than an error. Explicit instantiations at the end fix which template arguments exist.
 */
#include <orb_gnss/nmea_field_types.h>

#include <QDateTime>
#include <QMetaEnum>

#include <cmath>

namespace nmea {

namespace {

qint64 powerOfTen(int exponent)
{
    qint64 result = 1;
    for (int i = 0; i < exponent; ++i)
        result *= 10;
    return result;
}

// Relative tolerance of the NMEA field types; 0 equals only 0 and NaN equals nothing.
bool fuzzyEqual(float a, float b)
{
    const double da = a;
    const double db = b;
    // Example: 1.0 and 1.000005 differ by 5e-6, and 5e-6 × 100000 = 0.5 ≤ 1, so they are equal.
    return std::fabs(da - db) * 100000.0 <= std::min(std::fabs(da), std::fabs(db));
}

template <int N> QString toText(const Int<N>& value)
{
    if (!value.isValid())
        return QString();
    const qint64 data = value.data;
    // Pads the magnitude to N digits and puts the sign in front: Int<3> holding -7 gives "-007".
    const QString digits = QString::number(data < 0 ? -data : data);
    return (data < 0 ? QStringLiteral("-") : QString()) +
           (N > 0 ? digits.rightJustified(N, QLatin1Char('0')) : digits);
}

template <int N> Int<N> intFromText(const QString& text)
{
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    if (!ok)
        return Int<N>();
    const Int<N> result(value);
    // For N > 0, an out-of-range value such as 120 for Int<2> yields a default Int; Int<0> keeps
    // any parsed value.
    return (N == 0 || result.isValid()) ? result : Int<N>();
}

template <int MAX_DEGREE> constexpr int degreeDigits()
{
    // Latitude uses 2 degree digits and longitude 3.
    return MAX_DEGREE == 90 ? 2 : 3;
}

template <int MAX_DEGREE> QString toText(const Degree<MAX_DEGREE>& value)
{
    if (!value.isValid())
        return QString();
    // Rounding happens only in the three-decimal formatting: 59.9996 minutes give 60.000.
    return QString::number(value.grad)
               .rightJustified(degreeDigits<MAX_DEGREE>(), QLatin1Char('0')) +
           QString::number(double(value.min), 'f', 3).rightJustified(6, QLatin1Char('0'));
}

template <int MAX_DEGREE> Degree<MAX_DEGREE> degreeFromText(const QString& text)
{
    constexpr int digits = degreeDigits<MAX_DEGREE>();
    // The dot must follow the degree digits plus two minute digits, as in "5530.125" for latitude;
    // a missing dot gives -1 and fails the test.
    if (text.indexOf(QLatin1Char('.')) != digits + 2)
        return Degree<MAX_DEGREE>();
    bool gradOk = false;
    bool minOk = false;
    const int grad = text.left(digits).toInt(&gradOk, 10);
    const float min = text.mid(digits).toFloat(&minOk);
    if (!gradOk || !minOk)
        return Degree<MAX_DEGREE>();
    return Degree<MAX_DEGREE>(grad, min);
}

QString toText(const FP& value)
{
    return value.isValid() ? QString::number(double(value.data), 'f', 2) : QString();
}

FP fpFromText(const QString& text)
{
    bool ok = false;
    const float value = text.toFloat(&ok);
    // A value that cannot be parsed becomes NaN, which isValid reports as invalid.
    return FP(ok ? value : float_NAN);
}

QString toText(const Char& value)
{
    return value.isValid() ? QString(value.data) : QString();
}

Char charFromText(const QString& text)
{
    // Anything other than exactly one character gives a null QChar, which is invalid because it is
    // not A–Z.
    return Char(text.size() == 1 ? text.at(0) : QChar());
}

const QString TIME_FORMAT = QStringLiteral("hhmmss.zzz");
const QString DATE_FORMAT = QStringLiteral("ddMMyy");

QString toText(const Time& value)
{
    return value.isValid() ? value.time.toString(TIME_FORMAT) : QString();
}

QString toText(const Date& value)
{
    return value.isValid() ? value.date.toString(DATE_FORMAT) : QString();
}

Date dateFromText(const QString& text)
{
    // Read "ddMMyy" by hand: the year must be placed before the date is checked, or 29 February
    // of a leap year would be refused as a day of 19yy.
    if (text.size() != 6)
        return Date();
    int numbers[3];
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        numbers[i] = text.midRef(2 * i, 2).toInt(&ok, 10);
        // The isDigit checks reject signs and spaces that toInt would otherwise accept.
        if (!ok || !text.at(2 * i).isDigit() || !text.at(2 * i + 1).isDigit())
            return Date();
    }
    // The two-digit year is read as 19yy, then moved by whole centuries towards the current year.
    int year = 1900 + numbers[2];
    const int d = QDateTime::currentDateTimeUtc().date().year() - year;
    // With d = current year − 19yy, the year moves by d/100 centuries: d = 99 keeps 19yy, while d
    // = 124 moves it to 20yy. For d ≥ 0, this lands in the 100 years that end with the current
    // year.
    year += 100 * (d / 100 + (d < 0 ? 1 : 0));
    return Date(QDate(year, numbers[1], numbers[0]));
}

template <typename ENUM> QString toText(const Status<ENUM>& value)
{
    const int data = static_cast<int>(value.data);
    if (data == Enums::EMPTY_ENUM_VALUE)
        return QString();
    // Values that have no key in the enum also give an empty string.
    const char* key = QMetaEnum::fromType<ENUM>().valueToKey(data);
    return key ? QString::fromLatin1(key) : QString();
}

template <typename ENUM> Status<ENUM> statusFromText(const QString& text)
{
    bool ok = false;
    const int value = QMetaEnum::fromType<ENUM>().keyToValue(text.toLatin1().constData(), &ok);
    // An unknown key yields EMPTY_ENUM.
    return Status<ENUM>(ok ? static_cast<ENUM>(value) : ENUM::EMPTY_ENUM);
}

template <typename T, typename FromText> void registerConversions(FromText fromText)
{
    QMetaType::registerConverter<T, QString>([](const T& value) { return toText(value); });
    QMetaType::registerConverter<QString, T>(fromText);
}

// Registration runs once per type, guarded by the static's thread-safe initialisation.
template <typename Register> void once(Register doRegister)
{
    // Each ensureRegistered passes its own lambda, which is a distinct Register type, so each has
    // its own flag.
    static const bool registered = (doRegister(), true);
    Q_UNUSED(registered)
}

} // namespace

// ---- Int ----

template <int DIGIT_COUNT> bool Int<DIGIT_COUNT>::isValid() const
{
    if (DIGIT_COUNT == 0)
        return data != UNSET;
    // Int<2> accepts −99 to 99; Int<0> has no range and only the UNSET value is invalid.
    const qint64 limit = powerOfTen(DIGIT_COUNT) - 1;
    return -limit <= data && data <= limit;
}

template <int DIGIT_COUNT> void Int<DIGIT_COUNT>::ensureRegistered()
{
    once([] {
        const QByteArray name = "nmea::Int<" + QByteArray::number(DIGIT_COUNT) + ">";
        // Registered under two names: a template-style one and one usable as a plain identifier.
        qRegisterMetaType<Int>(name.constData());
        qRegisterMetaType<Int>(("NMEA_Int_" + QByteArray::number(DIGIT_COUNT)).constData());
        registerConversions<Int>(&intFromText<DIGIT_COUNT>);
    });
}

// ---- Degree ----

template <int MAX_DEGREE> bool Degree<MAX_DEGREE>::isValid() const
{
    // The maximum degree itself is valid only with zero minutes, so 90°00.000 passes but 90°00.001
    // does not.
    if (grad == MAX_DEGREE)
        return min == 0.0f;
    return 0 <= grad && grad < MAX_DEGREE && 0.0f <= min && min < 60.0f;
}

template <int MAX_DEGREE> bool Degree<MAX_DEGREE>::operator==(const Degree& other) const
{
    // Degrees must match exactly; minutes compare with the relative tolerance of fuzzyEqual.
    return grad == other.grad && fuzzyEqual(min, other.min);
}

template <int MAX_DEGREE> void Degree<MAX_DEGREE>::ensureRegistered()
{
    once([] {
        const QByteArray name = "nmea::Degree<" + QByteArray::number(MAX_DEGREE) + ">";
        qRegisterMetaType<Degree>(name.constData());
        QMetaType::registerEqualsComparator<Degree>();
        registerConversions<Degree>(&degreeFromText<MAX_DEGREE>);
    });
}

// ---- FP ----

bool FP::isValid() const
{
    return !std::isnan(data);
}

bool FP::operator==(const FP& other) const
{
    return fuzzyEqual(data, other.data);
}

void FP::ensureRegistered()
{
    once([] {
        qRegisterMetaType<FP>("nmea::FP");
        QMetaType::registerEqualsComparator<FP>();
        registerConversions<FP>(&fpFromText);
    });
}

// ---- Char ----

bool Char::isValid() const
{
    const ushort code = data.unicode();
    // ASCII must be A–Z; above ASCII, any upper-case letter passes.
    if (code < 0x80)
        return code >= 'A' && code <= 'Z';
    return data.category() == QChar::Letter_Uppercase;
}

void Char::ensureRegistered()
{
    once([] {
        qRegisterMetaType<Char>("nmea::Char");
        QMetaType::registerEqualsComparator<Char>();
        registerConversions<Char>(&charFromText);
    });
}

// ---- Time ----

void Time::ensureRegistered()
{
    once([] {
        qRegisterMetaType<Time>("nmea::Time");
        QMetaType::registerEqualsComparator<Time>();
        registerConversions<Time>(
            [](const QString& text) { return Time(QTime::fromString(text, TIME_FORMAT)); });
    });
}

// ---- Date ----

bool Date::operator==(const Date& other) const
{
    // Only the two-digit year travels, so dates whole centuries apart are the same field.
    return (date.year() - other.date.year()) % 100 == 0 && date.month() == other.date.month() &&
           date.day() == other.date.day();
}

void Date::ensureRegistered()
{
    once([] {
        qRegisterMetaType<Date>("nmea::Date");
        QMetaType::registerEqualsComparator<Date>();
        registerConversions<Date>(&dateFromText);
    });
}

// ---- Status ----

template <typename ENUM> void Status<ENUM>::ensureRegistered()
{
    once([] {
        // Keyed by the enum's Qt name, so each Status instantiation gets a distinct alias.
        const QByteArray alias = QByteArray("NMEA_ENUM_") + QMetaEnum::fromType<ENUM>().name();
        // Each step only when the one before it succeeded.
        if (qRegisterMetaType<ENUM>(alias.constData()) <= 0 || qRegisterMetaType<Status>() <= 0 ||
            !QMetaType::registerEqualsComparator<ENUM>())
            return;
        // The QString-to-Status converter is added only if the Status-to-QString one was accepted.
        if (QMetaType::registerConverter<Status, QString>(
                [](const Status& value) { return toText(value); }))
            QMetaType::registerConverter<QString, Status>(&statusFromText<ENUM>);
    });
}

// The member definitions live in this file, so other files can link only against the arguments
// listed here.
template struct Int<0>;
template struct Int<1>;
template struct Int<2>;
template struct Int<3>;
template struct Int<4>;
template struct Degree<90>;
template struct Degree<180>;
template struct Status<Enums::TALKER_ID>;
template struct Status<Enums::DIRECTION_NS>;
template struct Status<Enums::DIRECTION_EW>;
template struct Status<Enums::STATUS>;
template struct Status<Enums::MODE>;
template struct Status<Enums::MODE_3D>;

} // namespace nmea
