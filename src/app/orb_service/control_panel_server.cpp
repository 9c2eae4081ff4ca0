#include "control_panel_server.h"

#include <log_excerpt/log_excerpt.h>
#include <net_accept/connection_acceptor.h>

#include <QDebug>
#include <QHostAddress>
#include <QTcpSocket>

#include <algorithm>

#include <unistd.h>

namespace orb {

namespace {

constexpr qint64 CPANEL_HEADER_SIZE = 8;
// Messages of one panel served in one turn of the event loop, and configuration changes among them
// (each one applied and saved); the rest waits for the next turn, so that panels sending without
// pause leave HTTP, NTP and the other panels their turn.
constexpr int MAX_MESSAGES_PER_TURN = 64;
constexpr int MAX_CONFIG_CHANGES_PER_TURN = 1;
// What a panel's socket takes from the system ahead of serving: two of the largest messages.
// Beyond it the panel's bytes wait in the system, and its sending slows down.
constexpr qint64 CPANEL_READ_BUFFER_SIZE = 2 * (CPANEL_HEADER_SIZE + MAX_MESSAGE_SIZE);
// Connections that have not yet shown the panel's handshake; a new one beyond this closes the
// oldest, so that idle or hostile peers cannot pile up sockets.
constexpr int MAX_NOT_AUTHORIZED_CONNECTIONS = 16;
// Authorised panels; one more is turned away, and none is ever closed to make room.
constexpr int MAX_CPANELS = 16;
// Answers a panel may leave unread before it is closed, so that one that never reads cannot
// grow the daemon without end.
constexpr qint64 MAX_CPANEL_UNSENT_BYTES = 1024 * 1024;

QString peerAddressText(const QTcpSocket* socket)
{
    return socket->peerAddress().toString();
}

QString peerPortText(const QTcpSocket* socket)
{
    return QString::number(socket->peerPort());
}

QString idText(qint32 id)
{
    return QString::number(quint32(id), 16);
}

} // namespace

ControlPanelServer::ControlPanelServer(Hooks hooks, std::chrono::milliseconds handshake_deadline,
                                       QObject* parent)
    : QObject(parent), m_hooks(std::move(hooks)),
      m_gate(MAX_NOT_AUTHORIZED_CONNECTIONS, MAX_CPANELS, handshake_deadline,
             [this](QTcpSocket* socket, HandshakeGate::Eviction why) { evict(socket, why); })
{
}

ControlPanelServer::~ControlPanelServer()
{
    // The accepted sockets die with the server, after the lists that their last `disconnected`
    // would update.
    const QList<QTcpSocket*> sockets = m_server.findChildren<QTcpSocket*>();
    for (QTcpSocket* socket : sockets)
        socket->disconnect(this);
}

bool ControlPanelServer::listen()
{
    if (!m_server.listen(QHostAddress(QStringLiteral("0.0.0.0")), COMMUNICATION_PORT))
        return false;
    ConnectionAcceptor::forServer(
        &m_server, QStringLiteral("The COMMUNICATION_PORT(%1)").arg(COMMUNICATION_PORT),
        [this](const AcceptedConnection& connection) { onNewTcpConnection(connection); });
    return true;
}

void ControlPanelServer::setMaxNotAuthorizedConnections(int count)
{
    m_gate.setMaxWaiting(count);
}

void ControlPanelServer::setMaxPanels(int count)
{
    m_gate.setMaxIdentified(count);
}

QString ControlPanelServer::errorString() const
{
    return m_server.errorString();
}

void ControlPanelServer::onNewTcpConnection(const AcceptedConnection& connection)
{
    // A child of the server, as the server's own accepted sockets are.
    auto* socket = new QTcpSocket(&m_server);
    if (!socket->setSocketDescriptor(connection.descriptor)) {
        qDebug() << "Unable to get a valid socket for new connection.";
        ::close(connection.descriptor);
        delete socket;
        return;
    }
    takeCpanelConnection(socket);
}

void ControlPanelServer::takeCpanelConnection(QTcpSocket* socket)
{
    qInfo().noquote() << tr("A new TCP connection from %1:%2.")
                             .arg(peerAddressText(socket), peerPortText(socket));

    m_gate.admit(socket);
    connect(socket, &QTcpSocket::disconnected, this, &ControlPanelServer::onDisconnected);
    connect(socket, &QTcpSocket::readyRead, this, &ControlPanelServer::onReadyRead);
    socket->setReadBufferSize(CPANEL_READ_BUFFER_SIZE);
    writeHandshake(socket, serverHandshake());
}

void ControlPanelServer::evict(QTcpSocket* socket, HandshakeGate::Eviction why)
{
    if (why == HandshakeGate::Eviction::TooManyWaiting)
        qWarning().noquote() << tr("Too many not authorized clients. The oldest one (%1:%2) will "
                                   "be closed.")
                                    .arg(peerAddressText(socket), peerPortText(socket));
    else
        qWarning().noquote() << tr("Not authorized client %1:%2 did not send a handshake within "
                                   "%3 ms. Connection will be closed.")
                                    .arg(peerAddressText(socket), peerPortText(socket),
                                         QString::number(m_gate.deadline().count()));
    // Aborted, not closed: it leaves the list at once, through onDisconnected, even when its peer
    // reads nothing.
    socket->abort();
}

bool ControlPanelServer::keepsUpWithAnswers(QTcpSocket* socket)
{
    socket->flush();
    if (socket->bytesToWrite() <= MAX_CPANEL_UNSENT_BYTES)
        return true;
    qWarning().noquote() << tr("ORB CPanel %1:%2 does not read its answers (%3 bytes unsent). "
                               "Connection will be closed.")
                                .arg(peerAddressText(socket), peerPortText(socket))
                                .arg(socket->bytesToWrite());
    socket->abort();
    return false;
}

void ControlPanelServer::onDisconnected()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket)
        return;
    const QString address = peerAddressText(socket);
    const QString port = peerPortText(socket);
    m_paced.remove(socket);
    if (m_gate.isIdentified(socket)) {
        m_gate.remove(socket);
        qInfo().noquote() << tr("ORB Cpanel (%1:%2) disconnected.").arg(address, port);
    } else if (m_gate.remove(socket)) {
        qInfo().noquote() << tr("Not authorized client (%1:%2) disconnected.").arg(address, port);
    } else {
        qDebug().noquote()
            << QStringLiteral("Unexpected authorized connection %1:%2 closed.").arg(address, port);
    }
    socket->deleteLater();
}

