#pragma once

#include <net_accept/accept_rule.h>
#include <net_accept/handshake_gate.h>

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QTcpServer>

class QexMetaTranslator;
class QexRemintReader;
class QexRemintServerCallback;
class QTcpSocket;
class QUuid;

// The TCP server of the remote-object protocol. A peer first sends the server key, the 38
// characters of the key's lower-case text form with braces; then both sides exchange frames of a
// 4-byte big-endian length and a packet. Every accepted connection gets a reader and a meta
// translator of its own, handed to the owner's config_connection; its packets go to that
// translator and the translator's packets go back to that peer alone. The key is an identity,
// not a secret.
//
// A connection that has not sent the whole key within the key time-out is closed, and so is a
// wrong key; at most MAX_CONNECTIONS_WITHOUT_KEY connections wait for their key at once, the
// oldest that has not sent it being closed for a new one, and at most MAX_KEYED_CONNECTIONS have
// sent it (one more is closed). A peer that leaves more than the unsent limit of answers unread
// is closed too, so that one who sends calls and never reads cannot grow our memory, and so is
// one whose answer would take the unread answers of all connections past their limit; so is one
// whose unfinished packet would take the held bytes of all connections past their limit, or is
// not complete within the frame time-out, or announces a packet too large to read.
//
// Connections are taken by the shared accept rule: the system's listen queue, a bounded number a
// turn, and a pause while descriptors or buffers have run out.
class QexRemintServer : public QTcpServer
{
    Q_OBJECT
public:
    static constexpr int DEFAULT_KEY_TIMEOUT_MS = 10000;
    static constexpr int MAX_CONNECTIONS_WITHOUT_KEY = 16;
    static constexpr int MAX_KEYED_CONNECTIONS = 32;
    static constexpr qint64 DEFAULT_MAX_UNSENT_BYTES = 16 * 1024 * 1024;
    static constexpr qint64 DEFAULT_MAX_HELD_BYTES = 128 * 1024 * 1024;
    static constexpr qint64 DEFAULT_MAX_UNSENT_BYTES_OF_ALL = 64 * 1024 * 1024;
    static constexpr int DEFAULT_FRAME_TIMEOUT_MS = 30000;

    // The owner must outlive the server (as a parent does); it calls listen() itself.
    QexRemintServer(QexRemintServerCallback* con_cntrl, const QUuid& key,
                    QObject* parent = nullptr);

    // Listens as QTcpServer does, then takes connections by the accept rule.
    bool listen(const QHostAddress& address = QHostAddress::Any, quint16 port = 0);

    // These two apply to connections accepted from then on.
    void setKeyTimeout(int msecs);
    void setFrameTimeout(int msecs);
    int keyTimeout() const;
    // Connections that may wait for their key at once (the oldest goes for a new one), and
    // connections that have sent it (one more is closed); for connections from then on.
    void setMaxConnectionsWithoutKey(int count);
    void setMaxKeyedConnections(int count);
    void setMaxUnsentBytes(qint64 bytes);
    // For answers left unread, all connections together.
    void setMaxUnsentBytesOfAll(qint64 bytes);
    // For unfinished packets, all connections together.
    void setMaxHeldBytes(qint64 bytes);

    // The peer and local addresses of the connection whose data was read last.
    QString peerAddress() const;
    QString localAddress() const;

signals:
    void connect_client(const QString& client_ip);

private slots:
    void on_ready_read();
    void on_disconnect_client();
    void send_data(const QByteArray& data);

private:
    void on_new_connection(const orb::AcceptedConnection& connection);
    void dropConnection(QTcpSocket* socket, const char* reason);
    void forgetConnection(QTcpSocket* socket);
    qint64 heldBytes() const;
    qint64 unsentBytes() const;

    const QByteArray m_server_key;
    QMap<QTcpSocket*, QPair<QexRemintReader*, QexMetaTranslator*>> m_data_parser;
    QexRemintServerCallback* const m_con_cntrl;
    QString m_current_peer_address;
    QString m_local_address;
    // Waiting: connections that have not sent the key yet; identified: those that have.
    orb::HandshakeGate m_gate;
    qint64 m_max_unsent_bytes = DEFAULT_MAX_UNSENT_BYTES;
    qint64 m_max_held_bytes = DEFAULT_MAX_HELD_BYTES;
    qint64 m_max_unsent_bytes_of_all = DEFAULT_MAX_UNSENT_BYTES_OF_ALL;
    int m_frame_timeout = DEFAULT_FRAME_TIMEOUT_MS;
};
