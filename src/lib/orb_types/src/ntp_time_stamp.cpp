#include <orb_types/ntp_time_stamp.h>
#include <orb_types/time_point.h>

namespace orb {

namespace {
constexpr quint64 TWO_POW_32 = quint64(1) << 32;
constexpr quint64 HALF_SECOND_NSECS = 500000000;
} // namespace

NtpTimeStamp::NtpTimeStamp(quint32 secsFrom1900, quint32 nsecs)
{
    // Round half up; (2^32 - 1) x 2^32 + 5 x 10^8 still fits in 64 unsigned bits.
    const quint64 fraction = (quint64(nsecs) * TWO_POW_32 + HALF_SECOND_NSECS) / NSECS_PER_SEC;
    m_integer = qToBigEndian(secsFrom1900);
    m_fractional = qToBigEndian(quint32(fraction));
}

quint32 NtpTimeStamp::toNsecsInSec() const
{
    const quint64 fraction = qFromBigEndian(m_fractional);
    return quint32((fraction * NSECS_PER_SEC + HALF_SECOND_NSECS) / TWO_POW_32);
}

QString NtpTimeStamp::toString(qint32 epoch) const
{
    // epoch x 2^32 + seconds spans exactly the signed 64-bit range, so no overflow is possible.
    const qint64 seconds = qint64(epoch) * qint64(TWO_POW_32) + qint64(toSecsSince1900());
    return TimePoint(seconds, toNsecsInSec()).toString();
}

} // namespace orb
