#include "qt_unix_server_socket.h"

#include "control_socket.h"
#include "qt_unix_socket.h"

#include <net_accept/connection_acceptor.h>

#include <QDebug>

#include <cerrno>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How often a bind removes a file of another user that stands in its way before it gives up: that
// user may put one back each time.
constexpr int MAX_REMOVALS = 3;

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

// Makes room at the path for a bind that found it taken: removes a file of this user that nobody
// answers on, or a socket of another user, listening or not. Anyone may create files in /var/tmp,
// so a file of another user there is a squatter, never this user's daemon. False, with the reason,
// when the file has to stay.
bool clearPath(const QByteArray& path, const sockaddr_un& address, socklen_t length,
               QString* reason)
{
    const QString file = QString::fromLatin1(path);
    struct stat info;
    if (::lstat(path.constData(), &info) == -1) {
        const int error = errno;
        if (error == ENOENT)
            return true;
        *reason = QStringLiteral("cannot inspect %1: %2").arg(file, qt_error_string(error));
        return false;
    }
    const bool own = info.st_uid == ::geteuid();
    if (own && !isStale(address, length)) {
        *reason = QStringLiteral("another process of this user listens on %1").arg(file);
        return false;
    }
    if (!own && !S_ISSOCK(info.st_mode)) {
        *reason = QStringLiteral("%1 belongs to %2 and is not a socket")
                      .arg(file, qtservice::describeUser(info.st_uid));
        return false;
    }
    if (::unlink(path.constData()) == -1 && errno != ENOENT) {
        const QString error = qt_error_string(errno);
        *reason = QStringLiteral("%1 belongs to %2 and cannot be removed: %3")
                      .arg(file, qtservice::describeUser(info.st_uid), error);
        return false;
    }
    if (!own)
        qWarning().noquote() << QStringLiteral("QtService: removed the socket of %1 that stood "
                                               "where this user's control socket belongs, %2")
                                    .arg(qtservice::describeUser(info.st_uid), file);
    return true;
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
    failure_.clear();
    stopAccepting();
    const QByteArray bytes = QtUnixSocket::addressPath(path);
    // An empty path would bind to an automatic abstract address.
    if (bytes.isEmpty()) {
        failure_ = QStringLiteral("the control socket has no path");
        return;
    }
    const QString file = QString::fromLatin1(bytes);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) {
        failure_ =
            QStringLiteral("cannot create a socket for %1: %2").arg(file, qt_error_string(errno));
        return;
    }
    sockaddr_un address;
    const socklen_t length = QtUnixSocket::fillAddress(bytes, &address);
    for (int removals = 0;; ++removals) {
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0)
            break;
        const int error = errno;
        QString reason;
        if (error != EADDRINUSE)
            reason = QStringLiteral("cannot bind %1: %2").arg(file, qt_error_string(error));
        else if (removals == MAX_REMOVALS)
            reason = QStringLiteral("%1 is taken again each time it is removed").arg(file);
        if (reason.isEmpty() && clearPath(bytes, address, length, &reason))
            continue;
        failure_ = reason;
        ::close(fd);
        return;
    }
    // Only this user (or root) can remove a file of this user from a folder with the sticky bit,
    // so the file, once checked, stays the one this server answers on.
    struct stat info;
    if (::lstat(bytes.constData(), &info) == -1 || !S_ISSOCK(info.st_mode) ||
        info.st_uid != ::geteuid()) {
        failure_ = QStringLiteral("%1 is not this user's socket right after the bind").arg(file);
        ::close(fd);
        return;
    }
    if (::listen(fd, SOMAXCONN) == -1 || !setSocketDescriptor(fd)) {
        const QString error = qt_error_string(errno);
        failure_ = QStringLiteral("cannot listen on %1: %2").arg(file, error);
        ::unlink(bytes.constData());
        ::close(fd);
        return;
    }
    path_ = file;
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
