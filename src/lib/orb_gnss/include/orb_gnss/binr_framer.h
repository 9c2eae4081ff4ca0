#pragma once

#include <orb_gnss/binr_framer_metrics.h>
#include <orb_gnss/binr_raw_frame.h>

#include <chrono>
#include <functional>

namespace orb {

// Cuts BINR frames out of the byte stream of the receiver, one pushed byte at a time, recovers
// from damaged input and counts what it sees. It does not check the checksum: toPacket does.
class BinrFramer
{
public:
    using FrameHandler = std::function<void(const BinrRawFrame&)>;
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    // The largest frame body (everything after the opening DLE) that is kept and delivered.
    static constexpr int MAX_FRAME_BODY_SIZE = 1032;

    explicit BinrFramer(FrameHandler frameHandler, SteadyClock steadyClock = {});

    void push(char byte);
    // Starts afresh for a new receiver session: drops a half-read frame and forgets both times.
    void resetSession();
    BinrFramerMetrics metrics() const;

private:
    void append(char byte);
    void put(char byte);
    void deliver();
    void reset();
    void failReset();

    FrameHandler m_frame_handler;
    int m_state;
    BinrRawFrame m_frame;
    union {
        quint16 value;
        char bytes[2];
    } m_crc;
    BinrFramerMetrics m_metrics;
    SteadyClock m_steady_clock;
    // Set once a byte of the current frame was refused for want of room; such a frame is
    // incomplete and is dropped when it ends.
    bool m_frame_overflow = false;
};

} // namespace orb
