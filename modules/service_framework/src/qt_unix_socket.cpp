#include "qt_unix_socket.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <unistd.h>

bool QtUnixSocket::connectTo(const QString& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd == -1)
        return false;
    sockaddr_un address;
    const socklen_t length = fillAddress(addressPath(path), &address);
    // Anyone may listen in /var/tmp: a listener of another user is not this user's daemon, and
    // its answers must not stop a start or pass for a stop.
    ucred peer{};
    socklen_t peerSize = sizeof(peer);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == -1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerSize) == -1 ||
        peer.uid != ::geteuid() || !setSocketDescriptor(fd, ConnectedState, ReadWrite)) {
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
