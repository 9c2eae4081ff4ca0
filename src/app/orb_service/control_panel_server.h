#pragma once

#include <orb_types/config_data.h>
#include <orb_types/protocol.h>
#include <orb_types/state_data.h>

#include <net_accept/accept_rule.h>
#include <net_accept/handshake_gate.h>

#include <QObject>
#include <QSet>
#include <QString>
#include <QTcpServer>

#include <chrono>
#include <functional>

class QTcpSocket;

namespace orb {

// The control-panel port: greets every connection with the service's handshake, takes a peer as a
// panel once it shows the panel's handshake, and serves the panels' requests for state and
// configuration and their configuration changes.
class ControlPanelServer : public QObject
{
    Q_OBJECT

public:
    // What the panels read and change, in the service core.
    struct Hooks
    {
        std::function<StateData()> state;
        std::function<ConfigData()> config;
        // Applies and saves a configuration that a panel at the given address sent.
        std::function<void(const ConfigData&, const QString&)> applyConfig;
    };

    // `handshake_deadline`: how long a connection may stay without the panel's handshake.
    ControlPanelServer(Hooks hooks, std::chrono::milliseconds handshake_deadline,
                       QObject* parent = nullptr);
    ~ControlPanelServer() override;

    // Listens on the control-panel port; false when it cannot (errorString() tells why).
    bool listen();
    QString errorString() const;

    // Connections that may wait for the panel's handshake at once (the oldest goes for a new
    // one), and authorised panels (one more is turned away); for connections from then on.
    void setMaxNotAuthorizedConnections(int count);
    void setMaxPanels(int count);

public slots:
    void onDisconnected();
    void onReadyRead();

private:
    // Takes a connection the accept rule let through.
    void onNewTcpConnection(const AcceptedConnection& connection);
    // Serves the complete messages that have come, a few a turn.
    void serveMessages(QTcpSocket* socket);
    // Serves one complete control-panel message; false when the socket is not to be read further
    // in this turn.
    bool serveCpanelMessage(QTcpSocket* socket, const MessageHeader& header);
    // Closes a connection that is not let wait for its handshake any longer.
    void evict(QTcpSocket* socket, HandshakeGate::Eviction why);
    // Greets a new control-panel connection and gives it its handshake deadline.
    void takeCpanelConnection(QTcpSocket* socket);
    // False when the panel was closed for leaving too many answers unread.
    bool keepsUpWithAnswers(QTcpSocket* socket);

    const Hooks m_hooks;
    // Waiting: connections without the panel's handshake yet; identified: authorised panels.
    // Declared before the server, so that the sockets go first.
    HandshakeGate m_gate;
    QTcpServer m_server;
    // Panels whose further messages are posted for the next turn of the event loop.
    QSet<QTcpSocket*> m_paced;
};

} // namespace orb
