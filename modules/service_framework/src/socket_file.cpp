/*
 * Takes an lstat snapshot of a control socket path and judges it: whether anything stands there,
 * whether it is a socket of the effective user, and whether two snapshots name one file by device
 * and inode. connectTo compares snapshots taken before and after connecting, and removeIfSameFile
 * unlinks only a recorded file.
 */
#include "socket_file.h"

#include "control_socket.h"

#include <cerrno>
#include <unistd.h>

namespace qtservice {

SocketFile SocketFile::inspect(const QByteArray& path)
{
    SocketFile file;
    // An empty path never reaches lstat and reads as ENOENT, so clientRefusal finds nothing to
    // refuse.
    if (path.isEmpty())
        file.error_ = ENOENT;
    else if (::lstat(path.constData(), &file.info_) == -1)
        file.error_ = errno;
    return file;
}

bool SocketFile::isOwn() const
{
    return exists() && info_.st_uid == ::geteuid();
}

bool SocketFile::isSameFile(const SocketFile& other) const
{
    return exists() && other.exists() && device() == other.device() && inode() == other.inode();
}

QString SocketFile::describe(const QString& path) const
{
    QString text = QStringLiteral("%1 belongs to %2").arg(path, describeUser(owner()));
    if (S_ISLNK(info_.st_mode))
        text += QLatin1String(" and is a symbolic link, not a socket");
    else if (!S_ISSOCK(info_.st_mode))
        text += QLatin1String(" and is not a socket");
    return text;
}

QString SocketFile::clientRefusal(const QString& path) const
{
    // An absent file is no refusal: connectTo treats it as a missing listener instead.
    if (error_ == ENOENT || isOwnSocket())
        return QString();
    if (!exists())
        return QStringLiteral("cannot inspect %1: %2").arg(path, qt_error_string(error_));
    return describe(path);
}

void removeIfSameFile(const char* path, dev_t device, ino_t inode)
{
    struct stat info;
    // Comparing device and inode from lstat leaves any link or newer file at the path in place.
    if (::lstat(path, &info) == 0 && info.st_dev == device && info.st_ino == inode)
        ::unlink(path);
}

} // namespace qtservice
