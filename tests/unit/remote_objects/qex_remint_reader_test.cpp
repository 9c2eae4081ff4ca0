/*
 * Tests for the reader that cuts a byte stream into packets, each framed as a four-byte big-endian
 * length followed by that many bytes and delivered through dataFormed. The cases split the stream
 * at arbitrary call boundaries and check several limits: lengths above the maximum are refused
 * with a warning and packetTooLarge, the warnings pass through the logger's rate limiter, held
 * bytes are capped, and an unfinished frame has a deadline. ReaderTest provides one reader with a
 * spy on dataFormed. Tests that need a clean reader per case or several readers build their own.
 * StderrCapture redirects descriptor 2 so the rate-limiter test can count the lines actually
 * written.
 */
#include <remote_objects/qex_remint_reader.h>

#include "remote_objects_test_support.h"

#include <orb_core/logger.h>

#include <gtest/gtest.h>
#include <message_capture.h>

#include <QFile>
#include <QSignalSpy>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using remint_test::hex;

// What the reader writes straight to standard error while this object lives.
class StderrCapture
{
public:
    StderrCapture() : m_file(std::tmpfile())
    {
        // Flush first, so text buffered before the capture goes to the real stderr rather than
        // into the file.
        std::fflush(stderr);
        // Keep a duplicate of the original stderr so the destructor can put it back with dup2.
        m_saved = dup(STDERR_FILENO);
        // From here on, anything written to descriptor 2, through stdio or directly, lands in the
        // temporary file.
        dup2(fileno(m_file), STDERR_FILENO);
    }
    ~StderrCapture()
    {
        // Flush before restoring, or buffered lines would reach the real stderr instead of the
        // file.
        std::fflush(stderr);
        dup2(m_saved, STDERR_FILENO);
        close(m_saved);
        std::fclose(m_file);
    }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const
    {
        // Push any stdio-buffered output into the file before reading it back.
        std::fflush(stderr);
        std::string text;
        // The shared file offset sits at the end after writing, so reading has to start from the
        // beginning.
        std::rewind(m_file);
        for (int c = std::fgetc(m_file); c != EOF; c = std::fgetc(m_file)) {
            text += char(c);
        }
        return text;
    }

private:
    std::FILE* m_file;
    int m_saved;
};

class ReaderTest : public ::testing::Test
{
protected:
    // Collects the first argument of each dataFormed emission, in the order they were emitted.
    std::vector<QByteArray> packets() const
    {
        std::vector<QByteArray> result;
        for (const QList<QVariant>& emission : spy) {
            result.push_back(emission.at(0).toByteArray());
        }
        return result;
    }

    QexRemintReader reader;
    QSignalSpy spy{&reader, &QexRemintReader::dataFormed};
};

struct StreamCase
{
    const char* name;
    std::vector<QByteArray> calls;
    std::vector<QByteArray> packets;
};

// Turns a stream into one call per byte; the 13-byte twoFrames stream becomes 13 calls, so every
// prefix and packet boundary falls between calls.
std::vector<QByteArray> oneBytePerCall(const QByteArray& stream)
{
    std::vector<QByteArray> calls;
    for (const char byte : stream) {
        calls.emplace_back(1, byte);
    }
    return calls;
}

TEST_F(ReaderTest, CutsPacketsOutOfTheStreamWhateverTheCallBoundaries)
{
    // Lengths 3 ("abc") and 2 ("de"): 4+3+4+2 = 13 bytes.
    const QByteArray twoFrames = hex("00000003 616263 00000002 6465");
    const StreamCase cases[] = {
        {"one frame in one call", {hex("00000003 616263")}, {"abc"}},
        {"one byte per call", oneBytePerCall(twoFrames), {"abc", "de"}},
        {"two frames in one call", {twoFrames}, {"abc", "de"}},
        {"a frame and two bytes of the next prefix, then the rest",
         {hex("00000003 616263 0000"), hex("0002 6465")},
         {"abc", "de"}},
        {"prefix split one and three", {hex("00"), hex("000003 616263")}, {"abc"}},
        {"packet split across calls", {hex("00000003 61"), hex("62"), hex("63")}, {"abc"}},
        {"empty packets", {hex("00000000 00000001 7a 00000000")}, {"", "z", ""}},
        {"an empty call changes nothing", {hex("000000"), QByteArray(), hex("01 7a")}, {"z"}},
    };
    // Each case gets a fresh reader and spy, so a partial frame left by one case cannot leak into
    // the next.
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        QexRemintReader reader;
        QSignalSpy spy(&reader, &QexRemintReader::dataFormed);
        for (const QByteArray& call : c.calls) {
            reader.addData(call);
        }
        std::vector<QByteArray> packets;
        for (const QList<QVariant>& emission : spy) {
            packets.push_back(emission.at(0).toByteArray());
        }
        EXPECT_EQ(packets, c.packets);
    }
}

