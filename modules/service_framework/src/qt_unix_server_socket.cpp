#include "qt_unix_server_socket.h"

#include "qt_unix_socket.h"

#include <net_accept/connection_acceptor.h>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A refused connection is the only sign that a file at the path is stale: a live daemon accepts
// or has a full backlog, and any other error leaves the file's owner unknown.
bool isStale(const sockaddr_un& address, socklen_t length)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1)
        return false;
    const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == -1 &&
                         errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

} // namespace

QtUnixServerSocket::QtUnixServerSocket(QObject* parent) : QTcpServer(parent) {}

QtUnixServerSocket::QtUnixServerSocket(const QString& path, QObject* parent) : QTcpServer(parent)
{
    setPath(path);
}

void QtUnixServerSocket::setPath(const QString& path)
{
    path_.clear();
    stopAccepting();
    const QByteArray bytes = QtUnixSocket::addressPath(path);
    // An empty path would bind to an automatic abstract address.
    if (bytes.isEmpty())
        return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1)
        return;
    sockaddr_un address;
    const socklen_t length = QtUnixSocket::fillAddress(bytes, &address);
    if (isStale(address, length))
        ::unlink(bytes.constData());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == -1 ||
        ::listen(fd, SOMAXCONN) == -1 || !setSocketDescriptor(fd)) {
        ::close(fd);
        return;
    }
    path_ = QString::fromLatin1(bytes);
    // QTcpServer would stop for good at the first accept that fails for want of descriptors, or
    // retry it without a pause.
    acceptor_ = orb::ConnectionAcceptor::forServer(
        this, QStringLiteral("QtService: control socket %1").arg(path_),
        [this](const orb::AcceptedConnection& connection) {
            incomingConnection(connection.descriptor);
            emit newConnection();
        });
}

void QtUnixServerSocket::stopAccepting()
{
    // It may be the one that is handing over a connection; it checks for that.
    delete acceptor_;
    acceptor_ = nullptr;
}

void QtUnixServerSocket::close()
{
    stopAccepting();
    QTcpServer::close();
    if (!path_.isEmpty()) {
        ::unlink(path_.toLatin1().constData());
        path_.clear();
    }
}
