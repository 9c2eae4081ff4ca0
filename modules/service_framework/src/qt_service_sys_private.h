#pragma once

#include "qt_unix_server_socket.h"

#include <service_framework/qt_service_base.h>

#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QString>

class QTcpSocket;

// The control socket of a running daemon: reads text commands ending in CR LF from each
// connection, calls the service's hooks and answers each command "true" or "false".
class QtServiceSysPrivate : public QtUnixServerSocket
{
    Q_OBJECT
public:
    // The longest text a connection may hold without CR LF before it is closed.
    static constexpr int MAX_PENDING_COMMAND = 4096;
    // The most connections open at once unless set otherwise; one more is closed as soon as it
    // is accepted.
    static constexpr int MAX_CONNECTIONS = 16;

    explicit QtServiceSysPrivate(QObject* parent = nullptr);

    void setServiceFlags(QtServiceBase::ServiceFlags flags);
    void setMaxConnections(int count);

    // From here on "alive" answers "false": the service stops, and a start that asks waits for
    // this copy to end instead of taking it for a running one. "terminate" calls it itself.
    void setStopping();
    bool isStopping() const { return stopping; }
    // While the service's start is not over, "alive" is held unanswered (and what follows it on
    // its connection): a copy still in its start may yet end without serving, and a start that
    // asks must not take it for a running one. Answered once the start is over or the copy
    // stops; closed unanswered when the copy ends.
    void setStarting(bool starting);

    // Removes the next complete command from the connection's pending text and returns it; an
    // empty text when the pending text holds no CR LF.
    QString getCommand(const QTcpSocket* socket);

    // Writes each line of the message to the system log under the encoded service name.
    void logMessage(const QString& serviceName, const QString& message,
                    QtServiceBase::MessageType type);

protected:
    void incomingConnection(qintptr socketDescriptor) override;

private slots:
    void slotReady();
    void slotClosed();

private:
    // Serves the connection, which may close meanwhile.
    void serveGuarded(QTcpSocket* socket);
    // Reads what arrived on the connection and answers every complete command in it.
    void serve(const QPointer<QTcpSocket>& socket);
    // Answers the "alive" questions held while the start was not over, from the event loop.
    void releaseHeld();
    // Acts on one command and returns the answer.
    bool execute(const QString& command);

    // Kept for the life of the object because openlog keeps the pointer.
    QByteArray ident;
    QtServiceBase::ServiceFlags serviceFlags;
    int maxConnections = MAX_CONNECTIONS;
    bool stopping = false;
    bool starting = false;
    // Pending text per open connection, from its accept until it closes; so it also counts them.
    QHash<const QTcpSocket*, QString> cache;
    // Connections whose commands are being answered: one that closes meanwhile is deleted only
    // once that is over.
    QSet<const QTcpSocket*> serving;
};
