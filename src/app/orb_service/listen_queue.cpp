#include "listen_queue.h"

#include <QTcpServer>

#include <cerrno>
#include <cstring>

#include <sys/socket.h>

namespace orb {

bool enlargeListenQueue(QTcpServer& server, QString* cause)
{
    if (::listen(int(server.socketDescriptor()), SOMAXCONN) == 0)
        return true;
    *cause = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

} // namespace orb
