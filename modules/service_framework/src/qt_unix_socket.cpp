#include "qt_unix_socket.h"

#include "control_socket.h"
#include "socket_file.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <unistd.h>

bool QtUnixSocket::connectTo(const QString& path)
{
    peerPid_ = 0;
    refusal_.clear();
    connectError_ = 0;
    const QByteArray bytes = addressPath(path);
    const QString file = QString::fromLatin1(bytes);
    // Anyone may create files in /var/tmp: a symbolic link or a file of another user there leads
    // to a program that is not this user's daemon, and a command must never reach it.
    const qtservice::SocketFile before = qtservice::SocketFile::inspect(bytes);
    refusal_ = before.clientRefusal(file);
    if (!refusal_.isEmpty())
        return false;
    // An empty path would name an abstract address.
    if (bytes.isEmpty()) {
        connectError_ = ENOENT;
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1) {
        connectError_ = errno;
        return false;
    }
    sockaddr_un address;
    const socklen_t length = fillAddress(bytes, &address);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == -1) {
        connectError_ = errno;
        ::close(fd);
        return false;
    }
    // The file may have been swapped for a link between the look and the connect; only this user
    // can swap a file of this user in a folder with the sticky bit, so an unchanged file is the
    // one connected to.
    const qtservice::SocketFile after = qtservice::SocketFile::inspect(bytes);
    refusal_ = after.clientRefusal(file);
    if (refusal_.isEmpty() && before.exists() && after.exists() && !after.isSameFile(before))
        refusal_ = QStringLiteral("%1 was replaced while connecting").arg(file);
    // Something came and went: whatever was connected to, it was no socket of this user.
    if (refusal_.isEmpty() && !before.exists() && !after.exists()) {
        connectError_ = ENOENT;
        ::close(fd);
        return false;
    }
    // And the listener must run as this user too, whoever owns the file.
    ucred peer{};
    socklen_t peerSize = sizeof(peer);
    if (refusal_.isEmpty() && (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == -1 ||
                               peer.uid != ::geteuid()))
        refusal_ = QStringLiteral("the process that listens on %1 runs as %2")
                       .arg(file, qtservice::describeUser(peer.uid));
    if (!refusal_.isEmpty() || !setSocketDescriptor(fd, ConnectedState, ReadWrite)) {
        ::close(fd);
        return false;
    }
    peerPid_ = peer.pid;
    return true;
}

QByteArray QtUnixSocket::addressPath(const QString& path)
{
    return path.toLatin1().left(int(sizeof(sockaddr_un::sun_path)));
}

socklen_t QtUnixSocket::fillAddress(const QByteArray& path, sockaddr_un* address)
{
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    const size_t length = std::min(size_t(path.size()), sizeof(address->sun_path));
    std::memcpy(address->sun_path, path.constData(), length);
    return socklen_t(offsetof(sockaddr_un, sun_path) + length);
}
