#pragma once

// Clocks and intervals for NTP clients under test. Header-only and free of Q_OBJECT, so any test
// can include it.

#include "ntp_client.h"

#include <orb_types/time_point.h>

#include <QHostAddress>
#include <QList>

#include <atomic>
#include <chrono>

namespace orb::test {

// Wall and steady clocks that move only when told: the wall clock by 1 ms per reading, so every
// request carries its own transmit time; the steady clock when the test moves it.
struct FakeClientClocks
{
    static constexpr qint64 MS = 1000000;
    static constexpr TimePoint BASE{3900000000LL, 0}; // 2023

    std::atomic<qint64> system_ns{BASE.toNsecsSince1900()};
    std::atomic<qint64> steady_ns{3600 * 1000 * MS};

    // The clocks, no host addresses of our own, no kernel arrival stamps, and short intervals.
    NtpClient::Environment environment(int waiting_ms, int request_ms = 5)
    {
        NtpClient::Environment environment;
        environment.system_now = [this] { return TimePoint::fromNsecsSince1900(system_ns += MS); };
        environment.steady_now = [this] {
            return NtpClient::SteadyTimePoint(std::chrono::nanoseconds(steady_ns.load()));
        };
        environment.host_addresses = [] { return QList<QHostAddress>(); };
        // Replies are timed when read, on the fake steady clock; a kernel stamp is real time.
        environment.pending_datagram_age = [](qintptr) { return qint64(-1); };
        environment.waiting_interval = std::chrono::milliseconds(waiting_ms);
        environment.request_interval = std::chrono::milliseconds(request_ms);
        environment.resolve_retry_interval = std::chrono::milliseconds(request_ms);
        return environment;
    }
};

} // namespace orb::test
