/*
 * Tests NetAddressData, a host and port pair that is parsed from "host:port" text, checked with
 * isValid, printed back with toString, compared and sorted, and carried in a QVariant. Values are
 * built in one of two ways: through the local address helper, which sets the host and port
 * directly, or through fromString with a default port. Most cases use 4000 as that default so the
 * tables show when it is taken; the length cases use NTP_DEFAULT_PORT. Each test then reads the
 * result back through host(), port(), isValid(), toString() or the comparison operators.
 */
#include <orb_types/net_address_data.h>

#include <gtest/gtest.h>

#include <QStringList>
#include <QVariant>

using orb::NetAddressData;

namespace {

// `count` labels of 63 letters joined by dots.
QString labels(int count, char letter)
{
    // Each label is 63 characters and count labels add count - 1 dots, so labels(3, 'a') is 3 * 63
    // + 2 = 191 characters long.
    QStringList list;
    for (int i = 0; i < count; ++i)
        list.append(QString(63, QLatin1Char(letter)));
    return list.join(QLatin1Char('.'));
}

// Sets the fields without parsing, so a host that fromString would split or refuse can still be
// stored and then judged by isValid alone.
NetAddressData address(const QString& host, int port)
{
    NetAddressData a;
    a.setHost(host);
    a.setPort(port);
    return a;
}

} // namespace

TEST(NetAddressData, DefaultAndClearedAreEmpty)
{
    NetAddressData a;
    EXPECT_EQ(a.host(), QString());
    EXPECT_EQ(a.port(), 0);
    EXPECT_FALSE(a.isValid());
    // toString is the host, a colon and the port, so an empty host with port 0 prints as ":0".
    EXPECT_EQ(a.toString(), QStringLiteral(":0"));

    a = address(QStringLiteral("ntp.example.org"), 123);
    // clear must bring back exactly the default-constructed value, with a null host as well as
    // port 0.
    a.clear();
    EXPECT_EQ(a, NetAddressData());
    EXPECT_EQ(NetAddressData::NTP_DEFAULT_PORT, 123);
}

