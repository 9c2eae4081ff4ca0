#include "qt_unix_server_socket.h"

#include "control_socket.h"
#include "qt_unix_socket.h"
#include "socket_file.h"

#include <net_accept/connection_acceptor.h>

#include <QDebug>

#include <cerrno>
#include <chrono>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// How often a bind removes a file of another user that stands in its way before it gives up: that
// user may put one back each time.
constexpr int MAX_REMOVALS = 3;

// A socket that refuses connections may be another copy's between its bind and its listen: it is
// asked again for this long before it counts as stale.
constexpr std::chrono::milliseconds STALE_CONFIRMATION{500};
constexpr std::chrono::milliseconds STALE_RETRY_INTERVAL{25};

bool refusesConnections(const sockaddr_un& address, socklen_t length)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1)
        return false;
    const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == -1 &&
                         errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

// A refused connection is the only sign that a file at the path is stale: a live daemon accepts
// or has a full backlog, and any other error leaves the file's owner unknown. Nothing listens on
// a file that is no socket; a socket must refuse throughout the confirmation time.
bool isStale(const sockaddr_un& address, socklen_t length, bool socket)
{
    if (!refusesConnections(address, length))
        return false;
    if (!socket)
        return true;
    const auto end = std::chrono::steady_clock::now() + STALE_CONFIRMATION;
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(STALE_RETRY_INTERVAL);
        if (!refusesConnections(address, length))
            return false;
    }
    return true;
}

// Makes room at the path for a bind that found it taken: removes a file of this user that nobody
// answers on, or a socket of another user, listening or not. Anyone may create files in /var/tmp,
// so a file of another user there is a squatter, never this user's daemon. False, with the reason,
// when the file has to stay.
bool clearPath(const QByteArray& path, const sockaddr_un& address, socklen_t length,
               QString* reason)
{
    const QString file = QString::fromLatin1(path);
    const qtservice::SocketFile found = qtservice::SocketFile::inspect(path);
    if (!found.exists()) {
        if (found.error() == ENOENT)
            return true;
        *reason = QStringLiteral("cannot inspect %1: %2").arg(file, qt_error_string(found.error()));
        return false;
    }
    const bool own = found.isOwn();
    if (own && !isStale(address, length, found.isSocket())) {
        *reason = QStringLiteral("another process of this user listens on %1").arg(file);
        return false;
    }
    if (!own && !found.isSocket()) {
        *reason = found.describe(file);
        return false;
    }
    // Only the file judged: another copy may have put its own there meanwhile.
    if (!found.isSameFile(qtservice::SocketFile::inspect(path)))
        return true;
    if (::unlink(path.constData()) == -1 && errno != ENOENT) {
        const QString error = qt_error_string(errno);
        *reason = QStringLiteral("%1 belongs to %2 and cannot be removed: %3")
                      .arg(file, qtservice::describeUser(found.owner()), error);
        return false;
    }
    if (!own)
        qWarning().noquote() << QStringLiteral("QtService: removed the socket of %1 that stood "
                                               "where this user's control socket belongs, %2")
                                    .arg(qtservice::describeUser(found.owner()), file);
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
    const qtservice::SocketFile bound = qtservice::SocketFile::inspect(bytes);
    if (!bound.isOwnSocket()) {
        failure_ = QStringLiteral("%1 is not this user's socket right after the bind").arg(file);
        ::close(fd);
        return;
    }
    if (::listen(fd, SOMAXCONN) == -1 || !setSocketDescriptor(fd)) {
        const QString error = qt_error_string(errno);
        failure_ = QStringLiteral("cannot listen on %1: %2").arg(file, error);
        qtservice::removeIfSameFile(bytes.constData(), bound.device(), bound.inode());
        ::close(fd);
        return;
    }
    // Another copy of this user that took the socket for stale before it listened has put its
    // own in its place: nobody can reach this one.
    if (!bound.isSameFile(qtservice::SocketFile::inspect(bytes))) {
        failure_ = QStringLiteral("%1 was taken over by another process of this user before this "
                                  "one listened")
                       .arg(file);
        QTcpServer::close();
        return;
    }
    path_ = file;
    boundDevice_ = bound.device();
    boundInode_ = bound.inode();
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
        qtservice::removeIfSameFile(path_.toLatin1().constData(), boundDevice_, boundInode_);
        path_.clear();
    }
}
