/*
 * Repairs for a QTcpServer's listening socket, done through the socket's own descriptor.
 */
#include "listen_queue.h"

#include <QTcpServer>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orb {

bool enlargeListenQueue(QTcpServer& server, QString* cause)
{
    if (::listen(int(server.socketDescriptor()), SOMAXCONN) == 0)
        return true;
    *cause = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

bool resumeAcceptingAfterError(QTcpServer& server, QString* cause)
{
    // The duplicate keeps the listening socket open across close(), which drops the old engine and
    // the error it remembers. setSocketDescriptor then builds a new engine on the duplicate.
    const int descriptor = ::fcntl(int(server.socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (descriptor < 0) {
        server.resumeAccepting();
        return true;
    }
    server.close();
    if (server.setSocketDescriptor(descriptor))
        return true;
    ::close(descriptor);
    *cause = server.errorString();
    return false;
}

} // namespace orb
