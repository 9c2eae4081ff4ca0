#pragma once

#include <QList>
#include <QtGlobal>

namespace orb {

enum satellite_system : quint8 {
    satellite_gps = 0,
    satellite_glonass = 1,
    satellite_sbas = 2,
    satellite_undef = 3,
};

// One satellite in view, as the receivers report it.
struct visible_satellite
{
    quint8 satellite_system = satellite_undef;
    quint8 on_board_number = 0;
    qint8 carrier_frequency_slot_number = 0;
    quint8 height_mask_degrees = 0;
    quint16 azimuth_degrees = 0;
    quint8 signal_noise_ratio = 0;
};

using visible_satellite_list = QList<visible_satellite>;

} // namespace orb
