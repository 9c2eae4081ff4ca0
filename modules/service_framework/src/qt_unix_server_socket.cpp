#include "qt_unix_server_socket.h"

#include "qt_unix_socket.h"

#include <QDebug>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <sys/socket.h>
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
    if (notifier_)
        notifier_->deleteLater();
    notifier_ = nullptr;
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
        ::listen(fd, BACKLOG) == -1 || !setSocketDescriptor(fd)) {
        ::close(fd);
        return;
    }
    // QTcpServer would stop for good at the first accept that fails for want of descriptors, or
    // retry it without a pause.
    pauseAccepting();
    notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &QtUnixServerSocket::acceptPending);
    path_ = QString::fromLatin1(bytes);
}

void QtUnixServerSocket::acceptPending()
{
    // A slot of newConnection() may close the server.
    while (notifier_ && isListening()) {
        const int fd = ::accept4(int(socketDescriptor()), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd != -1) {
            acceptFailing_ = false;
            incomingConnection(fd);
            emit newConnection();
            continue;
        }
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED)
            continue;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return;
        // The connection waits in the backlog until there is room for it.
        if (!acceptFailing_) {
            qWarning() << "QtService: cannot accept a connection on" << path_
                       << "for now:" << qt_error_string(error);
            acceptFailing_ = true;
        }
        QSocketNotifier* notifier = notifier_;
        notifier->setEnabled(false);
        QTimer::singleShot(ACCEPT_RETRY_MS, notifier, [notifier] { notifier->setEnabled(true); });
        emit acceptError(QAbstractSocket::SocketResourceError);
        return;
    }
}

void QtUnixServerSocket::close()
{
    // It may be the one whose signal is being handled.
    if (notifier_)
        notifier_->deleteLater();
    notifier_ = nullptr;
    QTcpServer::close();
    if (!path_.isEmpty()) {
        ::unlink(path_.toLatin1().constData());
        path_.clear();
    }
}
