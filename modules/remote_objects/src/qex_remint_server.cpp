/*
 * Accepts TCP connections, makes each peer send the server key before anything else, and then
 * feeds its bytes to a per-connection reader whose complete packets go to a meta translator. The
 * translator's output is written back, framed, on the same socket. m_data_parser maps each socket
 * to its reader and translator; it is the register every handler checks first, while m_gate tracks
 * the sockets still waiting for the key. Connections arrive only after listen() succeeds. Every
 * drop ends in forgetConnection, which unregisters the socket before the callback hears of it.
 */
#include <remote_objects/qex_remint_server.h>

#include "qex_payload_stream.h"

#include <remote_objects/qex_meta_translator.h>
#include <remote_objects/qex_remint_reader.h>
#include <remote_objects/qex_remint_server_callback.h>

#include <net_accept/connection_acceptor.h>

#include <QDataStream>
#include <QDebug>
#include <QTcpSocket>
#include <QUuid>

#include <unistd.h>

// A peer must send exactly the UTF-8 bytes of the key's string form. When the gate evicts a
// socket, the socket is closed like any other refused connection.
QexRemintServer::QexRemintServer(QexRemintServerCallback* con_cntrl, const QUuid& key,
                                 QObject* parent)
    : QTcpServer(parent), m_server_key(key.toString().toUtf8()), m_con_cntrl(con_cntrl),
      m_gate(MAX_CONNECTIONS_WITHOUT_KEY, MAX_KEYED_CONNECTIONS,
             std::chrono::milliseconds(DEFAULT_KEY_TIMEOUT_MS),
             [this](QTcpSocket* socket, orb::HandshakeGate::Eviction why) {
                 dropConnection(socket, why == orb::HandshakeGate::Eviction::TooManyWaiting
                                            ? "too many connections wait for the server key"
                                            : "the server key did not arrive in time");
             })
{
}

bool QexRemintServer::listen(const QHostAddress& address, quint16 port)
{
    // The acceptor is registered only once the port is bound, so a failed listen() leaves nothing
    // behind; serverPort() then names the port actually bound.
    if (!QTcpServer::listen(address, port)) {
        return false;
    }
    orb::ConnectionAcceptor::forServer(
        this, QStringLiteral("QexRemintServer on port %1").arg(serverPort()),
        [this](const orb::AcceptedConnection& connection) { on_new_connection(connection); });
    return true;
}

void QexRemintServer::setKeyTimeout(int msecs)
{
    m_gate.setDeadline(std::chrono::milliseconds(msecs));
}

void QexRemintServer::setFrameTimeout(int msecs)
{
    // This value is read only when a connection is set up, so a change reaches only later
    // connections.
    m_frame_timeout = msecs;
}

int QexRemintServer::keyTimeout() const
{
    return int(m_gate.deadline().count());
}

void QexRemintServer::setMaxConnectionsWithoutKey(int count)
{
    m_gate.setMaxWaiting(count);
}

void QexRemintServer::setMaxKeyedConnections(int count)
{
    m_gate.setMaxIdentified(count);
}

void QexRemintServer::setMaxUnsentBytes(qint64 bytes)
{
    // This limit and the two below are read each time they are checked, so a change also applies
    // to existing connections.
    m_max_unsent_bytes = bytes;
}

void QexRemintServer::setMaxUnsentBytesOfAll(qint64 bytes)
{
    m_max_unsent_bytes_of_all = bytes;
}

void QexRemintServer::setMaxHeldBytes(qint64 bytes)
{
    m_max_held_bytes = bytes;
}

QString QexRemintServer::peerAddress() const
{
    // Both addresses belong to the socket whose data was handled last, and they are updated only
    // after its key has been accepted.
    return m_current_peer_address;
}

QString QexRemintServer::localAddress() const
{
    return m_local_address;
}

void QexRemintServer::on_new_connection(const orb::AcceptedConnection& connection)
{
    auto* socket = new QTcpSocket(this);
    // When the descriptor cannot be adopted, no socket owns it, so it is closed directly and the
    // unconnected socket is deleted at once.
    if (!socket->setSocketDescriptor(connection.descriptor)) {
        qDebug("invalid client connection");
        ::close(connection.descriptor);
        delete socket;
        return;
    }
    // A peer that sends part of the key and then nothing must not hold its socket for ever.
    m_gate.admit(socket);
    connect(socket, &QTcpSocket::disconnected, this, &QexRemintServer::on_disconnect_client);
    connect(socket, &QTcpSocket::readyRead, this, &QexRemintServer::on_ready_read);

    auto* reader = new QexRemintReader(socket);
    auto* translator = new QexMetaTranslator(socket);
    // The socket is registered before the reader's signals are connected and before the callback
    // sees the translator, so every handler that checks the register finds it.
    m_data_parser.insert(socket, qMakePair(reader, translator));
    reader->setFrameTimeout(m_frame_timeout);
    // Each closes the connection: nothing more can be read from it in step.
    const auto dropFor = [this, socket](const char* reason) {
        return [this, socket, reason] {
            // A reader may signal again before the socket is deleted; once its entry is gone, the
            // connection is not dropped a second time.
            if (m_data_parser.contains(socket)) {
                dropConnection(socket, reason);
            }
        };
    };
    connect(reader, &QexRemintReader::packetTooLarge, this,
            dropFor("the peer announced a packet that is too large"));
    connect(reader, &QexRemintReader::heldLimitExceeded, this,
            dropFor("unfinished packets would take more memory than allowed"));
    connect(reader, &QexRemintReader::frameTimedOut, this,
            dropFor("a packet was not complete in time"));
    connect(reader, &QexRemintReader::dataFormed, translator, &QexMetaTranslator::inputData);
    connect(translator, &QexMetaTranslator::dataOutputted, this, &QexRemintServer::send_data);

    // The owner configures the translator now, before the event loop can deliver any data from
    // this socket.
    m_con_cntrl->config_connection(translator);

    emit connect_client(socket->peerAddress().toString());
}