TEST_F(ReaderTest, DeliversALargePacketArrivingInPiecesIntact)
{
    // The value depends on both i*7 and i/251, so a chunk delivered out of place or twice would
    // change the content.
    QByteArray packet(3 * 1024 * 1024 + 17, '\0');
    for (int i = 0; i < packet.size(); ++i) {
        packet[i] = char(i * 7 + i / 251);
    }
    const QByteArray stream = remint_test::field(packet);
    // Slices of 64 KiB: the 3145749-byte stream takes 49 calls, and the prefix arrives with the
    // first.
    for (int at = 0; at < stream.size(); at += 65536) {
        reader.addData(stream.mid(at, 65536));
    }
    ASSERT_EQ(spy.count(), 1);
    EXPECT_TRUE(spy.at(0).at(0).toByteArray() == packet);
}

TEST_F(ReaderTest, RefusesALengthAboveTheLimitAndReadsTheNextCallAsANewFrame)
{
    // The first is one above the largest accepted length, 0x06400000 (100 MiB, accepted below);
    // the second is the largest 32-bit value.
    const char* const tooLarge[] = {"06400001", "ffffffff"};
    for (const char* prefix : tooLarge) {
        SCOPED_TRACE(prefix);
        QexRemintReader reader;
        QSignalSpy spy(&reader, &QexRemintReader::dataFormed);
        QSignalSpy refused(&reader, &QexRemintReader::packetTooLarge);
        // Fourteen bytes in one call: a good frame, the refused prefix, then a frame that must be
        // discarded.
        const QByteArray call = hex("00000001 61") + hex(prefix) + hex("00000001 62");
        orb::test::MessageCapture messages;
        reader.addData(call);
        // A warning like any other, so that the logger and its rate limiter see it.
        ASSERT_EQ(messages.messages.size(), 1u);
        EXPECT_EQ(messages.messages.at(0).type, QtWarningMsg);
        // The message gives the length in decimal (ffffffff gives 4294967295) and the size of the
        // whole call, here 14.
        EXPECT_EQ(messages.messages.at(0).text.toStdString(),
                  "the count (" + std::to_string(hex(prefix).toHex().toUInt(nullptr, 16)) +
                      ", packet's size: " + std::to_string(call.size()) +
                      ") for the next packet is too large.");
        // The packet before the refused prefix is delivered, nothing after it is.
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).toByteArray(), QByteArray("a"));
        ASSERT_EQ(refused.count(), 1);
        EXPECT_EQ(refused.at(0).at(0).toUInt(), hex(prefix).toHex().toUInt(nullptr, 16));
        // Nothing is kept after a refusal; the "b" frame that followed in the same call is
        // dropped.
        EXPECT_EQ(reader.heldBytes(), 0);

        // The next call is read from a fresh length prefix.
        reader.addData(hex("00000001 63"));
        ASSERT_EQ(spy.count(), 2);
        EXPECT_EQ(spy.at(1).at(0).toByteArray(), QByteArray("c"));
    }
}

// A peer that keeps announcing too much, from one connection or many, writes no more lines than
// any other kind of message.
TEST_F(ReaderTest, TooLargeLengthsAreCutByTheLogRateLimiter)
{
    // Static so the captureless lambda can read it; the test advances it by hand to move past the
    // limiter's window.
    static std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    orb::setLogSteadyClock([] { return now; });
    std::string written;
    {
        StderrCapture capture;
        // Routes Qt messages through the library's handler, which applies the rate limiter and
        // writes to stderr.
        qInstallMessageHandler(orb::qtMessageHandler);
        std::vector<std::unique_ptr<QexRemintReader>> readers;
        // 200 refusals inside one window, plus one more after it, make 201 warnings: the
        // expectations below allow 11 written lines and 190 left out.
        for (int i = 0; i < 200; ++i) {
            readers.push_back(std::make_unique<QexRemintReader>());
            readers.back()->addData(hex("ffffffff") + QByteArray(4096, 'x'));
        }
        // The window has run out: the next line brings the summary of what was left out.
        now += std::chrono::seconds(11);
        readers.front()->addData(hex("ffffffff"));
        // Restore the default handler before the capture ends and stderr is switched back.
        qInstallMessageHandler(nullptr);
        written = capture.text();
    }
    const std::regex line("\\[Warn\\. [^\\]]+\\] the count \\(4294967295, packet's size: \\d+\\) "
                          "for the next packet is too large\\.\n");
    const auto lines = std::distance(std::sregex_iterator(written.begin(), written.end(), line),
                                     std::sregex_iterator());
    EXPECT_EQ(lines, 11) << written.substr(0, 4096);
    const std::regex summary("\\[Warn\\. [^\\]]+\\] 190 similar messages of "
                             "\\S*qex_remint_reader\\.cpp:\\d+ were left out\\.\n");
    EXPECT_TRUE(std::regex_search(written, summary)) << written.substr(0, 4096);
    // Twelve lines (11 warnings and the summary), each under 256 bytes.
    EXPECT_LT(written.size(), 12 * 256u) << "one short line each";
}

