#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>

#include <chrono>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orb::test {

// One HTTP response as it came over the wire.
struct HttpAnswer
{
    int status = 0; // 0: no complete response in time
    QByteArray version;
    QMap<QByteArray, QByteArray> headers; // names in lower case
    QByteArray body;                      // with the chunk framing removed
    bool chunked = false;

    QByteArray header(const QByteArray& name) const { return headers.value(name.toLower()); }
    bool hasHeader(const QByteArray& name) const { return headers.contains(name.toLower()); }
};

// A blocking TCP client to 127.0.0.1 that writes raw bytes and parses responses, every wait
// bounded, so a test can say exactly what goes over the socket.
class RawHttpConnection
{
public:
    // From `source` (another loopback address, say) when given. With `connect_now` false the
    // socket is made but connected only by connect(), which needs no further descriptor.
    explicit RawHttpConnection(quint16 port, const char* source = nullptr, bool connect_now = true)
        : m_port(port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd >= 0 && source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            if (::inet_pton(AF_INET, source, &from.sin_addr) != 1 ||
                ::bind(m_fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) {
                ::close(m_fd);
                m_fd = -1;
            }
        }
        if (connect_now && !connect()) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    bool connect()
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return m_fd >= 0 &&
               ::connect(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawHttpConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RawHttpConnection(const RawHttpConnection&) = delete;
    RawHttpConnection& operator=(const RawHttpConnection&) = delete;

    bool isConnected() const { return m_fd >= 0; }

    // Takes at most `bytes` of what arrives at a time, as a slow reader on a small window does;
    // before connect() so that the window is small from the start.
    bool setReceiveBuffer(int bytes)
    {
        return m_fd >= 0 && ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0;
    }

    // Whether something arrives within the time, leaving it to be read.
    bool waitReadable(int timeout_ms = 5000) const
    {
        pollfd pfd{m_fd, POLLIN, 0};
        return !m_buffer.isEmpty() || (m_fd >= 0 && ::poll(&pfd, 1, timeout_ms) > 0);
    }

    // Reads and drops at most `bytes` of what has arrived, without waiting.
    void drop(int bytes)
    {
        QByteArray data(bytes, '\0');
        if (m_fd >= 0)
            ::recv(m_fd, data.data(), static_cast<size_t>(bytes), MSG_DONTWAIT);
    }

    bool send(const QByteArray& bytes)
    {
        qsizetype sent = 0;
        while (m_fd >= 0 && sent < bytes.size()) {
            const ssize_t n = ::send(m_fd, bytes.constData() + sent,
                                     static_cast<size_t>(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += n;
        }
        return m_fd >= 0;
    }

    // Half-closes the connection, as "nc -N" or an HTTP/1.0 script does after its request: the
    // server sees the end of what comes, and the answer may still come back.
    bool shutdownWrite() { return m_fd >= 0 && ::shutdown(m_fd, SHUT_WR) == 0; }

    // Reads the next response; status 0 when none is complete within the time.
    HttpAnswer read(int timeout_ms = 5000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        HttpAnswer answer;
        qsizetype header_end;
        while ((header_end = m_buffer.indexOf("\r\n\r\n")) < 0) {
            if (!fill(deadline))
                return {};
        }
        const QList<QByteArray> lines = m_buffer.left(header_end).split('\n');
        m_buffer.remove(0, header_end + 4);
        const QList<QByteArray> status_line = lines.first().trimmed().split(' ');
        if (status_line.size() < 2)
            return {};
        answer.version = status_line[0];
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon > 0)
                answer.headers.insert(lines[i].left(colon).trimmed().toLower(),
                                      lines[i].mid(colon + 1).trimmed());
        }
        answer.chunked = answer.header("Transfer-Encoding").toLower() == "chunked";
        if (answer.chunked) {
            if (!readChunks(deadline, &answer.body))
                return {};
        } else if (answer.hasHeader("Content-Length")) {
            const qsizetype length = answer.header("Content-Length").toLongLong();
            while (m_buffer.size() < length) {
                if (!fill(deadline))
                    return {};
            }
            answer.body = m_buffer.left(length);
            m_buffer.remove(0, length);
        } else {
            // No framing: the body runs to the close.
            while (!m_closed) {
                if (!fill(deadline))
                    break;
            }
            if (!m_closed)
                return {};
            answer.body = m_buffer;
            m_buffer.clear();
        }
        answer.status = status_line[1].toInt();
        return answer;
    }

    // Whether the server closes the connection within the time; what arrives meanwhile is kept.
    bool waitForClose(int timeout_ms = 5000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!m_closed) {
            if (!fill(deadline))
                break;
        }
        return m_closed;
    }

private:
    using Clock = std::chrono::steady_clock;

    // Reads what arrives before the deadline; false on time-out or when the peer has closed.
    bool fill(Clock::time_point deadline)
    {
        if (m_fd < 0 || m_closed)
            return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd pfd{m_fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char data[65536];
        const ssize_t n = ::recv(m_fd, data, sizeof data, 0);
        if (n <= 0) {
            m_closed = n == 0 || errno == ECONNRESET;
            return false;
        }
        m_buffer.append(data, static_cast<int>(n));
        return true;
    }

    bool readChunks(Clock::time_point deadline, QByteArray* body)
    {
        for (;;) {
            qsizetype line_end;
            while ((line_end = m_buffer.indexOf("\r\n")) < 0) {
                if (!fill(deadline))
                    return false;
            }
            bool ok = false;
            const qsizetype size =
                m_buffer.left(line_end).split(';').first().trimmed().toLongLong(&ok, 16);
            if (!ok)
                return false;
            m_buffer.remove(0, line_end + 2);
            if (size == 0) {
                // Trailers end with an empty line.
                while ((line_end = m_buffer.indexOf("\r\n")) != 0) {
                    if (line_end > 0)
                        m_buffer.remove(0, line_end + 2);
                    else if (!fill(deadline))
                        return false;
                }
                m_buffer.remove(0, 2);
                return true;
            }
            while (m_buffer.size() < size + 2) {
                if (!fill(deadline))
                    return false;
            }
            body->append(m_buffer.left(size));
            m_buffer.remove(0, size + 2);
        }
    }

    quint16 m_port = 0;
    int m_fd = -1;
    QByteArray m_buffer;
    bool m_closed = false;
};

// Sends one request on a connection of its own and reads the response.
inline HttpAnswer httpExchange(quint16 port, const QByteArray& request, int timeout_ms = 5000)
{
    RawHttpConnection connection(port);
    if (!connection.send(request))
        return {};
    return connection.read(timeout_ms);
}

} // namespace orb::test
