#pragma once

// An upstream NTP server for tests: a UDP socket (on 127.0.0.1 unless told otherwise) that hands
// every request to a function of the test, which decides what (if anything) goes back. Header-only
// and free of Q_OBJECT, so any test can include it.

#include <orb_types/net_address_data.h>
#include <orb_types/ntp_packet.h>
#include <orb_types/protocol.h>
#include <orb_types/time_point.h>

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QNetworkDatagram>
#include <QUdpSocket>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <unistd.h>
#include <vector>

namespace orb::test {

class FakeNtpServer
{
public:
    // Returns the datagrams to send back for one request; none means silence.
    using Answer = std::function<QList<QByteArray>(const NtpPacket& request)>;

    explicit FakeNtpServer(Answer answer,
                           const QHostAddress& host = QHostAddress(QHostAddress::LocalHost),
                           quint16 port = 0)
        : m_answer(std::move(answer))
    {
        m_socket.bind(host, port);
        // The kernel may hand out a port our own responder serves on, and a client never follows
        // a server there: it takes it for this host's own service. Such a port stays held, by a
        // copy of its descriptor, while the kernel picks again, so that it cannot come back.
        std::vector<int> held;
        while (port == 0 && held.size() < 2 &&
               (m_socket.localPort() == NTP_PRIMARY_PORT ||
                m_socket.localPort() == NTP_ADDITIONAL_PORT)) {
            held.push_back(::dup(int(m_socket.socketDescriptor())));
            m_socket.close();
            m_socket.bind(host, port);
        }
        for (int descriptor : held) {
            ::close(descriptor);
        }
        QObject::connect(&m_socket, &QUdpSocket::readyRead, &m_socket, [this] { serve(); });
    }

    quint16 port() const { return m_socket.localPort(); }
    NetAddressData address() const
    {
        NetAddressData address;
        address.setHost(m_socket.localAddress().toString());
        address.setPort(port());
        return address;
    }
    int requestCount() const { return m_requests.load(); }
    void setAnswer(Answer answer) { m_answer = std::move(answer); }
    // Replies go out from this socket instead (a forger on another port).
    void sendFrom(QUdpSocket* other) { m_sender = other; }
    // Every whole reply from now on advertises this root delay and dispersion, in seconds, as a
    // server far from its own reference does.
    void advertiseRoot(double delay, double dispersion)
    {
        m_root_delay = delay;
        m_root_dispersion = dispersion;
    }

    // A well-formed server reply (LI 0, VN 4, mode 4) to `request` with the given receive and
    // transmit times.
    static NtpPacket reply(const NtpPacket& request, const TimePoint& t2, const TimePoint& t3,
                           quint8 stratum = 2)
    {
        NtpPacket packet;
        packet.setVnFieldValue(4);
        packet.setModeFieldValue(4);
        packet.stratum = stratum;
        packet.poll = 6;
        packet.precision = -20;
        packet.identifier.setIPv4address(0x0a000063); // 10.0.0.99, not ours
        packet.reference = t3.toNtpTimeStamp();
        packet.origin = request.transmit;
        packet.receive = t2.toNtpTimeStamp();
        packet.transmit = t3.toNtpTimeStamp();
        return packet;
    }

    static QByteArray bytes(const NtpPacket& packet, int size = NtpPacket::minimalPacketSize())
    {
        return QByteArray(reinterpret_cast<const char*>(&packet), size);
    }

    // A server with this machine's time plus `ahead_ms`, at the stratum given.
    static Answer honest(quint8 stratum, qint64 ahead_ms = 0)
    {
        return [stratum, ahead_ms](const NtpPacket& request) {
            const TimePoint now = TimePoint::currentTime() + std::chrono::milliseconds(ahead_ms);
            return QList<QByteArray>{bytes(reply(request, now, now, stratum))};
        };
    }

    // A server that answers every request with a kiss-o'-death of this code.
    static Answer kissing(const char* code)
    {
        return [code](const NtpPacket& request) {
            const TimePoint now = TimePoint::currentTime();
            NtpPacket kiss = reply(request, now, now, 0);
            kiss.setLiFieldValue(3);
            kiss.identifier.setStringData(QString::fromLatin1(code));
            return QList<QByteArray>{bytes(kiss)};
        };
    }

private:
    void serve()
    {
        while (m_socket.hasPendingDatagrams()) {
            const QNetworkDatagram datagram = m_socket.receiveDatagram(512);
            NtpPacket request;
            std::memcpy(static_cast<void*>(&request), datagram.data().constData(),
                        std::min<size_t>(sizeof request, datagram.data().size()));
            ++m_requests;
            const QList<QByteArray> answers = m_answer(request);
            for (const QByteArray& answer : answers) {
                QUdpSocket* sender = m_sender ? m_sender : &m_socket;
                sender->writeDatagram(withRoot(answer), datagram.senderAddress(),
                                      datagram.senderPort());
            }
        }
    }

    QByteArray withRoot(const QByteArray& answer) const
    {
        if (m_root_delay == 0.0 && m_root_dispersion == 0.0)
            return answer;
        if (answer.size() < NtpPacket::minimalPacketSize())
            return answer;
        NtpPacket packet;
        std::memcpy(static_cast<void*>(&packet), answer.constData(),
                    NtpPacket::minimalPacketSize());
        packet.setRootDelay(m_root_delay);
        packet.setRootDispersion(m_root_dispersion);
        return bytes(packet) + answer.mid(NtpPacket::minimalPacketSize());
    }

    QUdpSocket m_socket;
    QUdpSocket* m_sender = nullptr;
    Answer m_answer;
    std::atomic<int> m_requests{0};
    std::atomic<double> m_root_delay{0.0};
    std::atomic<double> m_root_dispersion{0.0};
};

} // namespace orb::test

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

namespace orb::test {

// Runs the event loop until `done` holds or the bound passes; true when it holds.
inline bool waitFor(const std::function<bool()>& done, int timeout_ms = 5000)
{
    QElapsedTimer elapsed;
    elapsed.start();
    while (!done()) {
        if (elapsed.hasExpired(timeout_ms)) {
            return false;
        }
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

} // namespace orb::test
