/*
 * Tests BinrFramer, which takes bytes one at a time, cuts DLE-delimited frames out of them and
 * passes each finished frame to a handler, counting what it sees in BinrFramerMetrics. The fixture
 * collects every delivered frame in a list and supplies a clock it controls, so timestamps are
 * checked exactly. Counters are read through the Qt property system. This lets a table case name
 * only the counters it expects to move while every other counter is still compared against its
 * default. Cases cover junk before a frame, frames split across pushes, DLE inside the checksum,
 * recovery after damaged sequences, the size cap, timestamps and session reset.
 */
#include <orb_gnss/binr_framer.h>

#include <gtest/gtest.h>

#include <QMetaProperty>

#include <map>
#include <string>

namespace {

using orb::BinrFramer;
using orb::BinrFramerMetrics;
using orb::BinrRawFrame;
using namespace std::chrono_literals;

QByteArray hex(const char* text)
{
    return QByteArray::fromHex(text);
}

// Counters by property name, so that a case lists only the ones it expects to move.
std::map<std::string, qlonglong> counters(const BinrFramerMetrics& metrics)
{
    // Starting at propertyOffset reads only the properties BinrFramerMetrics declares itself;
    // readOnGadget works on the plain struct without any QObject.
    std::map<std::string, qlonglong> out;
    const QMetaObject& meta = BinrFramerMetrics::staticMetaObject;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
        out[meta.property(i).name()] = meta.property(i).readOnGadget(&metrics).toLongLong();
    return out;
}

class BinrFramerTest : public ::testing::Test
{
protected:
    // Feeds the bytes singly, as a port reader would.
    void push(const QByteArray& bytes)
    {
        for (char byte : bytes)
            framer.push(byte);
    }

