#pragma once

#include <QByteArray>
#include <QStringList>

#include <vector>

namespace qtservice {

// An argument list in the form a program's main() and exec take: the texts in the local
// encoding, ended by a null pointer, valid while this object lives.
class ArgumentVector
{
public:
    explicit ArgumentVector(const QStringList& arguments)
    {
        for (const QString& argument : arguments)
            m_storage.push_back(argument.toLocal8Bit());
        for (QByteArray& argument : m_storage)
            m_argv.push_back(argument.data());
        m_argv.push_back(nullptr);
    }
    ArgumentVector(const ArgumentVector&) = delete;
    ArgumentVector& operator=(const ArgumentVector&) = delete;

    int count() const { return int(m_storage.size()); }
    char** data() { return m_argv.data(); }

private:
    std::vector<QByteArray> m_storage;
    std::vector<char*> m_argv;
};

} // namespace qtservice
