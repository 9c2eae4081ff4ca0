/*
 * Counters and gauges for the 1PPS pairing done by the GNSS receiver base, as Q_GADGET types whose
 * fields are MEMBER properties. The receiver reads them through a reflection walk and prints each
 * property name as the metric label, so a field's property name is its exported name.
 */
#pragma once

#include <QMetaType>
#include <QObject>

namespace orb {

// What became of the 1PPS edges the receiver was handed.
class PPSReceiverMetrics
{
    Q_GADGET
    Q_PROPERTY(qlonglong received_pps MEMBER received_pps)
    Q_PROPERTY(qlonglong received_valid_pps MEMBER received_valid_pps)
    Q_PROPERTY(qlonglong discarded_pps_big_age MEMBER discarded_pps_big_age)
    Q_PROPERTY(qlonglong discarded_pps_small_age MEMBER discarded_pps_small_age)
    Q_PROPERTY(qlonglong invalid_reference_time MEMBER invalid_reference_time)
    Q_PROPERTY(qlonglong skip_due_conf_without_pps MEMBER skip_due_conf_without_pps)

public:
    qlonglong received_pps = 0;
    qlonglong received_valid_pps = 0;
    qlonglong discarded_pps_big_age = 0;
    qlonglong discarded_pps_small_age = 0;
    qlonglong invalid_reference_time = 0;
    qlonglong skip_due_conf_without_pps = 0;
};

// How long after the last time messages the last 1PPS edge was handled.
class PPSReceiverMetricsGauge
{
    Q_GADGET
    Q_PROPERTY(
        qlonglong pps_after_reference_x72_elapsed_ms MEMBER pps_after_reference_x72_elapsed_ms)
    Q_PROPERTY(
        qlonglong pps_after_reference_x88_elapsed_ms MEMBER pps_after_reference_x88_elapsed_ms)

public:
    // Milliseconds from the last reception of each message kind to the edge; both are zeroed on
    // each edge and filled in only once a valid reference time exists.
    qlonglong pps_after_reference_x72_elapsed_ms = 0;
    qlonglong pps_after_reference_x88_elapsed_ms = 0;
};

} // namespace orb

Q_DECLARE_METATYPE(orb::PPSReceiverMetrics)
Q_DECLARE_METATYPE(orb::PPSReceiverMetricsGauge)
