#pragma once

#include <QString>
#include <QtEndian>
#include <QtGlobal>

namespace orb {

// The 64-bit NTP timestamp exactly as it lies in a packet: both halves are kept in network byte
// order so that the record can be copied byte for byte into and out of the wire image. It carries
// no era; the era travels beside it.
class NtpTimeStamp
{
public:
    NtpTimeStamp() = default;
    NtpTimeStamp(quint32 secsFrom1900, quint32 nsecs);

    quint32 toSecsSince1900() const { return qFromBigEndian(m_integer); }
    quint32 toNsecsInSec() const;

    bool operator==(const NtpTimeStamp& other) const
    {
        return m_integer == other.m_integer && m_fractional == other.m_fractional;
    }
    bool operator!=(const NtpTimeStamp& other) const { return !(*this == other); }

    // Text form of the time point epoch x 2^32 + seconds.
    QString toString(qint32 epoch) const;

private:
    quint32 m_integer = 0;    // network byte order
    quint32 m_fractional = 0; // network byte order
};

static_assert(sizeof(NtpTimeStamp) == 8, "NtpTimeStamp must match the 8-byte wire format");

} // namespace orb
