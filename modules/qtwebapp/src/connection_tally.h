#pragma once

#include <QByteArray>
#include <QHash>

#include <mutex>

namespace qtwebapp {

// The connections a listener holds, in all and per client address, held against its caps. A
// connection counts from its accept until the HTTP library reports it closed, or until its
// descriptor comes back from accept, which shows that the library dropped it unannounced.
class ConnectionTally
{
public:
    enum class Verdict { Admitted, OverTotal, OverAddress };
    // What travels with a connection the library serves, to be given back at its close.
    struct Held;

    ConnectionTally(int max_total, int max_per_address);
    ~ConnectionTally();
    ConnectionTally(const ConnectionTally&) = delete;
    ConnectionTally& operator=(const ConnectionTally&) = delete;

    // Counts the connection just accepted on `fd` from `address`, unless a cap is reached.
    Verdict admit(int fd, const QByteArray& address);
    // The library has started serving the connection on `fd`; null for one it never admitted.
    Held* started(int fd);
    void closed(Held* held);
    // The library refused the connection on `fd` before starting it.
    void dropped(int fd);

private:
    void release(const QByteArray& address);

    const int m_max_total;
    const int m_max_per_address;
    std::mutex m_mutex;
    int m_total = 0;
    QHash<QByteArray, int> m_per_address;
    // Accepted and handed over, not yet started: client address by descriptor.
    QHash<int, QByteArray> m_waiting;
};

} // namespace qtwebapp