void QexRemintServer::on_ready_read()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    const auto connection = m_data_parser.constFind(socket);
    if (connection == m_data_parser.constEnd()) {
        qDebug("invalid pointer");
        return;
    }
    // Bytes wait in the socket until the whole key is there, and only the key's length is
    // consumed. For a key of 38 bytes, 20 arriving bytes just return; once 50 are buffered, 38 are
    // compared and the other 12 go on to the reader below.
    if (m_gate.isWaiting(socket)) {
        // A key in pieces is compared once all of it is there.
        if (socket->bytesAvailable() < m_server_key.size()) {
            return;
        }
        if (socket->read(m_server_key.size()) != m_server_key) {
            dropConnection(socket, "wrong server key");
            return;
        }
        // A correct key still fails when the gate already holds its maximum of identified
        // connections.
        if (!m_gate.identify(socket)) {
            dropConnection(socket, "too many connections have sent the server key");
            return;
        }
    }
    m_current_peer_address = socket->peerAddress().toString();
    m_local_address = socket->localAddress().toString();
    const QByteArray data = socket->readAll();
    if (!data.isEmpty()) {
        QexRemintReader* const reader = connection->first;
        // The reader may hold what the overall cap leaves after all other readers. With a cap of
        // 100, 70 held in all and 30 of them by this reader, its limit is 100 - (70 - 30) = 60.
        reader->setHeldLimit(m_max_held_bytes - (heldBytes() - reader->heldBytes()));
        reader->addData(data);
    }
}

void QexRemintServer::on_disconnect_client()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket) {
        qDebug("invalid pointer");
        return;
    }
    forgetConnection(socket);
}

void QexRemintServer::send_data(const QByteArray& data)
{
    // The connection is found by its translator; a translator that is no longer registered sends
    // nothing.
    const auto* translator = qobject_cast<QexMetaTranslator*>(sender());
    for (auto it = m_data_parser.cbegin(); it != m_data_parser.cend(); ++it) {
        if (it->second == translator) {
            QTcpSocket* socket = it.key();
            // The per-peer check counts only what was queued before this packet, while the overall
            // check also counts this packet. With an overall limit of 1000, 900 unsent and a
            // packet of 100, the total is 1004, which passes the limit, so this peer is dropped.
            if (socket->bytesToWrite() > m_max_unsent_bytes) {
                dropConnection(socket, "the peer does not read what is sent to it");
                return;
            }
            // The frame's length field and the packet.
            if (unsentBytes() + 4 + data.size() > m_max_unsent_bytes_of_all) {
                dropConnection(socket, "the answers all peers left unread would pass their limit");
                return;
            }
            // qexWriteByteArray frames the packet; flush() hands what it can to the operating
            // system without waiting for the event loop.
            QDataStream out(socket);
            out.setVersion(QEX_STREAM_VERSION);
            qexWriteByteArray(out, data);
            socket->flush();
            return;
        }
    }
}

void QexRemintServer::dropConnection(QTcpSocket* socket, const char* reason)
{
    qWarning().nospace() << "QexRemintServer: Closed the connection from "
                         << socket->peerAddress().toString() << ":" << socket->peerPort() << ": "
                         << reason;
    // Unsent packets are discarded. A connected socket reports its disconnection at once; one
    // that never does is forgotten here all the same.
    socket->abort();
    forgetConnection(socket);
}

void QexRemintServer::forgetConnection(QTcpSocket* socket)
{
    // Forgotten before the owner hears of it, so that nothing it does meets a stale entry.
    const auto connection = m_data_parser.take(socket);
    m_gate.remove(socket);
    // take() gives an empty pair for a socket that is no longer registered, so the owner hears of
    // each connection only once, while the gate entry is still removed.
    if (connection.second) {
        m_con_cntrl->client_disconnected(connection.second);
    }
    // Deleted later, as this may run inside one of the socket's own signals.
    socket->deleteLater();
}

qint64 QexRemintServer::heldBytes() const
{
    qint64 held = 0;
    for (const auto& connection : m_data_parser) {
        held += connection.first->heldBytes();
    }
    return held;
}

qint64 QexRemintServer::unsentBytes() const
{
    qint64 unsent = 0;
    for (auto it = m_data_parser.cbegin(); it != m_data_parser.cend(); ++it) {
        unsent += it.key()->bytesToWrite();
    }
    return unsent;
}
