#pragma once

// A peer of the remote-object protocol for tests, speaking it as the older ZRD monitor does: it
// connects, sends the server key, frames packets (a 4-byte big-endian length, then the packet: a
// 32-bit tag and the payload as a byte array) and calls methods by key and signature. Written from
// the protocol alone, so it checks the server rather than mirroring it.
//
// It blocks on its socket and never turns the event loop, so the server it talks to must run in
// another thread or process. Header-only and free of Q_OBJECT.

#include <QByteArray>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QList>
#include <QTcpSocket>
#include <QtEndian>

#include <chrono>
#include <optional>
#include <thread>

namespace orb::test {

class RemintClient
{
public:
    static constexpr qint32 ACTIVATE_METHOD = 0x34987894;
    static constexpr qint32 ACTIVATE_METHOD_ANSWER = 0x09598433;
    static constexpr quint32 MAX_FRAME_SIZE = 104857600;
    static constexpr int WAIT_MS = 5000;

    struct Packet
    {
        qint32 tag = 0;
        QByteArray payload;
    };

    struct Answer
    {
        qint32 id = 0;
        QByteArray key;
        QByteArray method;
        QByteArray type;
        // The result in its data-stream form, or the error text of an error answer.
        QByteArray value;

        bool isError() const { return type.isEmpty() && !value.isEmpty(); }
    };

    // Connects to `port` on `host`, and sends the key text when one is given.
    bool connectTo(quint16 port, const QByteArray& key = QByteArray(),
                   const QHostAddress& host = QHostAddress(QHostAddress::LocalHost),
                   int msecs = WAIT_MS)
    {
        m_socket.abort();
        m_buffer.clear();
        m_socket.connectToHost(host, port);
        if (!m_socket.waitForConnected(msecs))
            return false;
        return key.isEmpty() || sendRaw(key);
    }

    // Tries to connect until the server listens, within `msecs`.
    bool connectWhenListening(quint16 port, const QByteArray& key, int msecs = WAIT_MS)
    {
        const QDeadlineTimer deadline(msecs);
        while (!connectTo(port, key, QHostAddress(QHostAddress::LocalHost),
                          int(deadline.remainingTime()))) {
            if (deadline.hasExpired())
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

    bool waitForDisconnected(int msecs = WAIT_MS)
    {
        return m_socket.state() == QAbstractSocket::UnconnectedState ||
               m_socket.waitForDisconnected(msecs);
    }

    bool sendRaw(const QByteArray& bytes)
    {
        if (m_socket.write(bytes) != bytes.size())
            return false;
        while (m_socket.bytesToWrite() > 0)
            if (!m_socket.waitForBytesWritten(WAIT_MS))
                return false;
        return true;
    }

    bool sendPacket(qint32 tag, const QByteArray& payload)
    {
        QByteArray packet;
        QDataStream out(&packet, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_6);
        out << tag << payload;
        QByteArray frame(4, '\0');
        qToBigEndian<quint32>(quint32(packet.size()), frame.data());
        return sendRaw(frame + packet);
    }

    // The next whole packet; nothing when none arrives in time, the connection ends or the
    // server announces a frame over the limit.
    std::optional<Packet> nextPacket(int msecs = WAIT_MS)
    {
        const QDeadlineTimer deadline(msecs);
        for (;;) {
            if (m_buffer.size() >= 4) {
                const quint32 size = qFromBigEndian<quint32>(m_buffer.constData());
                if (size > MAX_FRAME_SIZE)
                    return std::nullopt;
                if (quint32(m_buffer.size()) - 4 >= size) {
                    const QByteArray packet = m_buffer.mid(4, int(size));
                    m_buffer.remove(0, int(size) + 4);
                    QDataStream in(packet);
                    in.setVersion(QDataStream::Qt_4_6);
                    Packet result;
                    in >> result.tag >> result.payload;
                    return result;
                }
            }
            if (deadline.hasExpired() || !m_socket.waitForReadyRead(int(deadline.remainingTime())))
                return std::nullopt;
            m_buffer += m_socket.readAll();
        }
    }

    // Calls the method (its normalised signature) registered under `key` and waits for the
    // answer of this call; packets of other calls are passed over.
    std::optional<Answer> call(const QByteArray& key, const QByteArray& method,
                               const QByteArray& answer_type,
                               const QList<QByteArray>& types = QList<QByteArray>(),
                               const QList<QByteArray>& values = QList<QByteArray>(),
                               int msecs = WAIT_MS)
    {
        const qint32 id = ++m_last_id;
        if (!sendPacket(ACTIVATE_METHOD, callPayload(id, key, method, answer_type, types, values)))
            return std::nullopt;
        const QDeadlineTimer deadline(msecs);
        while (const std::optional<Packet> packet = nextPacket(int(deadline.remainingTime()))) {
            if (packet->tag != ACTIVATE_METHOD_ANSWER)
                continue;
            const Answer answer = readAnswer(packet->payload);
            if (answer.id == id)
                return answer;
        }
        return std::nullopt;
    }

    static QByteArray callPayload(qint32 id, const QByteArray& key, const QByteArray& method,
                                  const QByteArray& answer_type, const QList<QByteArray>& types,
                                  const QList<QByteArray>& values)
    {
        QByteArray payload;
        QDataStream out(&payload, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_6);
        out << id << key << method << answer_type << types << values;
        return payload;
    }

    static Answer readAnswer(const QByteArray& payload)
    {
        Answer answer;
        QDataStream in(payload);
        in.setVersion(QDataStream::Qt_4_6);
        in >> answer.id >> answer.key >> answer.method >> answer.type >> answer.value;
        return answer;
    }

    // A value in the data-stream form in which it travels, and back.
    template <typename T> static QByteArray toValue(const T& value)
    {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out.setVersion(QDataStream::Qt_4_6);
        out << value;
        return bytes;
    }
    template <typename T> static std::optional<T> fromValue(const QByteArray& bytes)
    {
        QDataStream in(bytes);
        in.setVersion(QDataStream::Qt_4_6);
        T value{};
        in >> value;
        if (in.status() != QDataStream::Ok || !in.atEnd())
            return std::nullopt;
        return value;
    }

private:
    QTcpSocket m_socket;
    QByteArray m_buffer;
    qint32 m_last_id = 0;
};

} // namespace orb::test
