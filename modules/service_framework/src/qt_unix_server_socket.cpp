#include "qt_unix_server_socket.h"

#include "qt_unix_socket.h"

#include <cerrno>
#include <unistd.h>

namespace {

constexpr int BACKLOG = 5;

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
    const QByteArray bytes = QtUnixSocket::addressPath(path);
    // An empty path would bind to an automatic abstract address.
    if (bytes.isEmpty())
        return;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd == -1)
        return;
    sockaddr_un address;
    const socklen_t length = QtUnixSocket::fillAddress(bytes, &address);
    if (isStale(address, length))
        ::unlink(bytes.constData());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == -1 ||
        ::listen(fd, BACKLOG) == -1 || !setSocketDescriptor(fd)) {
        ::close(fd);
        return;
    }
    path_ = QString::fromLatin1(bytes);
}

void QtUnixServerSocket::close()
{
    QTcpServer::close();
    if (!path_.isEmpty()) {
        ::unlink(path_.toLatin1().constData());
        path_.clear();
    }
}
