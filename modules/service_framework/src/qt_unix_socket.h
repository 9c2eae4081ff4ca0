#pragma once

#include <QByteArray>
#include <QTcpSocket>

#include <sys/socket.h>
#include <sys/un.h>

// A QTcpSocket on a Unix-domain stream socket.
class QtUnixSocket : public QTcpSocket
{
public:
    using QTcpSocket::QTcpSocket;

    // Connects without blocking: a daemon whose backlog is full counts as not there. Only to a
    // socket file of this user (lstat, no symbolic link followed) whose listener runs as this user:
    // anything else is refused before a byte is sent, and refusal() tells why.
    bool connectTo(const QString& path);
    // The process that listens at the other end, from the connection's peer credentials; 0 before
    // a connection or when the kernel cannot name it in this process's view.
    pid_t peerPid() const { return peerPid_; }
    // Why connectTo() refused the path, naming it and its owner; empty when it did not.
    QString refusal() const { return refusal_; }
    // The error of a connection that failed for another reason (ENOENT, ECONNREFUSED: nothing
    // listens); 0 when it did not.
    int connectError() const { return connectError_; }

    // The path's bytes as they go into a socket address: Latin-1, at most 108 bytes.
    static QByteArray addressPath(const QString& path);
    // Fills a zeroed address with the bytes and returns the address length to use.
    static socklen_t fillAddress(const QByteArray& path, sockaddr_un* address);

private:
    pid_t peerPid_ = 0;
    QString refusal_;
    int connectError_ = 0;
};
