#pragma once

#include <QList>
#include <QObject>

#include <chrono>
#include <functional>

class QTcpSocket;

namespace orb {

// The connections of a listener whose peers must identify themselves (a handshake, a key) before
// they are served. At most maxWaiting() wait at once, each until its deadline; a new one beyond
// that makes room by closing the oldest waiting one, after what it has already sent has been read,
// since its identity may be there. At most maxIdentified() have identified themselves; identified
// connections never make room for anyone.
//
// The gate closes nothing itself: the owner's evict function logs why and closes the connection,
// and the gate forgets it.
class HandshakeGate : public QObject
{
    Q_OBJECT

public:
    enum class Eviction {
        TooManyWaiting,
        DeadlinePassed,
    };
    using Evict = std::function<void(QTcpSocket* socket, Eviction why)>;

    HandshakeGate(int max_waiting, int max_identified, std::chrono::milliseconds deadline,
                  Evict evict, QObject* parent = nullptr);

    // A smaller cap applies from the next connection on: nobody is closed for it at once.
    void setMaxWaiting(int count);
    void setMaxIdentified(int count);
    // For connections admitted from then on.
    void setDeadline(std::chrono::milliseconds deadline);
    int maxWaiting() const;
    int maxIdentified() const;
    std::chrono::milliseconds deadline() const;

    // Takes a new connection as waiting, after making room for it; its deadline starts now.
    void admit(QTcpSocket* socket);
    // Moves a waiting connection to the end of the identified ones; false, and nothing changes,
    // when they are at their cap.
    bool identify(QTcpSocket* socket);
    // Forgets the connection; false when it was not known.
    bool remove(QTcpSocket* socket);

    bool isWaiting(const QTcpSocket* socket) const;
    bool isIdentified(const QTcpSocket* socket) const;
    int waitingCount() const;
    // In the order they identified themselves.
    const QList<QTcpSocket*>& identified() const;

private:
    void makeRoom();

    int m_max_waiting;
    int m_max_identified;
    std::chrono::milliseconds m_deadline;
    const Evict m_evict;
    // Oldest first.
    QList<QTcpSocket*> m_waiting;
    QList<QTcpSocket*> m_identified;
};

} // namespace orb
