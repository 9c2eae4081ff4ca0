#pragma once

#include <QByteArray>
#include <QList>

#include <algorithm>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orb::test {

// Every entry under `folder`, sorted: a folder as "path/", a link as "path -> target", any other
// file as its path; names as the bytes they are, whatever their encoding. What a change to the
// files under a folder made elsewhere shows up in.
inline QList<QByteArray> folderEntries(const QByteArray& folder)
{
    QList<QByteArray> found;
    DIR* dir = ::opendir(folder.constData());
    if (dir == nullptr)
        return found;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name == "." || name == "..")
            continue;
        const QByteArray path = folder + '/' + name;
        struct stat info
        {
        };
        if (::lstat(path.constData(), &info) != 0)
            continue;
        if (S_ISLNK(info.st_mode)) {
            char target[4096];
            const ssize_t size = ::readlink(path.constData(), target, sizeof target);
            found << path + " -> " + QByteArray(target, int(std::max<ssize_t>(size, 0)));
        } else if (S_ISDIR(info.st_mode)) {
            found << path + '/' << folderEntries(path);
        } else {
            found << path;
        }
    }
    ::closedir(dir);
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace orb::test
