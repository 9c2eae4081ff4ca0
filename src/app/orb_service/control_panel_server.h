#pragma once

#include <orb_types/config_data.h>
#include <orb_types/protocol.h>
#include <orb_types/state_data.h>

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QVector>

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
        // Applies and saves a configuration that a panel sent.
        std::function<void(const ConfigData&)> applyConfig;
    };

    // `handshake_deadline`: how long a connection may stay without the panel's handshake.
    ControlPanelServer(Hooks hooks, std::chrono::milliseconds handshake_deadline,
                       QObject* parent = nullptr);
    ~ControlPanelServer() override;

    // Listens on the control-panel port; false when it cannot (errorString() tells why).
    bool listen();
    QString errorString() const;

public slots:
    void onNewTcpConnection();
    void onDisconnected();
    void onReadyRead();

private:
    // Serves one complete control-panel message; false when the socket is not to be read further
    // in this turn.
    bool serveCpanelMessage(QTcpSocket* socket, const MessageHeader& header);
    // Closes the oldest connections without the panel's handshake until a new one fits.
    void makeRoomForNotAuthorizedConnection();
    // Greets a new control-panel connection and gives it its handshake deadline.
    void takeCpanelConnection(QTcpSocket* socket);
    // False when the panel was closed for leaving too many answers unread.
    bool keepsUpWithAnswers(QTcpSocket* socket);
    void onCpanelAcceptError();

    const Hooks m_hooks;
    const std::chrono::milliseconds m_handshake_deadline;
    QTcpServer m_server;
    QVector<QTcpSocket*> m_not_authorized_connections;
    QVector<QTcpSocket*> m_orb_cpanels;
    // Since the last failed accept on the control-panel port; failures closer together than a
    // few pauses are one episode and logged once.
    QElapsedTimer m_cpanel_accept_failure;
    // Whether taking the pending control-panel connections is already queued.
    bool m_cpanel_connections_queued = false;
};

} // namespace orb
