#pragma once

#include <orb_types/ntp_reference_identifier.h>
#include <orb_types/ntp_time_stamp.h>

#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <type_traits>

namespace orb {

// One unit of the NTP 16.16 short format, in seconds.
constexpr double SHORT_FORMAT_GRAIN = 1.0 / 65536.0;

// The NTP message; its memory image is the wire image (multi-byte fields in network order). A
// default-constructed packet is zero-filled.
struct NtpPacket
{
    quint8 li_vn_mode = 0;
    quint8 stratum = 0;
    quint8 poll = 0;
    qint8 precision = 0;
    qint32 delay = 0;
    quint32 dispersion = 0;
    NtpReferenceIdentifier identifier;
    NtpTimeStamp reference;
    NtpTimeStamp origin;
    NtpTimeStamp receive;
    NtpTimeStamp transmit;
    quint32 key_id = 0;
    quint8 message_digest[16] = {};

    int getLiFieldValue() const { return li_vn_mode >> 6; }
    void setLiFieldValue(int value);
    int getVnFieldValue() const { return (li_vn_mode >> 3) & 7; }
    void setVnFieldValue(int value);
    int getModeFieldValue() const { return li_vn_mode & 7; }
    void setModeFieldValue(int value);

    // Seconds; the stored fields are unsigned 16.16 fixed point, so values outside 0 to
    // 65535.99998 s are clamped to that range.
    double getRootDelay() const;
    void setRootDelay(double seconds);
    double getRootDispersion() const;
    void setRootDispersion(double seconds);

    // Without and with the key identifier and message digest.
    static constexpr int minimalPacketSize() { return 48; }
    static constexpr int maximalPacketSize() { return 68; }

    // A fifteen-line dump for log messages.
    QString toString() const;
};

static_assert(offsetof(NtpPacket, li_vn_mode) == 0 && offsetof(NtpPacket, stratum) == 1 &&
                  offsetof(NtpPacket, poll) == 2 && offsetof(NtpPacket, precision) == 3 &&
                  offsetof(NtpPacket, delay) == 4 && offsetof(NtpPacket, dispersion) == 8 &&
                  offsetof(NtpPacket, identifier) == 12 && offsetof(NtpPacket, reference) == 16 &&
                  offsetof(NtpPacket, origin) == 24 && offsetof(NtpPacket, receive) == 32 &&
                  offsetof(NtpPacket, transmit) == 40 && offsetof(NtpPacket, key_id) == 48 &&
                  offsetof(NtpPacket, message_digest) == 52,
              "NtpPacket fields must lie at their wire offsets");
static_assert(sizeof(NtpPacket) == NtpPacket::maximalPacketSize(),
              "NtpPacket must have no padding");
static_assert(std::is_trivially_copyable<NtpPacket>::value &&
                  std::is_standard_layout<NtpPacket>::value,
              "NtpPacket is copied byte for byte to and from the wire");

} // namespace orb
