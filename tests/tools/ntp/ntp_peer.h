#pragma once

// An NTP client for tests: asks a responder on loopback and hands back its reply. Header-only and
// free of Q_OBJECT, so any test can include it.

#include "fake_ntp_server.h"

#include <orb_types/ntp_packet.h>
#include <orb_types/time_point.h>

#include <QHostAddress>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTest>
#include <QUdpSocket>

#include <cstring>
#include <functional>
#include <optional>

namespace orb::test {

class NtpPeer
{
public:
    NtpPeer() { m_socket.bind(QHostAddress(QHostAddress::LocalHost), 0); }

    std::optional<NtpPacket> ask(quint16 port)
    {
        while (m_socket.hasPendingDatagrams())
            m_socket.receiveDatagram();
        NtpPacket request;
        request.setVnFieldValue(4);
        request.setModeFieldValue(3);
        request.transmit = TimePoint::currentTime().toNtpTimeStamp();
        m_socket.writeDatagram(FakeNtpServer::bytes(request), QHostAddress::LocalHost, port);
        QSignalSpy ready(&m_socket, &QUdpSocket::readyRead);
        if (!m_socket.hasPendingDatagrams() && !ready.wait(2000))
            return std::nullopt;
        const QByteArray bytes = m_socket.receiveDatagram().data();
        if (bytes.size() < NtpPacket::minimalPacketSize())
            return std::nullopt;
        NtpPacket reply;
        std::memcpy(static_cast<void*>(&reply), bytes.constData(), NtpPacket::minimalPacketSize());
        return reply;
    }

    // The first reply from `port` that satisfies `wanted`, asking again while values are still
    // on their way to the responder's thread.
    std::optional<NtpPacket> askUntil(quint16 port,
                                      const std::function<bool(const NtpPacket&)>& wanted)
    {
        std::optional<NtpPacket> reply;
        const bool found = QTest::qWaitFor(
            [&] {
                reply = ask(port);
                return reply && wanted(*reply);
            },
            5000);
        return found ? reply : std::nullopt;
    }

private:
    QUdpSocket m_socket;
};

} // namespace orb::test
