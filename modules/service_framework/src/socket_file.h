#pragma once

#include <QByteArray>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

namespace qtservice {

// What stands at a control socket path, as lstat sees it: a symbolic link there is never
// followed. The clients and the daemon's bind take the same view of whose path it is, since
// anyone may create files in /var/tmp.
class SocketFile
{
public:
    // Looks at the path (its address bytes) now.
    static SocketFile inspect(const QByteArray& path);

    // lstat's error: 0 when something stands there, ENOENT when nothing does.
    int error() const { return error_; }
    bool exists() const { return error_ == 0; }
    bool isSocket() const { return exists() && S_ISSOCK(info_.st_mode); }
    uid_t owner() const { return info_.st_uid; }
    dev_t device() const { return info_.st_dev; }
    ino_t inode() const { return info_.st_ino; }
    // Owned by this process's effective user, who alone (and root) may remove it from a folder
    // with the sticky bit.
    bool isOwn() const;
    // A socket of this user: the only file a client talks to.
    bool isOwnSocket() const { return isSocket() && isOwn(); }
    // The same file: same device and inode.
    bool isSameFile(const SocketFile& other) const;

    // "<path> belongs to <user>", followed by " and is not a socket" or " and is a symbolic link,
    // not a socket" for anything but a socket.
    QString describe(const QString& path) const;
    // Why a client must not connect to the path, naming it and its owner; empty when nothing
    // stands there or it is this user's socket.
    QString clientRefusal(const QString& path) const;

private:
    int error_ = 0;
    struct stat info_ = {};
};

// Removes the file at the path only while it is still the file with this device and inode, so
// that a copy never removes a socket that another copy has bound there since. Safe in an exit
// handler: plain bytes, no allocation.
void removeIfSameFile(const char* path, dev_t device, ino_t inode);

} // namespace qtservice