TEST(NetAddressData, ParsesHostAndPort)
{
    // One parse case: the text given to fromString, the host and port it must yield, and its
    // validity. Blanks around host and port are trimmed only when a colon is present. A port that
    // is empty, out of range, signed, hexadecimal or not a number gives 0, not the default. Only
    // text with no colon takes the default. Text with more than one colon, as in an IPv6 form,
    // gives an empty host and port 0.
    const struct
    {
        const char* text;
        QString host;
        int port;
        bool valid;
    } cases[] = {
        {"ntp.example.org:123", QStringLiteral("ntp.example.org"), 123, true},
        {"ntp.example.org", QStringLiteral("ntp.example.org"), 4000, true},
        {"192.168.0.1:65535", QStringLiteral("192.168.0.1"), 65535, true},
        {" ntp.example.org\t:124", QStringLiteral("ntp.example.org"), 124, true},
        {" ntp.example.org", QStringLiteral(" ntp.example.org"), 4000, false}, // not trimmed
        {"ntp.example.org:", QStringLiteral("ntp.example.org"), 0, false},
        {"ntp.example.org:70000", QStringLiteral("ntp.example.org"), 0, false},
        {"ntp.example.org:-1", QStringLiteral("ntp.example.org"), 0, false},
        {"ntp.example.org:12a", QStringLiteral("ntp.example.org"), 0, false},
        {"ntp.example.org:0x7b", QStringLiteral("ntp.example.org"), 0, false},
        {":123", QString(), 123, false},
        {"fe80::1", QString(), 0, false},
        {"::1:123", QString(), 0, false},
        {"", QString(), 4000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // 4000 appears in no text, so a port of 4000 in the table can only mean that the default
        // was used.
        const NetAddressData a = NetAddressData::fromString(QString::fromLatin1(c.text), 4000);
        EXPECT_EQ(a.host(), c.host);
        EXPECT_EQ(a.port(), c.port);
        EXPECT_EQ(a.isValid(), c.valid);
    }
}

TEST(NetAddressData, ValidatesHostAndPort)
{
    // Host and port are set directly, so these cases test the validator alone: ports 1 to 65535,
    // and labels of letters, digits and inner hyphens.
    const struct
    {
        const char* host;
        int port;
        bool valid;
    } cases[] = {
        {"ntp.example.org", 123, true},
        {"a", 1, true},
        {"my-host.local", 65535, true},
        {"10.0.0.255", 123, true},
        {"300.1.1.1", 123, true}, // digits-only labels pass as a host name
        {"ntp.example.org", 0, false},
        {"ntp.example.org", 65536, false},
        {"ntp.example.org", -123, false},
        {"", 123, false},
        {"-leading.example.org", 123, false},
        {"trailing-.example.org", 123, false},
        {"under_score.example.org", 123, false},
        {"ntp.example.org.", 123, false},
        {"ntp..example.org", 123, false},
        {"ntp example.org", 123, false},
        {"ntp.example.org\n", 123, false},
        {"10.0.0.1\n", 123, false},
    };
    for (const auto& c : cases) {
        // The trace shows the host and port of a failing case. A host with a line feed prints
        // across two lines.
        SCOPED_TRACE(testing::Message() << c.host << " " << c.port);
        EXPECT_EQ(address(QString::fromLatin1(c.host), c.port).isValid(), c.valid);
    }
}

// A name the resolver would refuse or that could only fill the log: too long, a label too long,
// or a character no host name has. What passed before still passes.
TEST(NetAddressData, TakesOnlyWhatCanBeAHostName)
{
    const QString label63(63, QLatin1Char('a'));
    // 63 is the longest label these cases accept; 64 is one over.
    const QString label64(64, QLatin1Char('a'));
    // Four labels, 63 + 1 + 63 + 1 + 63 + 1 + 61 characters.
    const QString name253 = labels(3, 'a') + "." + QString(61, QLatin1Char('b'));
    // 254 characters, one more than the longest name these cases accept.
    const QString name254 = name253 + QLatin1Char('b');
    // As long as the whole of an HTTP request or a control-panel message can make it.
    const QString huge = labels(250, 'a');
    // Each case is a label for the trace, the text given to fromString, and whether the parsed
    // value must be valid. A ":124" suffix is cut off as the port, so the length limits apply to
    // the host only.
    const struct
    {
        const char* name;
        QString text;
        bool valid;
    } cases[] = {
        {"253 characters", name253, true},
        {"253 characters and a port", name253 + ":124", true},
        {"254 characters", name254, false},
        {"254 characters and a port", name254 + ":124", false},
        {"16000 characters", huge, false},
        {"one label of 63", label63 + ".example.org", true},
        {"one label of 64", label64 + ".example.org", false},
        {"a last label of 64", "example." + label64, false},
        {"only a label of 64", label64, false},
        {"digits and hyphens", "ntp-2.0pool.example-1.org", true},
        {"dotted IPv4", "192.168.10.1", true},
        {"dotted IPv4 with a port", "192.168.10.1:10123", true},
        {"underscore", "ntp_1.example.org", false},
        {"blank inside", "ntp 1.example.org", false},
        {"blank at the end", "ntp.example.org ", false},
        {"tab", "ntp.example.org\t", false},
        {"escape character", QStringLiteral("ntp\x1b[2J.example.org"), false},
        {"line feed", "ntp.example.org\nInfo forged", false},
        {"NUL", QString::fromLatin1("ntp.example.org\0evil", 20), false},
        {"non-ASCII letter", QStringLiteral("ntp.\u00e9xample.org"), false},
        {"slash", "ntp.example.org/x", false},
        {"trailing dot", "ntp.example.org.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const NetAddressData a =
            NetAddressData::fromString(c.text, NetAddressData::NTP_DEFAULT_PORT);
        // On a failure the host length is printed, which tells the length cases apart.
        EXPECT_EQ(a.isValid(), c.valid) << a.host().size();
    }
}

TEST(NetAddressData, TextFormRoundTrips)
{
    // A host that looks like a placeholder must come out as it was stored, or a saved server
    // list would change.
    const struct
    {
        // The stored host, and the text that toString must give for it with port 123.
        QString host;
        const char* text;
    } cases[] = {
        {QStringLiteral("ntp.example.org"), "ntp.example.org:123"},
        {QStringLiteral("a%1b"), "a%1b:123"},
        {QStringLiteral("%2"), "%2:123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const NetAddressData a = address(c.host, 123);
        EXPECT_EQ(a.toString(), QString::fromLatin1(c.text));
        // Parsing the printed text with a different default port (4000) must give back an equal
        // value, so the port from the text wins over the default.
        EXPECT_EQ(NetAddressData::fromString(a.toString(), 4000), a);
    }
}

TEST(NetAddressData, ComparesExactlyAndOrdersByText)
{
    const NetAddressData a = address(QStringLiteral("host"), 123);
    // Equality compares host and port exactly; the case of the host counts, as the "Host" line
    // below shows.
    EXPECT_EQ(a, address(QStringLiteral("host"), 123));
    EXPECT_NE(a, address(QStringLiteral("Host"), 123));
    EXPECT_NE(a, address(QStringLiteral("host"), 124));

    const NetAddressData b = address(QStringLiteral("host"), 1230);
    // "host:123" is a prefix of "host:1230", so it sorts first.
    EXPECT_TRUE(a < b);
    EXPECT_TRUE(b > a);
    EXPECT_FALSE(b < a);
    EXPECT_FALSE(a < a);
    EXPECT_FALSE(a > a);
    // Text order, not numeric: "host:99" sorts after "host:123".
    EXPECT_TRUE(address(QStringLiteral("host"), 99) > a);

    orb::NetAddressDataList list = {b, address(QStringLiteral("a"), 9), a};
    // std::sort uses operator<, which gives "a:9", "host:123", "host:1230".
    std::sort(list.begin(), list.end());
    EXPECT_EQ(list, (orb::NetAddressDataList{address(QStringLiteral("a"), 9), a, b}));
}

TEST(NetAddressData, TravelsInAVariant)
{
    const orb::NetAddressDataList list = {address(QStringLiteral("ntp.example.org"), 123)};
    // A list put into a QVariant must come back out equal to the list that went in.
    const QVariant variant = QVariant::fromValue(list);
    EXPECT_EQ(variant.value<orb::NetAddressDataList>(), list);
}
