/*
 * Tests NtpPacket, a struct whose memory is the NTP wire image: a 48-byte header, then a 4-byte
 * key identifier and a 16-byte digest, 68 bytes in all. The bytesOf helper copies raw memory so
 * the tests can compare exact byte images. The tests cover the three bit fields packed into the
 * first byte, the unsigned 16.16 root delay and root dispersion with their clamping, and the text
 * dump from toString. The dump is checked whole for a zero packet and a server reply, and then one
 * line at a time for each field value.
 */
#include <orb_types/ntp_packet.h>
#include <orb_types/time_point.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QStringList>

#include <cstring>
#include <limits>

using orb::NtpPacket;
using orb::TimePoint;

namespace {

QByteArray bytesOf(const void* data, int size)
{
    // Copies size bytes starting at data, so a whole struct or a single field can be compared byte
    // for byte.
    return QByteArray(static_cast<const char*>(data), size);
}

} // namespace

TEST(NtpPacket, MemoryImageIsTheWireImage)
{
    NtpPacket packet;
    // A zero image exactly 68 bytes long shows that the fields start zeroed and that the struct
    // has no padding.
    EXPECT_EQ(bytesOf(&packet, sizeof packet), QByteArray(68, '\0'));
    EXPECT_EQ(NtpPacket::minimalPacketSize(), 48);
    EXPECT_EQ(NtpPacket::maximalPacketSize(), 68);

    // 0x24 is 00 100 100: LI 0, version 4 and mode 4.
    packet.li_vn_mode = 0x24;
    packet.stratum = 1;
    packet.poll = 6;
    // -20 as a signed byte is 0xec.
    packet.precision = -20;
    // 1.5 s is 0x00018000 in 16.16 and 0.25 s is 0x00004000, each stored most significant byte
    // first.
    packet.setRootDelay(1.5);
    packet.setRootDispersion(0.25);
    packet.identifier.setStringData(QStringLiteral("GPS"));
    // Nanoseconds become a binary fraction of a second: 500000000 becomes 0x80000000, 250000000
    // becomes 0x40000000 and 750000000 becomes 0xc0000000.
    packet.reference = TimePoint(0x01020304, 500000000).toNtpTimeStamp();
    packet.origin = TimePoint(0x05060708, 0).toNtpTimeStamp();
    packet.receive = TimePoint(0x090A0B0C, 250000000).toNtpTimeStamp();
    packet.transmit = TimePoint(0x0D0E0F10, 750000000).toNtpTimeStamp();
    // The key identifier has no setter, so the test stores it in network order itself to get the
    // bytes 11 12 13 14.
    packet.key_id = qToBigEndian(quint32(0x11121314));
    for (int i = 0; i < 16; ++i)
        packet.message_digest[i] = quint8(0xA0 + i);

    const QByteArray expected = QByteArray::fromHex("24 01 06 ec"
                                                    "00 01 80 00"
                                                    "00 00 40 00"
                                                    "47 50 53 00"
                                                    "01 02 03 04 80 00 00 00"
                                                    "05 06 07 08 00 00 00 00"
                                                    "09 0a 0b 0c 40 00 00 00"
                                                    "0d 0e 0f 10 c0 00 00 00"
                                                    "11 12 13 14"
                                                    "a0 a1 a2 a3 a4 a5 a6 a7"
                                                    "a8 a9 aa ab ac ad ae af");
    // Hex with spaces makes a failure message show which byte differs.
    EXPECT_EQ(bytesOf(&packet, sizeof packet).toHex(' '), expected.toHex(' '));
}

TEST(NtpPacket, HeaderBitFieldsKeepTheirNeighbours)
{
    NtpPacket packet;
    // 0x1B is 00 011 011: LI 0, VN 3, mode 3. Each setter must change only its own bits: LI 3
    // gives 0xDB, then VN 4 gives 0xE3, then mode 4 gives 0xE4.
    packet.li_vn_mode = 0x1B;
    packet.setLiFieldValue(3);
    EXPECT_EQ(packet.li_vn_mode, 0xDB);
    packet.setVnFieldValue(4);
    EXPECT_EQ(packet.li_vn_mode, 0xE3);
    packet.setModeFieldValue(4);
    EXPECT_EQ(packet.li_vn_mode, 0xE4);
    EXPECT_EQ(packet.getLiFieldValue(), 3);
    EXPECT_EQ(packet.getVnFieldValue(), 4);
    EXPECT_EQ(packet.getModeFieldValue(), 4);

    // Values wider than their field are cut to it.
    packet.setVnFieldValue(9);
    EXPECT_EQ(packet.li_vn_mode, 0xCC);
    // -1 keeps its low three bits, 111, which gives 0xCF. Below, 5 & 3 is 1, which gives 01 001
    // 111, or 0x4F.
    packet.setModeFieldValue(-1);
    EXPECT_EQ(packet.li_vn_mode, 0xCF);
    packet.setLiFieldValue(5);
    EXPECT_EQ(packet.li_vn_mode, 0x4F);
    packet.setLiFieldValue(-1);
    EXPECT_EQ(packet.li_vn_mode, 0xCF);
}

