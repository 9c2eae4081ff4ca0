#pragma once

#include <QString>
#include <QTcpServer>

#include <sys/types.h>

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

    // Listens on the path (cut to 108 bytes). A file of this user there that nobody answers on is
    // replaced (a socket only once it has refused connections for half a second: it may be another
    // copy's between its bind and its listen); a socket of this user that another process still
    // listens on is left alone. A file of another user is a squatter in a folder anyone may write:
    // a socket is removed when this user may, and this server listens only once the path's new file
    // is its own socket. Whenever it does not listen, failure() tells why.
    void setPath(const QString& path);
    // Why the last setPath() left the server not listening; empty while it listens.
    QString failure() const { return failure_; }
    // Stops listening and removes the socket file, unless another process has put a file of its
    // own there since.
    void close();
    // The socket file listened on (device and inode), while listening.
    dev_t boundDevice() const { return boundDevice_; }
    ino_t boundInode() const { return boundInode_; }

private:
    void stopAccepting();

    QString path_;
    QString failure_;
    dev_t boundDevice_ = 0;
    ino_t boundInode_ = 0;
    orb::ConnectionAcceptor* acceptor_ = nullptr;
};
