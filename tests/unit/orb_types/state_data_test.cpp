/*
 * Tests StateData, the status record: its packed error word, paired millisecond and second
 * offsets, validity, and the QVariantMap status map it writes with toVM and reads back with
 * fromVM. The tests also cover how the host time zone shapes the offset text, fuzzy equality,
 * clear(), and carrying the record in a QVariant. ScopedTimeZone pins TZ for one test so that
 * zone-dependent results can be checked. filled() supplies a record whose set fields are each
 * changed one at a time in the equality test.
 */
#include <orb_types/state_data.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QVariant>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <iterator>
#include <limits>

namespace {

using orb::StateData;

// Sets the host's time zone for one test and puts the previous one back.
class ScopedTimeZone
{
public:
    // m_had separates an unset TZ from an empty one, so the destructor can restore the exact
    // earlier state.
    explicit ScopedTimeZone(const char* tz) : m_had(qEnvironmentVariableIsSet("TZ"))
    {
        m_previous = qgetenv("TZ");
        qputenv("TZ", tz);
        // tzset makes the C library re-read TZ. Without it, local-time conversions could keep
        // using the previous zone.
        tzset();
    }
    ~ScopedTimeZone()
    {
        if (m_had)
            qputenv("TZ", m_previous);
        else
            qunsetenv("TZ");
        tzset();
    }

private:
    bool m_had;
    QByteArray m_previous;
};

StateData filled()
{
    StateData s;
    s.setUptime(123456);
    s.setSystemTime(1700000000123); // 2023-11-14T22:13:20.123 UTC
    s.setLastSyncUptime(120000);
    s.setCorrectionSum(-2500);
    s.setLastOffsetMs(-12);
    s.setPeakOffsetSec(0.25);
    s.setTimeKeeperState(StateData::TimeKeeperErrorNoPermission);
    s.setGpsState(StateData::GnssStateErrorNoData);
    s.setGpsSatelliteCount(7);
    s.setGpsGlonassSatelliteCount(5);
    s.setGpsVisibleSatelliteCount(11);
    s.setGpsGlonassVisibleSatelliteCount(9);
    s.setStratum(1);
    s.setGpsLatitude(55.75);
    s.setGpsLongitude(-37.625);
    s.setCurrentSource("GPS");
    s.setVersion("1.2.3");
    return s;
}

TEST(StateData, ErrorWordPacksStatesAndUnboundPorts)
{
    StateData s;
    EXPECT_EQ(s.errorFlags(), 0);
    EXPECT_TRUE(s.isNtpPrimaryPortBound());
    EXPECT_TRUE(s.isNtpAdditionalPortBound());
    EXPECT_TRUE(s.isRemintPortBound());

    s.setNtpPrimaryPortBound(false);
    s.setNtpAdditionalPortBound(false);
    s.setRemintPortBound(false);
    s.setTimeKeeperState(StateData::TimeKeeperErrorInternal);
    s.setGpsState(StateData::GnssStateErrorNoOnePPS);
    // Traced bits: 2 is the time-keeper state in the lowest bits, 4 + 8 + 16 are the three unbound
    // ports, and 160 = 5 * 32 is the GNSS state shifted up five bits, giving 190.
    EXPECT_EQ(s.errorFlags(), 2 + 4 + 8 + 16 + 160);
    EXPECT_EQ(s.timeCorrectorState(), 2);
    EXPECT_EQ(s.gpsState(), 5);

    struct Case
    {
        const char* name;
        std::function<void(StateData&)> change;
        int word;
    };
    // Each case changes one part of the 190 word. Binding a port removes 4, 8 or 16. Time-keeper
    // state 1 gives 189, but state 4 gives 188, as if the field held 0. GNSS state 2 gives 30 + 64
    // = 94 and state 6 gives 30 + 192 = 222, but state 8 gives 30, as if the field held 0.
    const Case cases[] = {
        {"primary port bound", [](StateData& d) { d.setNtpPrimaryPortBound(true); }, 186},
        {"additional port bound", [](StateData& d) { d.setNtpAdditionalPortBound(true); }, 182},
        {"remote-object port bound", [](StateData& d) { d.setRemintPortBound(true); }, 174},
        {"time keeper state replaced", [](StateData& d) { d.setTimeKeeperState(1); }, 189},
        {"time keeper state masked", [](StateData& d) { d.setTimeKeeperState(4); }, 188},
        {"gnss state replaced", [](StateData& d) { d.setGpsState(2); }, 94},
        {"gnss state disabled", [](StateData& d) { d.setGpsState(6); }, 222},
        {"gnss state out of range", [](StateData& d) { d.setGpsState(8); }, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateData d = s;
        c.change(d);
        EXPECT_EQ(d.errorFlags(), c.word);
    }
}

TEST(StateData, OffsetsKeepMillisecondsAndSecondsTogether)
{
    StateData s;
    // -0.0015 s is -1.5 ms, and dropping the fraction toward zero leaves -1, not -2.
    s.setLastOffsetSec(-0.0015);
    EXPECT_EQ(s.lastOffsetMs(), -1) << "truncated toward zero";
    s.setLastOffsetMs(-1500);
    EXPECT_DOUBLE_EQ(s.lastOffsetSec(), -1.5);
    s.setPeakOffsetMs(2);
    EXPECT_DOUBLE_EQ(s.peakOffsetSec(), 0.002);
    // 1e300 seconds is far outside qint64 milliseconds, and the conversion saturates at the
    // maximum instead of overflowing.
    s.setPeakOffsetSec(1e300);
    EXPECT_EQ(s.peakOffsetMs(), std::numeric_limits<qint64>::max());
}

TEST(StateData, SecondsTruncateToMillisecondsUnlessOnlyBinaryRoundingMissesOne)
{
    struct Case
    {
        double seconds;
        qint64 ms;
    };
    // 0.57 and 4.35 are stored in binary just below their decimal value, yet they keep their exact
    // millisecond counts. Genuine fractions still truncate: 999.9999991 gives 999999, not 1000000,
    // and 0.0009999 gives 0.
    const Case cases[] = {
        {0.57, 570},
        {4.35, 4350},
        {-0.57, -570},
        {999.9999991, 999999},
        {-999.9999991, -999999},
        {2000000.9996, 2000000999},
        {0.0009999, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        StateData s;
        s.setPeakOffsetSec(c.seconds);
        EXPECT_EQ(s.peakOffsetMs(), c.ms);
        // fromVM's uptime_sec goes through the same seconds-to-milliseconds conversion as the peak
        // offset.
        EXPECT_EQ(StateData::fromVM({{"uptime_sec", c.seconds}}).uptime(), c.ms);
    }
}

TEST(StateData, ValidNeedsUptimeSystemTimeAndVersion)
{
    struct Case
    {
        const char* name;
        qint64 uptime;
        qint64 last_sync;
        qint64 system_time;
        const char* version;
        bool valid;
    };
    // A record is valid only with nonzero uptime, nonzero system time and a version, and with the
    // last sync not later than uptime (1001 > 1000 fails).
    const Case cases[] = {
        {"default", 0, 0, 0, "", false},
        {"complete", 1000, 500, 1, "1.0", true},
        {"synced after now", 1000, 1001, 1, "1.0", false},
        {"no version", 1000, 500, 1, "", false},
        {"no system time", 1000, 500, 0, "1.0", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateData s;
        s.setUptime(c.uptime);
        s.setLastSyncUptime(c.last_sync);
        s.setSystemTime(c.system_time);
        s.setVersion(c.version);
        EXPECT_EQ(s.isValid(), c.valid);
    }
    // syncAge is uptime minus last sync uptime: 123456 - 120000 = 3456 ms.
    EXPECT_EQ(filled().syncAge(), 3456);
}

TEST(StateData, StatusMapHoldsEveryKeyWithItsValue)
{
    // Pinning UTC makes the offset text "+00:00" regardless of the host.
    ScopedTimeZone zone("UTC0");
    const QVariantMap vm = filled().toVM();
    EXPECT_EQ(vm.size(), 13);
    EXPECT_EQ(vm.value("stratum"), QVariant(1));
    EXPECT_EQ(vm.value("version"), QVariant("1.2.3"));
    EXPECT_EQ(vm.value("uptime_sec").userType(), int(QMetaType::Double));
    // Millisecond fields come out as seconds in doubles, so 123456 ms becomes 123.456.
    EXPECT_DOUBLE_EQ(vm.value("uptime_sec").toDouble(), 123.456);
    EXPECT_DOUBLE_EQ(vm.value("last_sync_uptime_sec").toDouble(), 120.0);
    EXPECT_EQ(vm.value("timeISO8601_utc"), QVariant("2023-11-14T22:13:20.123"));
    EXPECT_EQ(vm.value("timeISO8601_offset"), QVariant("+00:00"));
    EXPECT_DOUBLE_EQ(vm.value("correction_sum_sec").toDouble(), -2.5);
    EXPECT_DOUBLE_EQ(vm.value("last_offset_sec").toDouble(), -0.012);
    EXPECT_DOUBLE_EQ(vm.value("peak_offset_sec").toDouble(), 0.25);
    EXPECT_EQ(vm.value("current_source"), QVariant("GPS"));
    // filled()'s states give 1 in the time-keeper bits and 2 * 32 = 64 in the GNSS bits.
    EXPECT_EQ(vm.value("errors"), QVariant(1 + 64));
    const QVariantList satellites = vm.value("gnss_satellites").toList();
    ASSERT_EQ(satellites.size(), 2);
    EXPECT_EQ(satellites.at(0).toMap(),
              (QVariantMap{{"name", "gps"}, {"used_cnt", 7}, {"visible_cnt", 11}}));
    EXPECT_EQ(satellites.at(1).toMap(),
              (QVariantMap{{"name", "glonass"}, {"used_cnt", 5}, {"visible_cnt", 9}}));
    EXPECT_EQ(vm.value("gnss").toMap(), (QVariantMap{{"latitude", 55.75}, {"longitude", -37.625}}));
}

TEST(StateData, StatusMapOfADefaultRecordIsComplete)
{
    const QVariantMap vm = StateData().toVM();
    // A default record still produces all 13 keys, listed here in the map's sorted order.
    EXPECT_EQ(vm.keys(), (QStringList{"correction_sum_sec", "current_source", "errors", "gnss",
                                      "gnss_satellites", "last_offset_sec", "last_sync_uptime_sec",
                                      "peak_offset_sec", "stratum", "timeISO8601_offset",
                                      "timeISO8601_utc", "uptime_sec", "version"}));
    EXPECT_EQ(vm.value("timeISO8601_utc"), QVariant("1970-01-01T00:00:00.000"));
    const QVariantList satellites = vm.value("gnss_satellites").toList();
    ASSERT_EQ(satellites.size(), 2);
    EXPECT_EQ(satellites.at(1).toMap().value("used_cnt"), QVariant(0));
}

TEST(StateData, OffsetTextIsTheHostsCurrentOffset)
{
    struct Case
    {
        const char* tz;
        const char* text;
    };
    // POSIX TZ offsets count hours west of UTC, so "XST5:30" is shown as "-05:30" and "IST-5:30"
    // as "+05:30". The text is the host's offset when toVM runs, not a value stored in the record.
    const Case cases[] = {
        {"UTC0", "+00:00"},      {"XST5:30", "-05:30"}, {"IST-5:30", "+05:30"},
        {"NST-12:45", "+12:45"}, {"AZT1", "-01:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tz);
        ScopedTimeZone zone(c.tz);
        EXPECT_EQ(StateData().toVM().value("timeISO8601_offset").toString(), c.text);
    }
}

TEST(StateData, FromStatusMapInvertsToStatusMap)
{
    ScopedTimeZone zone("XST5:30");
    const StateData original = filled();
    const StateData back = StateData::fromVM(original.toVM());
    // Equality holds even though back has a -5:30 offset and original has 0, because equality
    // ignores the local offset.
    EXPECT_EQ(back, original);
    EXPECT_EQ(back.uptime(), 123456);
    EXPECT_EQ(back.systemTime(), 1700000000123);
    EXPECT_EQ(back.lastOffsetMs(), -12);
    // -(5 * 3600 + 30 * 60) = -19800 seconds.
    EXPECT_EQ(back.localTimeOffset(), -19800);
    // initValues lists the offset key because fromVM found and read it.
    EXPECT_EQ(back.initValues(), QStringList{"timeISO8601_offset"});
}

TEST(StateData, FromStatusMapReadsTheUtcTimeWhateverTheHostZone)
{
    // Central Europe: 02:30 on the last Sunday of March does not exist as local time, and
    // 02:30 on the last Sunday of October exists twice; neither matters to a UTC time.
    ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case
    {
        const char* text;
        qint64 ms;
    };
    // The last two cases are not accepted as times, one for its space separator and one because
    // February 30 does not exist. Both leave system time at 0.
    const Case cases[] = {
        {"2023-03-26T02:30:00.250", 1679797800250},
        {"2023-10-29T02:30:00.000", 1698546600000},
        {"2023-11-14T22:13:20.123", 1700000000123},
        {"2023-11-14 22:13:20.123", 0},
        {"2023-02-30T00:00:00.000", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StateData::fromVM({{"timeISO8601_utc", c.text}}).systemTime(), c.ms);
    }
}

TEST(StateData, FromStatusMapReadsTheLocalOffsetAndSkipsUnknownSatellites)
{
    struct Case
    {
        const char* text;
        qint32 seconds;
    };
    // Hours alone are accepted ("+01" gives 3600), and seconds may follow ("1:02:03" gives 3600 +
    // 120 + 3 = 3723). The sign applies even when the hours are zero ("-0:30" gives -1800). Four
    // parts, non-numeric text or an empty string leave 2147483647, the same value fromVM leaves
    // when the key is absent.
    const Case cases[] = {
        {"-05:30", -19800},      {"+01", 3600},       {"1:02:03", 3723}, {"-0:30", -1800},
        {"1:2:3:4", 2147483647}, {"abc", 2147483647}, {"", 2147483647},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(StateData::fromVM({{"timeISO8601_offset", c.text}}).localTimeOffset(), c.seconds);
    }

    // "GPS" does not match case-sensitively and "galileo" has no field, so only the glonass entry
    // is read.
    const StateData absent = StateData::fromVM({
        {"gnss_satellites",
         QVariantList{QVariantMap{{"name", "GPS"}, {"used_cnt", 3}},
                      QVariantMap{{"name", "galileo"}, {"used_cnt", 4}},
                      QVariantMap{{"name", "glonass"}, {"used_cnt", 6}, {"visible_cnt", 8}}}},
        {"timeISO8601_utc", "not a time"},
    });
    EXPECT_EQ(absent.localTimeOffset(), 2147483647);
    EXPECT_TRUE(absent.initValues().isEmpty());
    EXPECT_EQ(absent.gpsSatelliteCount(), 0) << "names match case-sensitively";
    EXPECT_EQ(absent.gpsGlonassSatelliteCount(), 6);
    EXPECT_EQ(absent.gpsGlonassVisibleSatelliteCount(), 8);
    EXPECT_EQ(absent.systemTime(), 0);
}

TEST(StateData, EqualityIgnoresLocalOffsetAndComparesDoublesFuzzily)
{
    const StateData base = filled();
    const StateData other_zone = StateData::fromVM([&] {
        QVariantMap vm = base.toVM();
        vm.insert("timeISO8601_offset", "+03:00");
        return vm;
    }());
    EXPECT_EQ(other_zone, base);

    StateData near = base;
    // A relative difference of 1e-14 is within the fuzzy tolerance for doubles.
    near.setGpsLatitude(55.75 * (1 + 1e-14));
    EXPECT_EQ(near, base) << "within the fuzzy tolerance";

    // Each change touches one compared field, so each one alone must break equality.
    const std::function<void(StateData&)> changes[] = {
        [](StateData& s) { s.setUptime(1); },
        [](StateData& s) { s.setSystemTime(1); },
        [](StateData& s) { s.setLastSyncUptime(1); },
        [](StateData& s) { s.setCorrectionSum(1); },
        [](StateData& s) { s.setLastOffsetMs(1); },
        [](StateData& s) { s.setPeakOffsetMs(1); },
        [](StateData& s) { s.setErrorFlags(0); },
        [](StateData& s) { s.setGpsSatelliteCount(0); },
        [](StateData& s) { s.setGpsGlonassSatelliteCount(0); },
        [](StateData& s) { s.setGpsVisibleSatelliteCount(0); },
        [](StateData& s) { s.setGpsGlonassVisibleSatelliteCount(0); },
        [](StateData& s) { s.setStratum(16); },
        [](StateData& s) { s.setGpsLatitude(55.76); },
        [](StateData& s) { s.setGpsLongitude(0); },
        [](StateData& s) { s.setCurrentSource("NTP"); },
        [](StateData& s) { s.setVersion("1.2.4"); },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(i);
        StateData changed = base;
        changes[i](changed);
        EXPECT_NE(changed, base);
    }

    StateData zero;
    StateData tiny;
    tiny.setGpsLatitude(1e-300);
    EXPECT_NE(zero, tiny) << "0 equals only 0";
}

TEST(StateData, ClearEmptiesEverythingAndTheRecordTravelsInAVariant)
{
    StateData s = StateData::fromVM(filled().toVM());
    s.clear();
    EXPECT_EQ(s, StateData());
    // clear() sets the offset to 0, not to the 2147483647 that fromVM leaves when the offset is
    // absent, and it empties initValues.
    EXPECT_EQ(s.localTimeOffset(), 0);
    EXPECT_TRUE(s.initValues().isEmpty());

    const StateData f = filled();
    // StateData can be stored in and taken back out of a QVariant unchanged.
    EXPECT_EQ(QVariant::fromValue(f).value<StateData>(), f);
}

} // namespace
