#include <remote_objects/qex_remint_server.h>

#include "qex_payload_stream.h"

#include <remote_objects/qex_meta_translator.h>
#include <remote_objects/qex_remint_reader.h>
#include <remote_objects/qex_remint_server_callback.h>

#include <QDataStream>
#include <QDebug>
#include <QTcpSocket>
#include <QTimer>
#include <QUuid>

QexRemintServer::QexRemintServer(QexRemintServerCallback* con_cntrl, const QUuid& key,
                                 QObject* parent)
    : QTcpServer(parent), m_server_key(key.toString().toUtf8()), m_con_cntrl(con_cntrl)
{
    connect(this, &QTcpServer::newConnection, this, &QexRemintServer::on_new_connection);
}

void QexRemintServer::setKeyTimeout(int msecs)
{
    m_key_timeout = msecs;
}

int QexRemintServer::keyTimeout() const
{
    return m_key_timeout;
}

void QexRemintServer::setMaxUnsentBytes(qint64 bytes)
{
    m_max_unsent_bytes = bytes;
}

QString QexRemintServer::peerAddress() const
{
    return m_current_peer_address;
}

QString QexRemintServer::localAddress() const
{
    return m_local_address;
}

void QexRemintServer::on_new_connection()
{
    QTcpSocket* socket = nextPendingConnection();
    if (!socket) {
        qDebug("invalid client connection");
        return;
    }
    connect(socket, &QTcpSocket::disconnected, this, &QexRemintServer::on_disconnect_client);
    connect(socket, &QTcpSocket::readyRead, this, &QexRemintServer::on_ready_read);

    auto* reader = new QexRemintReader(socket);
    auto* translator = new QexMetaTranslator(socket);
    m_data_parser.insert(socket, qMakePair(reader, translator));
    connect(reader, &QexRemintReader::dataFormed, translator, &QexMetaTranslator::inputData);
    connect(translator, &QexMetaTranslator::dataOutputted, this, &QexRemintServer::send_data);

    m_con_cntrl->config_connection(translator);

    // A peer that sends part of the key and then nothing must not hold its socket for ever.
    while (m_not_auth.size() >= MAX_CONNECTIONS_WITHOUT_KEY) {
        dropConnection(m_not_auth.first(), "too many connections wait for the server key");
    }
    m_not_auth.append(socket);
    QTimer::singleShot(m_key_timeout, socket, [this, socket] {
        if (m_not_auth.contains(socket)) {
            dropConnection(socket, "the server key did not arrive in time");
        }
    });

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
    if (m_not_auth.contains(socket)) {
        // A key in pieces is compared once all of it is there.
        if (socket->bytesAvailable() < m_server_key.size()) {
            return;
        }
        if (socket->read(m_server_key.size()) != m_server_key) {
            dropConnection(socket, "wrong server key");
            return;
        }
        m_not_auth.removeOne(socket);
    }
    m_current_peer_address = socket->peerAddress().toString();
    m_local_address = socket->localAddress().toString();
    const QByteArray data = socket->readAll();
    if (!data.isEmpty()) {
        connection->first->addData(data);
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
    const auto* translator = qobject_cast<QexMetaTranslator*>(sender());
    for (auto it = m_data_parser.cbegin(); it != m_data_parser.cend(); ++it) {
        if (it->second == translator) {
            QTcpSocket* socket = it.key();
            if (socket->bytesToWrite() > m_max_unsent_bytes) {
                dropConnection(socket, "the peer does not read what is sent to it");
                return;
            }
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
    m_not_auth.removeOne(socket);
    if (connection.second) {
        m_con_cntrl->client_disconnected(connection.second);
    }
    socket->deleteLater();
}
