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
// descriptor comes back from accept, which shows that the library dropped it unannounced. An IPv6
// peer is counted by its /64, which one host may fill with as many addresses as it likes.
//
// A connection owes a complete request within the deadline of its accept or of its last answer
// that the peer took, and an answer within the deadline of its start. An answer counts as taken
// once the system holds none of its bytes unacknowledged; an answer still held when the next
// pipelined request comes keeps its start, so a peer that asks without reading gains no time.
// When every place is taken, a new connection gets the place of the one that has owed longest:
// few peers that hold connections idle, send a byte now and then or read their answers a byte
// now and then cannot shut others out. A connection whose request is with the handler is never
// ended: a change must not be applied without its answer going out.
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

    // What a connection owes when it is ended.
    enum class Owed { Request, Answer };
    // Told the address of a connection about to be ended, before its peer can see it end.
    using Announce = std::function<void(const QByteArray& address, Owed owed)>;

    // Counts the connection just accepted on `fd` from `address`, unless its address has its
    // share. When every place is taken, ends the connection that has owed a request longest
    // (shut down; the library then reports it closed); with none to end, the cap holds.
    Verdict admit(int fd, const QByteArray& address, const Announce& announce = Announce());
    // What the share per address counts `address` under: an IPv6 address by its /64 prefix, an
    // IPv4 one (also written IPv4-mapped) by itself.
    static QByteArray shareOf(const QByteArray& address);
    // The library has started serving the connection on `fd`; null for one it never admitted.
    Held* started(int fd);
    void closed(Held* held);
    // The library refused the connection on `fd` before starting it.
    void dropped(int fd);
    // A complete request of the connection goes to the handler, unless the connection is being
    // ended: then false, and the request must not be served.
    bool serving(Held* held);
    // The handler's answer starts to go out: the connection owes it from now on, or from the start
    // of an earlier answer the peer has not taken yet.
    void answering(Held* held);
    // The library has written the connection's answer: once the peer has taken it too, the
    // connection owes the next request from now on.
    void answered(Held* held);
    // Ends the connections that have owed a request or an answer for longer than `deadline`; how
    // many.
    int endOverdue(Clock::duration deadline, const Announce& announce = Announce());

    // Connections counted, and those ended and not yet reported closed.
    int total() const;
    int ending() const;

private:
    void release(const QByteArray& share);
    void end(Held* held, const Announce& announce);
    void owe(Held* held, Clock::time_point since);
    // The connection to end for a new one; null when none may be.
    Held* owingLongest() const;

    // Ended connections the library has still to close: each keeps a descriptor beyond the cap
    // for the moment, so a flood of new connections may not end more than this many at once.
    static constexpr int MAX_ENDING = 16;
    // An answer just begun is the library's to write first: its request was served, and ended at
    // once the connection would lose the answer to a change already made.
    static constexpr std::chrono::seconds ANSWER_GRACE{1};

    const int m_max_total;
    const int m_max_per_address;
    const std::function<Clock::time_point()> m_now;
    mutable std::mutex m_mutex;
    int m_total = 0;
    int m_ending = 0;
    QHash<QByteArray, int> m_per_address;
    // Accepted and handed over, not yet started, by descriptor.
    QHash<int, Held*> m_waiting;
    // Started, not ended and not with the handler, those owing longest first.
    std::set<std::pair<Clock::time_point, Held*>> m_owing;
};

} // namespace qtwebapp