void ControlPanelServer::onReadyRead()
{
    auto* socket = qobject_cast<QTcpSocket*>(sender());
    if (!socket) {
        qDebug() << "The caller is not a QTcpSocket.";
        return;
    }
    // Whatever has come meanwhile is served with what is already posted for the next turn.
    if (!m_paced.contains(socket))
        serveMessages(socket);
}

void ControlPanelServer::serveMessages(QTcpSocket* socket)
{
    int changes = 0;
    for (int served = 0;; ++served) {
        bool complete = false;
        const MessageHeader header = peekMessageHeader(socket, &complete);
        if (!complete) {
            // No message can complete such a header: the buffer would grow for ever.
            if (socket->bytesAvailable() >= CPANEL_HEADER_SIZE &&
                !isValidMessageSize(header.size)) {
                qWarning().noquote()
                    << tr("Client %1:%2 sent a message (id 0x%3) of invalid size %4. Connection "
                          "will be closed.")
                           .arg(peerAddressText(socket), peerPortText(socket), idText(header.id),
                                QString::number(header.size));
                socket->abort();
            }
            return;
        }
        if (served == MAX_MESSAGES_PER_TURN ||
            (header.id == ConfigMsg && changes == MAX_CONFIG_CHANGES_PER_TURN)) {
            m_paced.insert(socket);
            // Dropped with the socket if it goes first.
            QMetaObject::invokeMethod(
                socket,
                [this, socket] {
                    m_paced.remove(socket);
                    serveMessages(socket);
                },
                Qt::QueuedConnection);
            return;
        }
        changes += header.id == ConfigMsg;
        if (!serveCpanelMessage(socket, header))
            return;
    }
}

