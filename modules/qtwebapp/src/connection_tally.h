#pragma once

#include <QByteArray>
#include <QHash>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>

namespace qtwebapp {

// The connections a listener holds, in all and per client address, held against its caps. A
// connection counts from its accept until the HTTP library reports it closed, or until its
// descriptor comes back from accept, which shows that the library dropped it unannounced.
//
// A connection owes a complete request within the request deadline of its accept or of its last
// answer. When every place is taken, a new connection gets the place of the one that has owed
// its request longest: few peers that hold connections idle, or send a byte now and then, cannot
// shut others out. A connection whose request is being served is never ended.
class ConnectionTally
{
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { Admitted, OverTotal, OverAddress };
    // What travels with a connection the library serves, to be given back at its close.
    struct Held;

    ConnectionTally(int max_total, int max_per_address,
                    std::function<Clock::time_point()> now = &Clock::now);
    ~ConnectionTally();
    ConnectionTally(const ConnectionTally&) = delete;
    ConnectionTally& operator=(const ConnectionTally&) = delete;

    // Told the address of a connection about to be ended, before its peer can see it end.
    using Announce = std::function<void(const QByteArray& address)>;

    // Counts the connection just accepted on `fd` from `address`, unless its address has its
    // share. When every place is taken, ends the connection that has owed a request longest
    // (shut down; the library then reports it closed); with none to end, the cap holds.
    Verdict admit(int fd, const QByteArray& address, const Announce& announce = Announce());
    // The library has started serving the connection on `fd`; null for one it never admitted.
    Held* started(int fd);
    void closed(Held* held);
    // The library refused the connection on `fd` before starting it.
    void dropped(int fd);
    // A complete request of the connection is with the handler or its answer on the way.
    void serving(Held* held);
    // The connection's answer is out: it owes the next request from now on.
    void answered(Held* held);
    // Ends the connections that have owed a request for longer than `deadline`; how many.
    int endOverdue(Clock::duration deadline, const Announce& announce = Announce());

    // Connections counted, and those ended and not yet reported closed.
    int total() const;
    int ending() const;

private:
    void release(const QByteArray& address);
    void end(Held* held, const Announce& announce);

    // Ended connections the library has still to close: each keeps a descriptor beyond the cap
    // for the moment, so a flood of new connections may not end more than this many at once.
    static constexpr int MAX_ENDING = 16;

    const int m_max_total;
    const int m_max_per_address;
    const std::function<Clock::time_point()> m_now;
    mutable std::mutex m_mutex;
    int m_total = 0;
    int m_ending = 0;
    QHash<QByteArray, int> m_per_address;
    // Accepted and handed over, not yet started, by descriptor.
    QHash<int, Held*> m_waiting;
    // Started and not ended, those owing a request longest first.
    std::set<std::pair<Clock::time_point, Held*>> m_owing;
};

} // namespace qtwebapp
