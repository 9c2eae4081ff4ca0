#pragma once

// Small clients of every port of the daemon, each bounded in time, and the daemon's own figures
// from /proc, for the tests that flood it: they ask whether a port still serves and what the
// flood costs, without trusting anything the daemon says about itself.

#include "daemon_rig.h"

#include <remint_client/remint_client.h>

#include <orb_types/protocol.h>

#include <QBuffer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <algorithm>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace orb::test {

// The key the old monitor sends first on its port.
inline QByteArray monitorKey()
{
    return QByteArrayLiteral("{b669ab5b-1d54-430f-9d62-97eb6b335259}");
}

// One control-panel message as it goes over the wire.
template <typename Write> QByteArray panelBytes(Write write)
{
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    write(&buffer);
    return buffer.data();
}

inline QByteArray panelHandshakeBytes()
{
    return panelBytes([](QIODevice* d) { writeHandshake(d, cpanelHandshake()); });
}

// A bare message of the control-panel protocol: header and payload.
inline QByteArray panelMessage(qint32 id, const QByteArray& payload = QByteArray())
{
    QByteArray bytes(8, '\0');
    const qint32 size = qint32(payload.size());
    std::memcpy(bytes.data(), &id, 4);
    std::memcpy(bytes.data() + 4, &size, 4);
    return bytes + payload;
}

// The old monitor's call of is_gps_valid(), framed, with the given call id.
inline QByteArray monitorCallFrame(qint32 id)
{
    QByteArray packet;
    QDataStream out(&packet, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_6);
    out << RemintClient::ACTIVATE_METHOD
        << RemintClient::callPayload(id, "service_controller", "is_gps_valid()", "bool", {}, {});
    QByteArray frame(4, '\0');
    qToBigEndian<quint32>(quint32(packet.size()), frame.data());
    return frame + packet;
}

// A socket descriptor of this process, closed with its owner.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1) : m_fd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            reset();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int fd() const { return m_fd; }
    bool isValid() const { return m_fd >= 0; }
    void reset()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

inline sockaddr_in loopback(quint16 port, const char* address = "127.0.0.1")
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
    return a;
}

// A TCP connection to 127.0.0.1, from `source` when one is given, started without waiting: a
// flood must not stall on a full backlog. Invalid only when no descriptor was left to this side.
inline Descriptor connectTcp(quint16 port, const char* source = nullptr, int receive_buffer = 0)
{
    Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.isValid())
        return socket;
    if (receive_buffer > 0)
        ::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (source) {
        const sockaddr_in from = loopback(0, source);
        if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0)
            return Descriptor();
    }
    const sockaddr_in to = loopback(port);
    ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return socket;
}

// A connection to a Unix stream socket; invalid when the listener's backlog is full or it is
// not there.
inline Descriptor connectUnix(const QString& path)
{
    Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = path.toLocal8Bit();
    std::memcpy(address.sun_path, name.constData(),
                std::min(sizeof address.sun_path - 1, size_t(name.size())));
    if (socket.isValid() &&
        ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        socket.reset();
    return socket;
}

// Waits until the socket is writable, then writes all bytes; false on time-out or error.
inline bool sendAll(int fd, const QByteArray& bytes, const QDeadlineTimer& deadline)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        pollfd ready{fd, POLLOUT, 0};
        if (::poll(&ready, 1, int(std::max<qint64>(0, deadline.remainingTime()))) <= 0)
            return false;
        const ssize_t n =
            ::send(fd, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN)
            return false;
        sent += std::max<ssize_t>(n, 0);
    }
    return true;
}

// Reads until `enough` says the bytes suffice, the peer closes or the deadline passes.
template <typename Enough>
inline QByteArray receiveUntil(int fd, const QDeadlineTimer& deadline, Enough enough,
                               bool* closed = nullptr)
{
    QByteArray bytes;
    if (closed)
        *closed = false;
    while (!enough(bytes)) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, int(std::max<qint64>(0, deadline.remainingTime()))) <= 0)
            break;
        char data[65536];
        const ssize_t n = ::recv(fd, data, sizeof data, 0);
        if (n < 0 && errno == EAGAIN)
            continue;
        if (n <= 0) {
            if (closed)
                *closed = true;
            break;
        }
        bytes.append(data, int(n));
    }
    return bytes;
}

// Whether the daemon ends the connection within the time (what it sends meanwhile is dropped).
inline bool waitForClose(int fd, int timeout_ms)
{
    bool closed = false;
    receiveUntil(
        fd, QDeadlineTimer(timeout_ms), [](const QByteArray&) { return false; }, &closed);
    return closed;
}