TEST_F(ReaderTest, AcceptsTheLargestLength)
{
    orb::test::MessageCapture messages;
    // Only the prefix has arrived; the reader now expects 104857600 bytes of content.
    reader.addData(hex("06400000"));
    // What follows is the packet's content, not another frame.
    reader.addData(hex("00000001 61"));
    EXPECT_TRUE(messages.messages.empty());
    EXPECT_EQ(spy.count(), 0);
}

TEST_F(ReaderTest, ResetAbandonsThePacketInProgress)
{
    // Announces 5 bytes and delivers 2; reset discards them.
    reader.addData(hex("00000005 6162"));
    reader.reset();
    reader.addData(hex("00000001 7a"));
    EXPECT_EQ(packets(), std::vector<QByteArray>{"z"});
}

TEST_F(ReaderTest, ResetKeepsAPartlyReceivedPrefix)
{
    // Two bytes of a prefix; after reset, the "0001" that follows still completes a length of 1.
    reader.addData(hex("0000"));
    reader.reset();
    reader.addData(hex("0001 7a"));
    EXPECT_EQ(packets(), std::vector<QByteArray>{"z"});
}

// The process's virtual size in KiB, which a buffer sized to an announced length would raise.
qint64 virtualSizeKib()
{
    // Linux-only source. Returning -1 makes the ASSERT_GT in the caller fail instead of comparing
    // garbage.
    QFile status("/proc/self/status");
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (QByteArray line = status.readLine(); !line.isEmpty(); line = status.readLine()) {
        if (line.startsWith("VmSize:")) {
            // A line such as "VmSize:   123456 kB" yields 123456.
            return line.mid(7).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

TEST_F(ReaderTest, HoldsNoMemoryForAnnouncedBytesThatHaveNotArrived)
{
    const qint64 before = virtualSizeKib();
    ASSERT_GT(before, 0);
    std::vector<std::unique_ptr<QexRemintReader>> readers;
    for (int i = 0; i < 10; ++i) {
        readers.push_back(std::make_unique<QexRemintReader>());
        // Each reader announces 100 MiB and receives three bytes; a buffer sized to the announced
        // length would add about 1 GiB in total.
        readers.back()->addData(hex("06400000 616263"));
    }
    // Ten packets of 100 MiB announced; a few bytes of each arrived.
    EXPECT_LT(virtualSizeKib() - before, 100 * 1024);
}

TEST_F(ReaderTest, HoldsOnlyWhatArrivedAndStopsAtTheHeldLimit)
{
    QSignalSpy exceeded(&reader, &QexRemintReader::heldLimitExceeded);
    reader.setHeldLimit(1000);
    // 0x7d0 announces 2000 bytes, above the held limit of 1000; only 300 of them arrive.
    reader.addData(hex("000007d0") + QByteArray(300, 'a'));
    EXPECT_GE(reader.heldBytes(), 300);
    EXPECT_LE(reader.heldBytes(), 1000);
    reader.addData(QByteArray(400, 'a'));
    EXPECT_GE(reader.heldBytes(), 700);
    EXPECT_LE(reader.heldBytes(), 1000);
    EXPECT_EQ(exceeded.count(), 0);

    // Past the limit the packet is abandoned and the rest of the call with it.
    reader.addData(QByteArray(400, 'a') + hex("00000001 7a"));
    // 300+400+400 = 1100 passes 1000, so the packet is dropped, and the "z" frame in the same call
    // is dropped with it.
    EXPECT_EQ(exceeded.count(), 1);
    EXPECT_EQ(reader.heldBytes(), 0);
    EXPECT_EQ(spy.count(), 0);

    // A packet that fits is delivered whole.
    reader.addData(hex("00000384") + QByteArray(900, 'b'));
    // 0x384 is 900, which is within the limit, so the packet arrives whole.
    EXPECT_EQ(packets(), std::vector<QByteArray>{QByteArray(900, 'b')});
    EXPECT_EQ(reader.heldBytes(), 0);
    EXPECT_EQ(exceeded.count(), 1);
}

TEST(ReaderDeadlineTest, SignalsAFrameNotCompleteInTime)
{
    const StreamCase cases[] = {
        {"part of a length prefix", {hex("0000")}, {}},
        {"part of a packet", {hex("00000003 6162")}, {}},
        // The deadline of an unfinished frame runs from its own first byte.
        {"a frame after whole ones", {hex("00000001 61"), hex("00000001 62 000000")}, {"a", "b"}},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.name);
        QexRemintReader reader;
        QSignalSpy formed(&reader, &QexRemintReader::dataFormed);
        QSignalSpy late(&reader, &QexRemintReader::frameTimedOut);
        // A 50 ms deadline for each frame that has begun but is not finished.
        reader.setFrameTimeout(50);
        for (const QByteArray& call : c.calls) {
            reader.addData(call);
        }
        // wait() spins the event loop, which is what lets the reader's timer fire.
        ASSERT_TRUE(late.wait(5000));
        EXPECT_EQ(late.count(), 1);
        // Frames completed before the stalled one are still delivered; in the third case "a" and
        // "b" come out before the three-byte prefix times out.
        EXPECT_EQ(size_t(formed.count()), c.packets.size());
    }
}

} // namespace