bool ControlPanelServer::serveCpanelMessage(QTcpSocket* socket, const MessageHeader& header)
{
    const QString address = peerAddressText(socket);
    const QString port = peerPortText(socket);
    const bool authorized = m_gate.isIdentified(socket);
    const bool not_authorized = m_gate.isWaiting(socket);

    switch (header.id) {
    case HandshakeMsg: {
        qDebug().noquote()
            << QStringLiteral("HandshakeMsg received from %1:%2.").arg(address, port);
        bool ok = false;
        const QByteArray identity = readHandshake(socket, header.size, &ok);
        if (!ok) {
            const qint64 full_length =
                std::max(serverHandshake().size(), cpanelHandshake().size()) + CPANEL_HEADER_SIZE;
            if (not_authorized && socket->bytesAvailable() >= full_length) {
                qWarning().noquote() << tr("Not authorized client %1:%2 did not sent an "
                                           "appropriate handshake. Connection will be closed.")
                                            .arg(address, port);
                socket->close();
            }
            return false;
        }
        if (not_authorized) {
            if (identity == cpanelHandshake()) {
                if (!m_gate.identify(socket)) {
                    qWarning().noquote() << tr("Too many ORB CPanels (%1). ORB CPanel %2:%3 will "
                                               "be closed.")
                                                .arg(m_gate.maxIdentified())
                                                .arg(address, port);
                    socket->abort();
                    return false;
                }
                qInfo().noquote() << tr("ORB CPanel %1:%2 authorized.").arg(address, port);
                return true;
            }
            qWarning().noquote() << tr("Not authorized client %1:%2 sent unsupported handshake "
                                       "(%3).Connection will be closed.")
                                        .arg(address, port, logExcerpt(identity));
            socket->close();
            return false;
        }
        if (authorized) {
            if (identity == cpanelHandshake())
                qWarning().noquote()
                    << tr("Unexpected cpanel handshake from authorized ORB CPanel %1:%2.")
                           .arg(address, port);
            else if (identity == serverHandshake())
                qWarning().noquote() << tr("Authorized ORB CPanel %1:%2 try to reauthorized as ORB "
                                           "Service. It will be ignored.")
                                            .arg(address, port);
            else
                qWarning().noquote() << tr("Authorized ORB CPanel %1:%2 try to reauthorized with "
                                           "unsupported handshake (%3). It will be ignored.")
                                            .arg(address, port, logExcerpt(identity));
            return true;
        }
        qDebug().noquote() << QStringLiteral("Handshake from %1:%2. This is not a not authorized "
                                             "client or authorized ORB Service or authorized ORB "
                                             "CPanel.")
                                  .arg(address, port);
        return true;
    }
    case RequestStateMsg:
        // A request carries no payload; one announced anyway goes with it, so that it is never
        // taken for the next header.
        socket->skip(CPANEL_HEADER_SIZE + header.size);
        if (!authorized) {
            qWarning().noquote()
                << tr("RequestStateMsg recieved from not registred ORB CPpanel %1:%2.")
                       .arg(address, port);
            return true;
        }
        writeState(socket, m_hooks.state());
        return keepsUpWithAnswers(socket);
    case RequestConfigMsg:
        socket->skip(CPANEL_HEADER_SIZE + header.size);
        if (!authorized) {
            qWarning().noquote()
                << tr("RequestConfigMsg recieved from not registred ORB CPanel %1:%2.")
                       .arg(address, port);
            return true;
        }
        writeConfig(socket, m_hooks.config());
        return keepsUpWithAnswers(socket);
    case ConfigMsg: {
        qDebug().noquote() << QStringLiteral("ConfigMsg received from %1:%2.").arg(address, port);
        bool ok = true;
        const ConfigData config = readConfig(socket, header.size, &ok);
        if (!ok) {
            // The message has been consumed whole: what follows it is served now, not when the
            // peer sends again.
            qWarning().noquote()
                << tr("Unable to read ConfigMsg data from %1:%2.").arg(address, port);
            return true;
        }
        if (!authorized) {
            qWarning().noquote()
                << tr("ConfigMsg recieved from not registred ORB CPanel %1:%2.").arg(address, port);
            return true;
        }
        m_hooks.applyConfig(config, address);
        // Every panel, the sender too, shows what was sent, whatever setConfig refused of it.
        const QList<QTcpSocket*> panels = m_gate.identified();
        for (QTcpSocket* panel : panels) {
            writeConfig(panel, config);
            keepsUpWithAnswers(panel);
        }
        return m_gate.isIdentified(socket);
    }
    default:
        if (not_authorized) {
            qWarning().noquote() << tr("Not authorized client (%1:%2) sent unsupported message id "
                                       "(%3). Connetion will be closed.")
                                        .arg(address, port, idText(header.id));
            socket->close();
            return false;
        }
        qWarning().noquote() << tr("Unsupported message id (0x%1) received from %2:%3.")
                                    .arg(idText(header.id), address, port);
        // Skipped whole: the stream stays in step and the warning comes once per message.
        socket->skip(CPANEL_HEADER_SIZE + header.size);
        return true;
    }
}

} // namespace orb
