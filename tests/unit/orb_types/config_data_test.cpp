/*
 * Unit tests that pin down how ConfigData behaves: the exact key texts, when it counts as valid or
 * standalone, how repeated servers are dropped, how it converts to and from a QVariantMap, what
 * equality compares, what the description says, and that it survives a QVariant round trip. The
 * two helpers build addresses and turn address lists into "host:port" texts, so lists can be
 * compared as plain strings.
 */
#include <orb_types/config_data.h>

#include <gtest/gtest.h>

#include <QVariant>

#include <functional>

namespace {

using orb::ConfigData;
using orb::NetAddressData;
using orb::NetAddressDataList;

NetAddressData address(const QString& host, int port)
{
    NetAddressData a;
    a.setHost(host);
    a.setPort(port);
    return a;
}

// Renders each address with toString, e.g. host "a" and port 1 become "a:1", so a whole list can
// be compared with one EXPECT_EQ.
QStringList texts(const NetAddressDataList& list)
{
    QStringList out;
    for (const NetAddressData& a : list)
        out.append(a.toString());
    return out;
}

TEST(ConfigData, DisplayKeysAreTheMapTexts)
{
    // EXPECT_STREQ compares the characters, not the pointers. These texts are the keys that
    // toVariantMap writes and fromVariantMap reads, so changing a constant breaks saved maps.
    const std::pair<const char*, const char*> keys[] = {
        {orb::config::OFFSET_LIMIT_MS, "offset limit"},
        {orb::config::CORRECTION_STEP_MS, "correction step ms"},
        {orb::config::NTP_SERVERS, "servers"},
        {orb::config::GNSS_SERIAL_PORT_NAME, "gps serial port"},
        {orb::config::GNSS_SERIAL_PORT_BAUD_RATE, "gps serial port baud rate"},
        {orb::config::GNSS_SERIAL_PORT_PPS_PINOUT, "gps serial port pps pinout"},
        {orb::config::GNSS_SENDER_SERIAL_PORT_NAME, "gps sender serial port"},
        {orb::config::GNSS_SENDER_SERIAL_PORT_BAUD_RATE, "gps sender serial port baud rate"},
        {orb::config::DEBUG_LOGGING, "debug logging"},
        {orb::config::ADJTIMEX_TUNING, "adjtimex tuning"},
    };
    for (const auto& key : keys)
        EXPECT_STREQ(key.first, key.second);
}

TEST(ConfigData, ValidityDependsOnTheStepAndStandaloneOnTheSources)
{
    struct Case
    {
        const char* name;
        std::function<void(ConfigData&)> change;
        bool valid;
        bool standalone;
    };
    // The step limit is inclusive: 500 is valid and 501 is not. The offset limit is not checked,
    // since 0xffffffff is still valid. Standalone means no GNSS port and no servers, so either
    // source alone makes it false. A cleared config is invalid only because clear sets the step
    // above 500.
    const Case cases[] = {
        {"default", [](ConfigData&) {}, true, true},
        {"step 500", [](ConfigData& c) { c.setCorrectionStep(500); }, true, true},
        {"step 501", [](ConfigData& c) { c.setCorrectionStep(501); }, false, true},
        {"huge offset limit", [](ConfigData& c) { c.setOffsetLimit(0xffffffffu); }, true, true},
        {"only a GNSS port", [](ConfigData& c) { c.setGpsSerialPort("ttyS0"); }, true, false},
        {"only one server", [](ConfigData& c) { c.setServerList({address("pool.ntp.org", 123)}); },
         true, false},
        {"cleared", [](ConfigData& c) { c.clear(); }, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigData config;
        // Every case starts from a fresh default config, so changes from earlier cases don't carry
        // over.
        c.change(config);
        EXPECT_EQ(config.isValid(), c.valid);
        EXPECT_EQ(config.isStandalone(), c.standalone);
    }

    ConfigData fresh;
    EXPECT_EQ(fresh.offsetLimit(), 0u);
    EXPECT_EQ(fresh.correctionStep(), 25u);
    fresh.setOffsetLimit(100);
    fresh.setGpsSerialPort("ttyS0");
    fresh.setServerList({address("a", 1)});
    fresh.clear();
    EXPECT_EQ(fresh.offsetLimit(), 0u);
    // clear does not restore the default step of 25. It sets the step to the largest unsigned
    // value.
    EXPECT_EQ(fresh.correctionStep(), 4294967295u);
    EXPECT_TRUE(fresh.serverList().isEmpty());
    EXPECT_TRUE(fresh.gpsSerialPort().isEmpty());
}

TEST(ConfigData, SetServerListKeepsTheLastOfRepeatedAddresses)
{
    struct Case
    {
        const char* name;
        NetAddressDataList given;
        QStringList kept;
    };
    // Of two equal addresses the earlier one is dropped. For example a,b,a,d keeps only the second
    // "a", giving b,a,d. Addresses count as equal only when host and port both match.
    const Case cases[] = {
        {"repeat moves to its last place",
         {address("a", 123), address("b", 123), address("a", 123), address("d", 123)},
         {"b:123", "a:123", "d:123"}},
        {"three equal", {address("a", 1), address("a", 1), address("a", 1)}, {"a:1"}},
        {"two different", {address("b", 1), address("a", 1)}, {"b:1", "a:1"}},
        {"same host, other ports", {address("a", 1), address("a", 2)}, {"a:1", "a:2"}},
        {"empty", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConfigData config;
        config.setServerList(c.given);
        EXPECT_EQ(texts(config.serverList()), c.kept);
    }
}

TEST(ConfigData, ConvertsToAndFromTheConfigurationMap)
{
    ConfigData config;
    config.setOffsetLimit(1000);
    config.setCorrectionStep(40);
    config.setServerList({address("10.0.0.1", 123), address("time.example", 4123)});
    config.setGpsSerialPort("/dev/ttyS1");

    const QVariantMap map = config.toVariantMap();
    // Only four entries are written. The other keys, such as debug logging, are absent from the
    // map.
    EXPECT_EQ(map.size(), 4);
    // Both numbers are stored as QMetaType::UInt rather than int, so readers that check the type
    // see unsigned values.
    EXPECT_EQ(map.value("offset limit").userType(), int(QMetaType::UInt));
    EXPECT_EQ(map.value("offset limit").toUInt(), 1000u);
    EXPECT_EQ(map.value("correction step ms").userType(), int(QMetaType::UInt));
    EXPECT_EQ(map.value("correction step ms").toUInt(), 40u);
    EXPECT_EQ(map.value("servers").toStringList(),
              (QStringList{"10.0.0.1:123", "time.example:4123"}));
    EXPECT_EQ(map.value("gps serial port").toString(), "/dev/ttyS1");

    EXPECT_EQ(ConfigData::fromVariantMap(map), config);
}

TEST(ConfigData, FromMapTakesWhatIsThereAndZeroForTheRest)
{
    const ConfigData empty = ConfigData::fromVariantMap({});
    EXPECT_EQ(empty.offsetLimit(), 0u);
    // A step missing from the map becomes 0, and 0 is still at most 500, which is why isValid
    // holds here.
    EXPECT_EQ(empty.correctionStep(), 0u) << "a missing step is 0, not the default 25";
    EXPECT_TRUE(empty.serverList().isEmpty());
    EXPECT_TRUE(empty.gpsSerialPort().isEmpty());
    EXPECT_TRUE(empty.isValid());

    const ConfigData odd = ConfigData::fromVariantMap({
        {"offset limit", "many"},
        {"correction step ms", "30"},
        {"servers", QStringList{"a", "b:5", "a", "c:1:2"}},
        {"debug logging", true},
    });
    // "many" does not convert to a number, so the limit falls back to 0. The string "30" does
    // convert, giving 30.
    EXPECT_EQ(odd.offsetLimit(), 0u);
    EXPECT_EQ(odd.correctionStep(), 30u);
    // Default port, repeats kept, a text that does not parse kept as an empty address.
    EXPECT_EQ(texts(odd.serverList()), (QStringList{"a:123", "b:5", "a:123", ":0"}));
}

TEST(ConfigData, EqualityNeedsTheSameServersInTheSameOrder)
{
    ConfigData first;
    first.setServerList({address("a", 1), address("b", 1)});
    ConfigData second;
    second.setServerList({address("b", 1), address("a", 1)});
    // Server order counts, so the same two addresses in swapped order are unequal.
    EXPECT_NE(first, second);
    second.setServerList(first.serverList());
    EXPECT_EQ(first, second);

    // Changing any one of these four fields alone must make the copy unequal to the original.
    const std::function<void(ConfigData&)> changes[] = {
        [](ConfigData& c) { c.setOffsetLimit(1); },
        [](ConfigData& c) { c.setCorrectionStep(26); },
        [](ConfigData& c) { c.setGpsSerialPort("x"); },
        [](ConfigData& c) { c.setServerList({address("a", 1)}); },
    };
    for (const auto& change : changes) {
        ConfigData changed = first;
        change(changed);
        EXPECT_FALSE(changed == first);
    }
}

TEST(ConfigData, DescriptionHasFourLines)
{
    ConfigData config;
    // The default config gives "not set" lines for the port and the servers. Once set, the servers
    // are joined with ", ".
    EXPECT_EQ(config.description(), (QStringList{"GPS port is not set", "Servers are not set",
                                                 "Corr. limit: 0", "Max. Corr. step: 25"}));
    config.setGpsSerialPort("ttyS0");
    config.setServerList({address("a", 1), address("b", 2)});
    config.setOffsetLimit(300);
    EXPECT_EQ(config.description(), (QStringList{"GPS port: ttyS0", "Servers: a:1, b:2",
                                                 "Corr. limit: 300", "Max. Corr. step: 25"}));
}

TEST(ConfigData, TravelsInAVariant)
{
    ConfigData config;
    config.setGpsSerialPort("ttyS3");
    const QVariant v = QVariant::fromValue(config);
    // Storing the config in a QVariant and reading it back gives an equal value.
    EXPECT_EQ(v.value<ConfigData>(), config);
}

} // namespace
