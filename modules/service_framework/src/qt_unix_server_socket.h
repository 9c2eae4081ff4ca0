#pragma once

#include <QString>
#include <QTcpServer>

class QSocketNotifier;

// A QTcpServer listening on a Unix-domain stream socket. It accepts by itself, so that running
// out of descriptors or buffers only pauses it: it logs once, rests briefly and tries again,
// and emits acceptError() for every failed attempt.
class QtUnixServerSocket : public QTcpServer
{
    Q_OBJECT
public:
    // How long the listener rests after a failed accept.
    static constexpr int ACCEPT_RETRY_MS = 200;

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
    void acceptPending();

    QString path_;
    QSocketNotifier* notifier_ = nullptr;
    // From a failed accept until the next one succeeds, so that an episode is logged once.
    bool acceptFailing_ = false;
};