    // Starts at 5 s, so a stamp from this clock differs from the default time point that a session
    // reset restores.
    std::chrono::steady_clock::time_point now{5s};
    QList<BinrRawFrame> frames;
    // Declared after frames and now, because its lambdas capture this and members are built in
    // declaration order.
    BinrFramer framer{[this](const BinrRawFrame& frame) { frames.append(frame); },
                      [this] { return now; }};
};

TEST_F(BinrFramerTest, SkipsJunkAndRepeatedDleBeforeAFrame)
{
    // Two junk bytes and then three DLEs: the first two DLEs are skipped as repeats and the third
    // opens the frame that gets delivered.
    push(hex("AB CD 10 10 10 1B 10 FF 5A A3 10 03"));

    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(frames[0], hex("10 1B 10 FF 5A A3 10 03"));
    auto c = counters(framer.metrics());
    EXPECT_EQ(c["push_cnt"], 12);
    EXPECT_EQ(c["missed_dle_at_start"], 2);
    EXPECT_EQ(c["dle_skip_at_start"], 2);
    EXPECT_EQ(c["frames_send_cnt"], 1);
    // Only the 8 bytes of the delivered frame count here, not the 12 bytes pushed.
    EXPECT_EQ(c["frames_send_bytes_total"], 8);
    EXPECT_EQ(c["reset_fail_cnt"], 0);
}

TEST_F(BinrFramerTest, DeliversAFrameSplitAcrossReadsOnlyWhenItEnds)
{
    // The cuts fall right after a DLE and between the closing DLE and the ETX, so the framer must
    // carry its state across pushes and deliver nothing before the ETX.
    const QByteArray frame = hex("10 1B 10 10 10 FF D0 A2 10 03");
    push(frame.left(3));
    push(frame.mid(3, 6));
    EXPECT_TRUE(frames.isEmpty());
    push(frame.mid(9));
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(frames[0], frame);
}

TEST_F(BinrFramerTest, TakesDleInTheChecksumAsAChecksumByte)
{
    // Each checksum contains a DLE byte, which must be taken as data rather than as an escape or a
    // frame start, so both frames pass without any reset.
    push(hex("10 20 35 10 FF 10 60 10 03"));
    push(hex("10 20 32 10 FF F7 10 10 03"));

    ASSERT_EQ(frames.size(), 2);
    EXPECT_EQ(frames[0], hex("10 20 35 10 FF 10 60 10 03"));
    EXPECT_EQ(frames[1], hex("10 20 32 10 FF F7 10 10 03"));
    EXPECT_EQ(framer.metrics().reset_fail_cnt, 0);
}

struct RecoveryCase
{
    const char* name;
    const char* input;
    std::map<std::string, qlonglong> moved; // counters besides push_cnt and the send counters
    // The frames expected from the input, in order.
    std::vector<const char*> delivered;
};

// A well-formed frame placed after most damaged sequences, to show the framer is back in step.
const char* const GOOD = "10 1B 10 FF 5A A3 10 03";

// Every damaged sequence costs at most the frame it is in: the frame after it arrives whole.
const RecoveryCase RECOVERY_CASES[] = {
    {"ETX right after the opening DLE",
     "10 03 10 1B 10 FF 5A A3 10 03",
     {{"etx_unexpected_at_start", 1}, {"reset_fail_cnt", 1}},
     {GOOD}},
    {"CRC marker right after the opening DLE",
     "10 FF 10 1B 10 FF 5A A3 10 03",
     {{"crc_unexpected_at_start", 1}, {"reset_fail_cnt", 1}},
     {GOOD}},
    {"frame ends before its checksum",
     "10 1B 01 10 03 10 1B 10 FF 5A A3 10 03",
     {{"etx_without_crc", 1}, {"reset_fail_cnt", 1}},
     {GOOD}},
    // A lone DLE in the data (the CRC marker is missing) opens a frame whose id is 02h.
    {"missing CRC marker",
     "10 1B 01 10 02 10 FF 42 20 10 03",
     {{"dle_unexpected_start_new_frame", 1}, {"reset_fail_cnt", 1}},
     {"10 02 10 FF 42 20 10 03"}},
    {"no DLE after the checksum",
     "10 1B 10 FF 5A A3 55 10 1B 10 FF 5A A3 10 03",
     {{"dle_after_crc_not_received", 1}, {"reset_fail_cnt", 1}, {"missed_dle_at_start", 0}},
     {GOOD}},
    // The second checksum byte was 10h: taken as the opening DLE of the frame with id 1Bh.
    {"no DLE after a checksum ending in DLE",
     "10 20 32 10 FF F7 10 1B 10 FF 5A A3 10 03",
     {{"dle_after_crc_not_received", 1}, {"reset_fail_cnt", 1}},
     {GOOD}},
    // The checksum bytes, DLE and the byte after it are read again as the start of a new frame,
    // so the frame that really began there still yields its packet.
    {"no ETX after the closing DLE",
     "10 1B 10 FF 5A A3 10 27 01 10 FF 50 8F 10 03",
     {{"etx_not_received_at_end", 1}, {"reset_fail_cnt", 1}},
     {"10 5A A3 10 27 01 10 FF 50 8F 10 03"}},
};

TEST_F(BinrFramerTest, RecoversFromDamagedSequences)
{
    for (const auto& c : RECOVERY_CASES) {
        SCOPED_TRACE(c.name);
        // A new framer for each case, using the default clock, so counters cannot leak from one
        // case to the next; it shares the fixture's list of frames, which is cleared next.
        BinrFramer fresh{[this](const BinrRawFrame& frame) { frames.append(frame); }};
        frames.clear();
        const QByteArray input = hex(c.input);
        for (char byte : input)
            fresh.push(byte);

        // Starting from default metrics means every counter is compared, and any counter a case
        // does not name must stay at its default.
        std::map<std::string, qlonglong> expected = counters(BinrFramerMetrics());
        expected["push_cnt"] = input.size();
        for (const char* frame : c.delivered) {
            ++expected["frames_send_cnt"];
            expected["frames_send_bytes_total"] += hex(frame).size();
        }
        // Applied last, so a case can also pin a counter to 0, as the missing-DLE-after-checksum
        // case does for missed_dle_at_start.
        for (const auto& moved : c.moved)
            expected[moved.first] = moved.second;
        EXPECT_EQ(counters(fresh.metrics()), expected);

        // ASSERT first, because the loop below indexes frames by the expected count.
        ASSERT_EQ(frames.size(), static_cast<int>(c.delivered.size()));
        for (size_t i = 0; i < c.delivered.size(); ++i)
            EXPECT_EQ(frames[static_cast<int>(i)].toHex(' '), hex(c.delivered[i]).toHex(' '));
    }
}

TEST_F(BinrFramerTest, RecoveredFrameStillYieldsItsPacket)
{
    // The damaged input from the table: the frame recovered from inside it must still give the
    // packet of the frame that really began there.
    push(hex("10 1B 10 FF 5A A3 10 27 01 10 FF 50 8F 10 03"));
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(frames[0].toPacket(QDataStream::LittleEndian), hex("27 01"));
}

QByteArray frameWithBodySize(int bodySize)
{
    // Body: id, data without DLE, then DLE, CRC marker, two checksum bytes, DLE, ETX.
    const QByteArray data(bodySize - 7, '\x20');
    // Neither the fill byte nor the id is a DLE, so no byte is doubled. The frame is then exactly
    // the opening DLE plus bodySize bytes, and the data takes 7 bytes less than bodySize.
    return orb::BinrRawPacket(QByteArray(1, '\x41') + data).toFrame(QDataStream::LittleEndian);
}

TEST_F(BinrFramerTest, DeliversTheLargestFrameItAcceptsWhole)
{
    // Exactly at the limit: a body of MAX_FRAME_BODY_SIZE plus the opening DLE.
    const BinrRawFrame largest = frameWithBodySize(BinrFramer::MAX_FRAME_BODY_SIZE);
    ASSERT_EQ(largest.size(), BinrFramer::MAX_FRAME_BODY_SIZE + 1);
    push(largest);

    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(frames[0], largest);
    EXPECT_EQ(framer.metrics().bytes_skipped_after_limit_frame_size, 0);
}

TEST_F(BinrFramerTest, DropsAFrameOneByteTooLong)
{
    // One byte over the limit: its ETX no longer fits, so nothing is delivered.
    const BinrRawFrame tooLong = frameWithBodySize(BinrFramer::MAX_FRAME_BODY_SIZE + 1);
    push(tooLong);

    EXPECT_TRUE(frames.isEmpty());
    // The ETX was refused, then the frame of 1033 bytes kept was dropped.
    EXPECT_EQ(framer.metrics().bytes_skipped_after_limit_frame_size, 1 + 1033);
    EXPECT_EQ(framer.metrics().frames_send_cnt, 0);
}

TEST_F(BinrFramerTest, CapsAnEndlessFrameAndResynchronisesAfterIt)
{
    // An opening DLE and then 2000 fill bytes with no end: 1033 bytes are held, the DLE plus 1032
    // fill bytes, and the other 968 count as skipped.
    push(hex("10"));
    push(QByteArray(2000, '\x20'));
    EXPECT_EQ(framer.metrics().bytes_skipped_after_limit_frame_size, 2000 - 1032);

    // The overlong frame's tail arrives: these six bytes are skipped, and at its end the 1033 held
    // bytes are dropped as well.
    push(hex("10 FF 00 00 10 03"));
    EXPECT_TRUE(frames.isEmpty());
    EXPECT_EQ(framer.metrics().bytes_skipped_after_limit_frame_size, 2000 - 1032 + 6 + 1033);

    // The next whole frame is delivered, so the cap costs only the overlong frame.
    push(hex(GOOD));
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(frames[0], hex(GOOD));
}

TEST_F(BinrFramerTest, StampsBytesAndFramesWithTheSteadyClock)
{
    // The frame's bytes come at 5 s, its end at 7 s and a junk byte at 9 s. The frame is stamped
    // when it completes, while every byte, junk included, moves last_push_received.
    push(hex("10 1B 10 FF 5A A3"));
    now = std::chrono::steady_clock::time_point{7s};
    push(hex("10 03"));
    now = std::chrono::steady_clock::time_point{9s};
    push(hex("AA"));

    auto metrics = framer.metrics();
    EXPECT_EQ(metrics.last_push_received, std::chrono::steady_clock::time_point{9s});
    EXPECT_EQ(metrics.last_frame_send_received, std::chrono::steady_clock::time_point{7s});
}

TEST_F(BinrFramerTest, SessionResetDropsHalfAFrameAndForgetsTimesButNotCounters)
{
    push(hex(GOOD));
    push(hex("10 27 01 10"));
    // Drops the half frame, so its remaining bytes arrive without context. Counters keep growing
    // across the reset: 8 + 4 + 5 makes 17 pushes.
    framer.resetSession();
    push(hex("FF 50 8F 10 03"));

    EXPECT_EQ(frames.size(), 1);
    auto metrics = framer.metrics();
    EXPECT_EQ(metrics.frames_send_cnt, 1);
    EXPECT_EQ(metrics.push_cnt, 17);
    // FF 50 8F are junk, then 10 03 is an ETX right after an opening DLE.
    EXPECT_EQ(metrics.missed_dle_at_start, 3);
    EXPECT_EQ(metrics.etx_unexpected_at_start, 1);
    EXPECT_EQ(metrics.last_frame_send_received, std::chrono::steady_clock::time_point{});

    // The bytes pushed after the first reset stamped last_push_received again; a second reset with
    // no push since shows that this stamp is cleared too.
    framer.resetSession();
    EXPECT_EQ(framer.metrics().last_push_received, std::chrono::steady_clock::time_point{});
}

TEST(BinrFramerWithoutHandler, DiscardsFramesWithoutCountingThem)
{
    // With an empty handler, the good frame's 8 bytes count as pushes but no frame counts as sent.
    BinrFramer framer{{}};
    for (char byte : hex(GOOD))
        framer.push(byte);
    EXPECT_EQ(framer.metrics().frames_send_cnt, 0);
    EXPECT_EQ(framer.metrics().push_cnt, 8);
}

} // namespace
