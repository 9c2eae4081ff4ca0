#include <orb_gnss/binr_framer.h>

namespace orb {

namespace {

enum {
    StateStart = 0,
    StateFrame = 1,
    StateData = 2,
    StateDataDle = 3,
    StateCrcFirstByte = 4,
    StateCrcSecondByte = 5,
    StateEndDle = 6,
    StateEndEtx = 7,
};

// Where the first and the second received checksum byte are kept in m_crc.
constexpr int FIRST_CRC_BYTE = 0;
constexpr int SECOND_CRC_BYTE = 1;

constexpr char DLE_BYTE = '\x10';
constexpr char ETX_BYTE = '\x03';
constexpr char CRC_BYTE = '\xFF';

} // namespace

BinrFramer::BinrFramer(FrameHandler frameHandler, SteadyClock steadyClock)
    : m_frame_handler(std::move(frameHandler)), m_state(StateStart), m_crc{0},
      m_steady_clock(steadyClock ? std::move(steadyClock)
                                 : SteadyClock([] { return std::chrono::steady_clock::now(); }))
{
    m_frame.reserve(MAX_FRAME_BODY_SIZE + 1);
}

void BinrFramer::push(char byte)
{
    ++m_metrics.push_cnt;
    m_metrics.last_push_received = m_steady_clock();

    switch (m_state) {
    case StateStart:
        if (byte == DLE_BYTE)
            m_state = StateFrame;
        else
            ++m_metrics.missed_dle_at_start;
        break;

    case StateFrame:
        if (byte == ETX_BYTE) {
            ++m_metrics.etx_unexpected_at_start;
            failReset();
        } else if (byte == DLE_BYTE) {
            ++m_metrics.dle_skip_at_start;
        } else if (byte == CRC_BYTE) {
            ++m_metrics.crc_unexpected_at_start;
            failReset();
        } else {
            append(byte);
            m_state = StateData;
        }
        break;

    case StateData:
        if (byte == DLE_BYTE) {
            m_state = StateDataDle;
        } else {
            append(byte);
        }
        break;

    case StateDataDle:
        if (byte == ETX_BYTE) {
            ++m_metrics.etx_without_crc;
            failReset();
        } else if (byte == DLE_BYTE) {
            // The stuffed pair stays: the checksum covers it.
            append(DLE_BYTE);
            append(DLE_BYTE);
            m_state = StateData;
        } else if (byte == CRC_BYTE) {
            append(DLE_BYTE);
            append(CRC_BYTE);
            m_state = StateCrcFirstByte;
        } else {
            // A lone DLE opened a new frame; this byte is its id.
            ++m_metrics.dle_unexpected_start_new_frame;
            failReset();
            append(byte);
            m_state = StateData;
        }
        break;

    case StateCrcFirstByte:
        m_crc.bytes[FIRST_CRC_BYTE] = byte;
        append(byte);
        m_state = StateCrcSecondByte;
        break;

    case StateCrcSecondByte:
        m_crc.bytes[SECOND_CRC_BYTE] = byte;
        append(byte);
        m_state = StateEndDle;
        break;

    case StateEndDle:
        if (byte == DLE_BYTE) {
            append(DLE_BYTE);
            m_state = StateEndEtx;
        } else {
            ++m_metrics.dle_after_crc_not_received;
            const bool crcEndedWithDle = m_crc.bytes[SECOND_CRC_BYTE] == DLE_BYTE;
            failReset();
            if (crcEndedWithDle) {
                // That checksum byte was the opening DLE of a new frame and this byte its id.
                put(byte);
                m_state = StateData;
            }
        }
        break;

    case StateEndEtx:
        if (byte == ETX_BYTE) {
            append(ETX_BYTE);
            deliver();
            reset();
        } else {
            // What looked like the checksum may be the start of the next frame: read it again.
            ++m_metrics.etx_not_received_at_end;
            const char first = m_crc.bytes[FIRST_CRC_BYTE];
            const char second = m_crc.bytes[SECOND_CRC_BYTE];
            failReset();
            put(first);
            put(second);
            put(DLE_BYTE);
            put(byte);
            m_state = StateData;
        }
        break;

    default:
        reset();
        break;
    }
}

void BinrFramer::resetSession()
{
    reset();
    m_metrics.last_push_received = {};
    m_metrics.last_frame_send_received = {};
}

BinrFramerMetrics BinrFramer::metrics() const
{
    return m_metrics;
}

void BinrFramer::append(char byte)
{
    if (m_frame.size() >= MAX_FRAME_BODY_SIZE) {
        ++m_metrics.bytes_skipped_after_limit_frame_size;
        m_frame_overflow = true;
        return;
    }
    m_frame.append(byte);
}

void BinrFramer::put(char byte)
{
    // Only used right after a reset, with at most four bytes, so the frame cannot overflow.
    m_frame.append(byte);
}

void BinrFramer::deliver()
{
    if (!m_frame_handler)
        return;
    m_frame.prepend(DLE_BYTE);
    // A frame that lost bytes on the way in is incomplete; one that fitted is passed on whole.
    if (m_frame_overflow) {
        m_metrics.bytes_skipped_after_limit_frame_size += m_frame.size();
        return;
    }
    ++m_metrics.frames_send_cnt;
    m_metrics.last_frame_send_received = m_steady_clock();
    m_metrics.frames_send_bytes_total += m_frame.size();
    m_frame_handler(m_frame);
}

void BinrFramer::reset()
{
    m_state = StateStart;
    // Keeps the reserved room, so assembling frames allocates nothing.
    m_frame.resize(0);
    m_frame_overflow = false;
}

void BinrFramer::failReset()
{
    ++m_metrics.reset_fail_cnt;
    reset();
}

} // namespace orb
