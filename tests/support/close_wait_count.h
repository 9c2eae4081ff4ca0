#pragma once

// Connections that one side has let go of and the other not yet, read from the kernel's TCP
// tables of the caller's network namespace (the sandbox's: client and server are both there).

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

namespace orb::test {

// The TCP connections in the state given by its code in the kernel's tables ("01" established,
// "08" CLOSE-WAIT) whose local port, or with `remote` whose peer's port, is `port`.
inline int tcpStateCount(quint16 port, const QByteArray& state, bool remote = false)
{
    const QByteArray hex_port = ':' + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
    int count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QFile file(QString::fromLatin1(table));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QList<QByteArray> lines = file.readAll().split('\n');
        for (const QByteArray& line : lines) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() > 3 && fields[3] == state &&
                fields[remote ? 2 : 1].endsWith(hex_port))
                ++count;
        }
    }
    return count;
}

// The TCP connections in CLOSE-WAIT (the peer has closed, this side not yet) whose local port,
// or with `remote` whose peer's port, is `port`.
inline int closeWaitCount(quint16 port, bool remote = false)
{
    return tcpStateCount(port, "08", remote);
}

// The connections a server on `port` still holds: open ones, and those whose peer has closed and
// the server not yet. A test that fills every place waits for none to be left first: one still
// held would take a place, and the listener would end another to make room.
inline int heldCount(quint16 port)
{
    return tcpStateCount(port, "01") + closeWaitCount(port);
}

} // namespace orb::test
