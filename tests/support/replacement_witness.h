#pragma once

#include <QFile>
#include <QString>

#include <sys/stat.h>

namespace orb::test {

// Tells whether a file has been written by replacing it (a new file renamed over it) since the
// witness was made. It holds the file open, so that the file system cannot give the old inode to
// the replacement and hide the write.
class ReplacementWitness
{
public:
    explicit ReplacementWitness(const QString& path) : m_file(path)
    {
        m_file.open(QIODevice::ReadOnly);
    }

    bool isValid() const { return m_file.isOpen(); }

    bool replaced() const
    {
        struct stat held
        {
        };
        struct stat now
        {
        };
        return ::fstat(m_file.handle(), &held) == 0 &&
               (::stat(QFile::encodeName(m_file.fileName()).constData(), &now) != 0 ||
                now.st_ino != held.st_ino);
    }

private:
    QFile m_file;
};

} // namespace orb::test