TEST(NtpPacket, RootDelayAndDispersionUseUnsignedShortFormat)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Seconds given to both setters, the big-endian bytes expected, and the value the getters read
    // back. One grain is 2^-16 s; values are truncated to whole grains and clamped to 0 through
    // 0xffffffff, with NaN giving 0.
    const struct
    {
        double seconds;
        const char* bytes;
        double read_back;
    } cases[] = {
        {1.5, "00018000", 1.5},
        {0.0000152, "00000000", 0.0}, // below one grain: truncated
        {orb::SHORT_FORMAT_GRAIN, "00000001", 0.0000152587890625},
        {32768.0, "80000000", 32768.0}, // top bit set is not negative
        {65535.99999, "ffffffff", 65535.9999847412109375},
        {-0.5, "00000000", 0.0},                       // clamped below
        {70000.0, "ffffffff", 65535.9999847412109375}, // clamped above
        {inf, "ffffffff", 65535.9999847412109375},
        {-inf, "00000000", 0.0},
        {nan, "00000000", 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        NtpPacket packet;
        packet.setRootDelay(c.seconds);
        packet.setRootDispersion(c.seconds);
        EXPECT_EQ(bytesOf(&packet.delay, 4).toHex(), QByteArray(c.bytes));
        EXPECT_EQ(bytesOf(&packet.dispersion, 4).toHex(), QByteArray(c.bytes));
        // Exact double comparison works because every stored value is a whole number of grains,
        // and each of those is exact in a double.
        EXPECT_EQ(packet.getRootDelay(), c.read_back);
        EXPECT_EQ(packet.getRootDispersion(), c.read_back);
    }
}

TEST(NtpPacket, DumpOfZeroPacket)
{
    // Poll and precision are powers of two, so 0 shows as 1 second, and a zero timestamp is the
    // NTP epoch, 1900-01-01. At stratum 0 the identifier prints as a dotted address.
    const QString expected = QStringLiteral("LI: (0) no warning\n"
                                            "VN: 0\n"
                                            "Mode: (0) reserved\n"
                                            "Stratum: (0) kiss-o'-death message\n"
                                            "Poll Interval: 1 seconds\n"
                                            "Precision: (0) 1 s.\n"
                                            "Root Delay: (0x0) 0 s.\n"
                                            "Root Dispersion: (0x0) 0 s.\n"
                                            "Reference Identifier: 0.0.0.0\n"
                                            "Reference Timestamp: 1900-01-01 00:00:00.000000000\n"
                                            "Originate Timestamp: 1900-01-01 00:00:00.000000000\n"
                                            "Receive Timestamp: 1900-01-01 00:00:00.000000000\n"
                                            "Transmit Timestamp: 1900-01-01 00:00:00.000000000\n"
                                            "Key Identifier: \n"
                                            "Message Digest: \n");
    // Comparing std::string values makes gtest print both texts in full on a mismatch.
    EXPECT_EQ(NtpPacket().toString().toStdString(), expected.toStdString());
}

TEST(NtpPacket, DumpOfServerReply)
{
    NtpPacket packet;
    packet.setLiFieldValue(3);
    packet.setVnFieldValue(4);
    packet.setModeFieldValue(4);
    packet.stratum = 1;
    // Poll 17 shows as 2^17 = 131072 seconds, and precision -20 as 2^-20, which is about
    // 9.53674e-07 s.
    packet.poll = 17;
    packet.precision = -20;
    // The hex in the dump is the raw field read as a native integer. On a little-endian host the
    // bytes 00 01 80 00 read as 0x800100, and a dispersion of 16 grains (2^-12 s), bytes 00 00 00
    // 10, reads as 0x10000000.
    packet.setRootDelay(1.5);
    packet.setRootDispersion(0.000244140625);
    packet.identifier.setStringData(QStringLiteral("GPS"));
    // 3760664767 seconds from 1900 is 2019-03-04 05:06:07. 123 ns must survive as .000000123, and
    // 999999999 ns must not round up into the next second.
    packet.reference = TimePoint(3760664767, 123).toNtpTimeStamp();
    packet.origin = TimePoint(3760664768, 500000000).toNtpTimeStamp();
    packet.receive = TimePoint(3760664769, 999999999).toNtpTimeStamp();
    // 2^32 - 1 is the last second an NTP timestamp can hold, 2036-02-07 06:28:15.
    packet.transmit = TimePoint((qint64(1) << 32) - 1, 0).toNtpTimeStamp();

    const QStringList lines = packet.toString().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 16); // fifteen lines, each ended by a line feed
    EXPECT_TRUE(lines.last().isEmpty());
    const char* const expected[15] = {
        "LI: (3) alarm condition (clock not synchronized)",
        "VN: 4",
        "Mode: (4) server",
        "Stratum: (1) primary reference (e.g, syncrhonized by GPS)",
        "Poll Interval: 131072 seconds",
        "Precision: (-20) 9.53674e-07 s.",
        "Root Delay: (0x800100) 1.5 s.",
        "Root Dispersion: (0x10000000) 0.000244141 s.",
        "Reference Identifier: GPS",
        "Reference Timestamp: 2019-03-04 05:06:07.000000123",
        "Originate Timestamp: 2019-03-04 05:06:08.500000000",
        "Receive Timestamp: 2019-03-04 05:06:09.999999999",
        "Transmit Timestamp: 2036-02-07 06:28:15.000000000",
        "Key Identifier: ",
        "Message Digest: ",
    };
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(lines.at(i).toStdString(), expected[i]) << "line " << i + 1;
}

