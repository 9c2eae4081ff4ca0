/*
 * Holds the counters the BINR framer keeps about its byte stream: bytes pushed, each kind of
 * framing error it recovered from, failed resets, and frames delivered with their total bytes.
 * Q_GADGET and the properties let each counter be read by name through Qt's meta-object system.
 * The two steady-clock times are not properties, so only the counters are seen that way.
 */
#pragma once

#include <QMetaType>
#include <QObject>

#include <chrono>

namespace orb {

// What the BINR framer has seen since it was made; the counters are published as metrics.
class BinrFramerMetrics
{
    // The description class info names the record, so readers of the meta-object can label its
    // counters.
    Q_GADGET
    Q_CLASSINFO("description", "BinrFramerMetrics")
    Q_PROPERTY(qlonglong push_cnt MEMBER push_cnt)
    Q_PROPERTY(qlonglong missed_dle_at_start MEMBER missed_dle_at_start)
    Q_PROPERTY(qlonglong dle_skip_at_start MEMBER dle_skip_at_start)
    Q_PROPERTY(qlonglong dle_after_crc_not_received MEMBER dle_after_crc_not_received)
    Q_PROPERTY(qlonglong dle_unexpected_start_new_frame MEMBER dle_unexpected_start_new_frame)
    Q_PROPERTY(qlonglong etx_unexpected_at_start MEMBER etx_unexpected_at_start)
    Q_PROPERTY(qlonglong etx_not_received_at_end MEMBER etx_not_received_at_end)
    Q_PROPERTY(qlonglong etx_without_crc MEMBER etx_without_crc)
    Q_PROPERTY(qlonglong crc_unexpected_at_start MEMBER crc_unexpected_at_start)
    Q_PROPERTY(
        qlonglong bytes_skipped_after_limit_frame_size MEMBER bytes_skipped_after_limit_frame_size)
    Q_PROPERTY(qlonglong reset_fail_cnt MEMBER reset_fail_cnt)
    Q_PROPERTY(qlonglong frames_send_cnt MEMBER frames_send_cnt)
    Q_PROPERTY(qlonglong frames_send_bytes_total MEMBER frames_send_bytes_total)

public:
    qlonglong push_cnt = 0;
    qlonglong missed_dle_at_start = 0;
    qlonglong dle_skip_at_start = 0;
    qlonglong dle_after_crc_not_received = 0;
    qlonglong dle_unexpected_start_new_frame = 0;
    qlonglong etx_unexpected_at_start = 0;
    qlonglong etx_not_received_at_end = 0;
    qlonglong etx_without_crc = 0;
    qlonglong crc_unexpected_at_start = 0;
    qlonglong bytes_skipped_after_limit_frame_size = 0;
    qlonglong reset_fail_cnt = 0;
    qlonglong frames_send_cnt = 0;
    qlonglong frames_send_bytes_total = 0;

    // Steady-clock times; the clock's epoch means never.
    std::chrono::steady_clock::time_point last_push_received{};
    std::chrono::steady_clock::time_point last_frame_send_received{};
};

} // namespace orb

// Lets a copy of the metrics be held in a QVariant.
Q_DECLARE_METATYPE(orb::BinrFramerMetrics)
