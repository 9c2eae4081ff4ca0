/*
 * Plain value record for one satellite, compared field by field and declared as a Qt meta-type so
 * it can travel in a QVariant or a queued signal.
 */
#pragma once

#include <QList>
#include <QMetaType>
#include <QtGlobal>

namespace orb {

// One satellite as the service core hands it to the NMEA sender.
struct SatelliteInfo
{
    SatelliteInfo() = default;
    SatelliteInfo(qint16 prn, qint16 elevation_degrees, qint16 azimut_degrees, qint16 snr,
                  bool used_in_calculation)
        : prn(prn), elevation_degrees(elevation_degrees), azimut_degrees(azimut_degrees), snr(snr),
          used_in_calculation(used_in_calculation)
    {
    }

    // A satellite number was given.
    bool isValid() const { return prn > 0; }
    // Numbers 1 to 32 count as GPS and 65 to 96 as GLONASS; another positive number, such as 40,
    // is valid yet neither.
    bool isGps() const { return prn >= 1 && prn <= 32; }
    bool isGlonass() const { return prn >= 65 && prn <= 96; }

    // Any differing field, even the SNR alone, makes two records unequal.
    bool operator==(const SatelliteInfo& other) const
    {
        return prn == other.prn && elevation_degrees == other.elevation_degrees &&
               azimut_degrees == other.azimut_degrees && snr == other.snr &&
               used_in_calculation == other.used_in_calculation;
    }
    bool operator!=(const SatelliteInfo& other) const { return !(*this == other); }

    qint16 prn = 0;
    qint16 elevation_degrees = 0;
    qint16 azimut_degrees = 0;
    qint16 snr = 0;
    bool used_in_calculation = false;
};

} // namespace orb

Q_DECLARE_METATYPE(orb::SatelliteInfo)