TEST(NtpPacket, DumpLinesForEachFieldValue)
{
    const struct
    {
        int line; // 1-based
        // Sets one field on a zero packet; only the line that shows that field is checked.
        void (*fill)(NtpPacket&);
        const char* text;
    } cases[] = {
        {1, [](NtpPacket& p) { p.setLiFieldValue(1); }, "LI: (1) last minute has 61 seconds"},
        {1, [](NtpPacket& p) { p.setLiFieldValue(2); }, "LI: (2) last minute has 59 seconds"},
        {3, [](NtpPacket& p) { p.setModeFieldValue(1); }, "Mode: (1) symmetric active"},
        {3, [](NtpPacket& p) { p.setModeFieldValue(2); }, "Mode: (2) symmetric passive"},
        {3, [](NtpPacket& p) { p.setModeFieldValue(3); }, "Mode: (3) client"},
        {3, [](NtpPacket& p) { p.setModeFieldValue(5); }, "Mode: (5) broadcast"},
        {3, [](NtpPacket& p) { p.setModeFieldValue(6); },
         "Mode: (6) reserved for NTP control message"},
        {3, [](NtpPacket& p) { p.setModeFieldValue(7); }, "Mode: (7) reserved for private use"},
        {4, [](NtpPacket& p) { p.stratum = 2; },
         "Stratum: (2) secondary reference (synchronized by NTP)"},
        {4, [](NtpPacket& p) { p.stratum = 15; },
         "Stratum: (15) secondary reference (synchronized by NTP)"},
        {4, [](NtpPacket& p) { p.stratum = 16; }, "Stratum: (16) reserved"},
        {4, [](NtpPacket& p) { p.stratum = 255; }, "Stratum: (255) reserved"},
        {5, [](NtpPacket& p) { p.poll = 255; }, "Poll Interval: 5.7896e+76 seconds"},
        {6, [](NtpPacket& p) { p.precision = 3; }, "Precision: (3) 8 s."},
        {6, [](NtpPacket& p) { p.precision = -128; }, "Precision: (-128) 2.93874e-39 s."},
        // Raw bytes 00 00 00 80 read little-endian: the signed delay shows a minus sign, the
        // unsigned dispersion does not.
        {7, [](NtpPacket& p) { p.delay = qToBigEndian(qint32(0x80)); },
         "Root Delay: (0x-80000000) 0.00195313 s."},
        {7, [](NtpPacket& p) { p.delay = qToBigEndian(qint32(0xFFFF)); },
         "Root Delay: (0x-10000) 0.999985 s."},
        {8, [](NtpPacket& p) { p.dispersion = qToBigEndian(quint32(0x80)); },
         "Root Dispersion: (0x80000000) 0.00195313 s."},
        {9,
         [](NtpPacket& p) {
             p.stratum = 2;
             // At stratum 2 the identifier is a dotted IPv4 address.
             p.identifier.setIPv4address(0xC0A80001);
         },
         "Reference Identifier: 192.168.0.1"},
        {9,
         [](NtpPacket& p) {
             p.stratum = 1;
             // At stratum 1 the same bytes, c0 a8 00 01, are read as text, which stops at the zero
             // byte.
             p.identifier.setIPv4address(0xC0A80001);
         },
         "Reference Identifier: \xC0\xA8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        NtpPacket packet;
        c.fill(packet);
        const QStringList lines = packet.toString().split(QLatin1Char('\n'));
        ASSERT_EQ(lines.size(), 16);
        // The expected text is read as Latin-1, so the two raw bytes become the two characters the
        // dump must show.
        EXPECT_EQ(lines.at(c.line - 1).toStdString(), QString::fromLatin1(c.text).toStdString());
    }
}
