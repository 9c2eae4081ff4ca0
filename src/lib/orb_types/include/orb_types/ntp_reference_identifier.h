#pragma once

#include <QMetaType>
#include <QString>
#include <QtGlobal>

namespace orb {

// The 4-byte reference identifier of an NTP packet, in wire order: up to four ASCII characters
// (a reference-clock code) or an IPv4 address in network byte order.
class NtpReferenceIdentifier
{
public:
    NtpReferenceIdentifier() = default;

    bool operator==(const NtpReferenceIdentifier& other) const;
    bool operator!=(const NtpReferenceIdentifier& other) const { return !(*this == other); }

    // True when any byte is non-zero.
    bool isValid() const;

    // position is 0 to 3; other positions read as 0 and are not written.
    quint8 getData(int position) const;
    void setData(quint8 data, int position);

    QString getString() const;
    void setStringData(const QString& text);

    // Byte 0 is the most significant byte of the address.
    quint32 getIPv4address() const;
    void setIPv4address(quint32 address);
    QString getIPv4addressAsString() const;

    // The bytes as they lie in memory, read as a native number.
    quint32 toUint32() const;
    static NtpReferenceIdentifier fromUint32(quint32 value);

private:
    quint8 m_data[4] = {0, 0, 0, 0};
};

static_assert(sizeof(NtpReferenceIdentifier) == 4,
              "the reference identifier is 4 bytes on the wire");

} // namespace orb

Q_DECLARE_METATYPE(orb::NtpReferenceIdentifier)
