#pragma once

#include <QString>
#include <QTcpServer>

namespace orb {
class ConnectionAcceptor;
}

// A QTcpServer listening on a Unix-domain stream socket. It accepts by the process's accept
// rule, so that running out of descriptors or buffers only pauses it, and emits acceptError()
// for every failed attempt.
class QtUnixServerSocket : public QTcpServer
{
    Q_OBJECT
public:
    explicit QtUnixServerSocket(QObject* parent = nullptr);
    // Listens at once.
    QtUnixServerSocket(const QString& path, QObject* parent = nullptr);

    // Listens on the path (cut to 108 bytes). A file there that nobody answers on is replaced; a
    // socket another process still listens on is left alone and this server does not listen.
    // Failures leave the server not listening.
    void setPath(const QString& path);
    // Stops listening and removes the socket file.
    void close();

private:
    void stopAccepting();

    QString path_;
    orb::ConnectionAcceptor* acceptor_ = nullptr;
};
