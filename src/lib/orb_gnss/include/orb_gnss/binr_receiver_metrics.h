#pragma once

#include <orb_gnss/chrono_meta_types.h>
#include <orb_types/reflexion.h>

#include <QMetaType>
#include <QObject>

#include <chrono>

namespace orb {

// Requests and responses of one BINR message id.
class BinrMessageMetrics
{
    Q_GADGET
    Q_PROPERTY(qlonglong requests MEMBER requests)
    Q_PROPERTY(qlonglong valid_responses MEMBER valid_responses)
    Q_PROPERTY(qlonglong invalid_responses MEMBER invalid_responses)
    Q_PROPERTY(qlonglong ignored_responses MEMBER ignored_responses)

public:
    qlonglong requests = 0;
    qlonglong valid_responses = 0;
    qlonglong invalid_responses = 0;
    qlonglong ignored_responses = 0;

    // Steady-clock times; the clock's epoch means never.
    std::chrono::steady_clock::time_point last_request_timestamp{};
    std::chrono::steady_clock::time_point last_response_timestamp{};
};

} // namespace orb

Q_DECLARE_METATYPE(orb::BinrMessageMetrics)

namespace orb {

// What the BINR receiver has done, with one entry per message id it handles (keyed by the id as
// a signed 8-bit integer).
class BinrReceiverMetrics
{
    Q_GADGET
    Q_PROPERTY(qlonglong sessions MEMBER sessions)
    Q_PROPERTY(qlonglong reboots MEMBER reboots)
    Q_PROPERTY(qlonglong unknow_packets MEMBER unknow_packets)
    Q_PROPERTY(qlonglong discarded_bytes MEMBER discarded_bytes)
    REFLEXION_EMB_MAP(orb::BinrMessageMetrics, messages)

public:
    qlonglong sessions = 0;
    qlonglong reboots = 0;
    qlonglong unknow_packets = 0;
    qlonglong discarded_bytes = 0;

    static QVariant messageKey(char id) { return QVariant::fromValue(qint8(id)); }
};

} // namespace orb

Q_DECLARE_METATYPE(orb::BinrReceiverMetrics)
