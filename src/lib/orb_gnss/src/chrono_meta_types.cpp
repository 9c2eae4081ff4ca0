/*
 * Registers the std::chrono time points with Qt's meta-type system, once per process. It also adds
 * a converter that turns a steady-clock time point into wall-clock text, so such values can be
 * shown as strings.
 */
#include <orb_gnss/chrono_meta_types.h>

#include <QDateTime>
#include <QString>
#include <QVector>

namespace orb {

namespace {

QString steadyTimePointToString(const std::chrono::steady_clock::time_point& t)
{
    // A zero time point means "unset" and gives an empty string.
    if (t.time_since_epoch().count() == 0)
        return QString();
    using std::chrono::milliseconds;
    const auto system_now = std::chrono::system_clock::now().time_since_epoch();
    const auto steady_now = std::chrono::steady_clock::now().time_since_epoch();
    // Shifts the steady time by the current gap between the system and steady clocks, so the
    // result moves if the wall clock is adjusted.
    const auto msecs =
        std::chrono::duration_cast<milliseconds>(t.time_since_epoch() + system_now - steady_now);
    return QDateTime::fromMSecsSinceEpoch(msecs.count()).toString("yyyy-MM-dd hh:mm:ss.zzz");
}

} // namespace

void registerChronoMetaTypes()
{
    // A function-local static, so the registrations run once even when several threads call this.
    static const bool registered = [] {
        qRegisterMetaType<std::chrono::system_clock::time_point>(
            "std::chrono::system_clock::time_point");
        qRegisterMetaType<QVector<std::chrono::system_clock::time_point>>(
            "QVector<std::chrono::system_clock::time_point>");
        qRegisterMetaType<std::chrono::steady_clock::time_point>(
            "std::chrono::steady_clock::time_point");
        registerOffsetMetaTypes();
        QMetaType::registerConverter<std::chrono::steady_clock::time_point, QString>(
            &steadyTimePointToString);
        return true;
    }();
    Q_UNUSED(registered)
}

} // namespace orb
