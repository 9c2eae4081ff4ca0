#pragma once

// The TCP connections of the caller's network namespace (the sandbox's: client and server are both
// there), read from the kernel's tables: those one side has let go of and the other not yet, and
// those a server still holds.

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <vector>

namespace orb::test {

// The rows of the kernel's TCP tables, split into their fields: 1 the local address, 2 the
// peer's, 3 the state ("01" established, "08" CLOSE-WAIT, "0A" listening), 9 the socket's inode.
inline std::vector<QList<QByteArray>> tcpTableRows()
{
    std::vector<QList<QByteArray>> rows;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (const QByteArray& line : lines) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 9)
                rows.push_back(fields);
        }
    }
    return rows;
}

inline bool onPort(const QByteArray& address, quint16 port)
{
    return address.endsWith(':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0'));
}

// The TCP connections in the state given by its code whose local port, or with `remote` whose
// peer's port, is `port`.
inline int tcpStateCount(quint16 port, const QByteArray& state, bool remote = false)
{
    int count = 0;
    for (const QList<QByteArray>& row : tcpTableRows())
        count += row[3] == state && onPort(row[remote ? 2 : 1], port);
    return count;
}

// The TCP connections in CLOSE-WAIT (the peer has closed, this side not yet) whose local port,
// or with `remote` whose peer's port, is `port`.
inline int closeWaitCount(quint16 port, bool remote = false)
{
    return tcpStateCount(port, "08", remote);
}

// The connections a server on `port` still holds: those whose socket is still open, whatever
// their state (an ended one keeps its row for a while without a socket). A test that fills every
// place waits for none to be left first: one still held would take a place, and the listener
// would end another to make room.
inline int heldCount(quint16 port)
{
    int count = 0;
    for (const QList<QByteArray>& row : tcpTableRows())
        count += row[3] != "0A" && row[9] != "0" && onPort(row[1], port);
    return count;
}

} // namespace orb::test