// The status of GET /api/status on a connection of its own from `source`; 0 without an answer.
inline int statusCodeFrom(const char* source, int timeout_ms = 3000)
{
    const QDeadlineTimer deadline(timeout_ms);
    const Descriptor socket = connectTcp(HTTP_PORT, source);
    if (!socket.isValid() ||
        !sendAll(socket.fd(), "GET /api/status HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                 deadline))
        return 0;
    // Read to the daemon's close: a peer that leaves with some of the answer unread resets the
    // connection, which then leaves the kernel's tables while the daemon may still hold it.
    const QByteArray answer =
        receiveUntil(socket.fd(), deadline, [](const QByteArray&) { return false; });
    const QList<QByteArray> status_line = answer.left(answer.indexOf("\r\n")).split(' ');
    return status_line.size() >= 2 && status_line[0].startsWith("HTTP/1.") ? status_line[1].toInt()
                                                                           : 0;
}

// Whether a client request (version 4, mode 3) to the NTP port is answered by a server packet.
inline bool ntpAnswers(quint16 port = 123, int timeout_ms = 2000)
{
    QUdpSocket socket;
    QByteArray request(48, '\0');
    request[0] = char((4 << 3) | 3);
    socket.writeDatagram(request, QHostAddress::LocalHost, port);
    if (!socket.waitForReadyRead(timeout_ms))
        return false;
    QByteArray reply(int(socket.pendingDatagramSize()), '\0');
    socket.readDatagram(reply.data(), reply.size());
    return reply.size() >= 48 && (quint8(reply[0]) & 7) == 4;
}

// The next whole control-panel message from the socket, -1 when none comes in time; its id in
// `id`.
inline int nextPanelMessage(QTcpSocket* panel, qint32* id, int timeout_ms = 3000)
{
    bool whole = false;
    MessageHeader header;
    const bool arrived = QTest::qWaitFor(
        [&] {
            panel->waitForReadyRead(50);
            header = peekMessageHeader(panel, &whole);
            return whole;
        },
        timeout_ms);
    *id = header.id;
    return arrived ? header.size : -1;
}

// Whether a control panel is greeted, authorised and answered its state request.
inline bool panelServes(int timeout_ms = 3000)
{
    QTcpSocket panel;
    panel.connectToHost(QHostAddress::LocalHost, COMMUNICATION_PORT);
    if (!panel.waitForConnected(timeout_ms))
        return false;
    qint32 id = 0;
    const int greeting = nextPanelMessage(&panel, &id, timeout_ms);
    bool ok = false;
    if (greeting < 0 || id != HandshakeMsg ||
        readHandshake(&panel, greeting, &ok) != serverHandshake())
        return false;
    writeHandshake(&panel, cpanelHandshake());
    writeRequestState(&panel);
    panel.flush();
    const int state = nextPanelMessage(&panel, &id, timeout_ms);
    return state >= 0 && id == StateMsg && (readState(&panel, state, &ok), ok);
}

// Whether the old monitor's key and a call are answered.
inline bool monitorServes(int timeout_ms = 3000)
{
    RemintClient monitor;
    if (!monitor.connectTo(OLD_COMMUNICATION_PORT, monitorKey(),
                           QHostAddress(QHostAddress::LocalHost), timeout_ms))
        return false;
    const auto answer =
        monitor.call("service_controller", "is_gps_valid()", "bool", {}, {}, timeout_ms);
    return answer && !answer->isError() && answer->type == "bool";
}

// The answer to one command on the control socket, which is what "-t" and a second start use.
inline QByteArray controlAnswer(const QString& path, const QByteArray& command,
                                int timeout_ms = 3000)
{
    const QDeadlineTimer deadline(timeout_ms);
    const Descriptor socket = connectUnix(path);
    if (!socket.isValid() || !sendAll(socket.fd(), command + "\r\n", deadline))
        return QByteArray();
    return receiveUntil(socket.fd(), deadline,
                        [](const QByteArray& bytes) { return bytes.size() >= 4; });
}

// The daemon's figures, read from /proc.
class ProcessFigures
{
public:
    explicit ProcessFigures(pid_t pid) : m_pid(pid) {}

    bool isAlive() const
    {
        const QByteArray state = statusValue("State");
        return !state.isEmpty() && !state.startsWith('Z') && !state.startsWith('X');
    }
    // The soft limit on open descriptors.
    int descriptorLimit() const
    {
        const QList<QByteArray> lines =
            DaemonRig::readFile(QStringLiteral("/proc/%1/limits").arg(m_pid)).split('\n');
        for (const QByteArray& line : lines)
            if (line.startsWith("Max open files"))
                return line.mid(26).simplified().split(' ').value(0).toInt();
        return -1;
    }
    int openDescriptors() const
    {
        return QDir(QStringLiteral("/proc/%1/fd").arg(m_pid))
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)
            .size();
    }
    int threads() const { return statusValue("Threads").toInt(); }
    qint64 residentKiB() const { return statusValue("VmRSS").split(' ').value(0).toLongLong(); }

private:
    QByteArray statusValue(const QByteArray& name) const
    {
        const QList<QByteArray> lines =
            DaemonRig::readFile(QStringLiteral("/proc/%1/status").arg(m_pid)).split('\n');
        for (const QByteArray& line : lines)
            if (line.startsWith(name + ':'))
                return line.mid(name.size() + 1).trimmed();
        return QByteArray();
    }

    pid_t m_pid;
};

// Lets this process hold the thousands of descriptors a flood needs.
inline void raiseOwnDescriptorLimit()
{
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace orb::test
