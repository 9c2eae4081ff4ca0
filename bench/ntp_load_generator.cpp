// NTP load generator for loopback benchmarks: a closed loop of S client sockets (each its own
// source port) with N requests in flight each. Every request carries a random transmit value;
// every reply is checked (size, mode, leap indicator, stratum, origin) before it counts. Reports
// replies per second, loss, latency percentiles (p50, p99, p99.9) and the |offset| of each reply
// computed from our own send time and the kernel's receive time stamp of the reply.
//
// usage: ntp_load_generator <port> <sockets> <in flight per socket> <seconds>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int64_t NS = 1000000000;
constexpr int64_t LOSS_TIMEOUT_NS = 200 * 1000000LL;
constexpr uint64_t UNIX_TO_NTP = 2208988800ULL;

int64_t now(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return int64_t(ts.tv_sec) * NS + ts.tv_nsec;
}

// The 64-bit NTP timestamp (host order) to wall-clock nanoseconds since 1970.
int64_t fromNtp(uint64_t ntp)
{
    const int64_t sec = int64_t(ntp >> 32) - int64_t(UNIX_TO_NTP);
    const int64_t frac = int64_t(((ntp & 0xffffffffULL) * NS + (1ULL << 31)) >> 32);
    return sec * NS + frac;
}

uint64_t load64(const unsigned char* p)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) {
        v = (v << 8) | p[i];
    }
    return v;
}

void store64(unsigned char* p, uint64_t v)
{
    for (int i = 7; i >= 0; --i) {
        p[i] = uint8_t(v);
        v >>= 8;
    }
}

struct Slot
{
    uint64_t transmit = 0; // the random value sent, as it lies in the packet
    int64_t sent_wall = 0;
    int64_t sent_steady = 0;
};

struct Client
{
    int fd = -1;
    std::vector<Slot> slots;
};

double percentile(std::vector<int64_t>& values, double p)
{
    if (values.empty()) {
        return 0.0;
    }
    const size_t k = std::min(values.size() - 1, size_t(p * double(values.size())));
    std::nth_element(values.begin(), values.begin() + long(k), values.end());
    return double(values[k]);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s <port> <sockets> <in flight> <seconds>\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int sockets = std::atoi(argv[2]);
    const int in_flight = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    std::mt19937_64 random(std::random_device{}());

    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(uint16_t(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

    const int epoll = epoll_create1(0);
    std::vector<Client> clients(static_cast<size_t>(sockets));
    for (size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        c.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        const int on = 1;
        setsockopt(c.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(c.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            std::perror("bind");
            return 1;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u32 = uint32_t(i);
        epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd, &event);
        c.slots.resize(size_t(in_flight));
    }

    uint64_t sent = 0, replies = 0, invalid = 0, lost = 0;
    std::vector<int64_t> latencies, offsets;
    latencies.reserve(8 << 20);
    offsets.reserve(8 << 20);

    auto send = [&](Client& c, Slot& s) {
        unsigned char packet[48] = {};
        packet[0] = (0 << 6) | (4 << 3) | 3;
        s.transmit = random();
        store64(packet + 40, s.transmit);
        s.sent_steady = now(CLOCK_MONOTONIC);
        s.sent_wall = now(CLOCK_REALTIME);
        sendto(c.fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
        ++sent;
    };

    for (Client& c : clients) {
        for (Slot& s : c.slots) {
            send(c, s);
        }
    }
    const int64_t start = now(CLOCK_MONOTONIC);
    const int64_t end = start + int64_t(seconds * double(NS));
    int64_t last_sweep = start;
    epoll_event events[64];
    for (;;) {
        const int64_t t = now(CLOCK_MONOTONIC);
        if (t >= end) {
            break;
        }
        const int n = epoll_wait(epoll, events, 64, 10);
        for (int e = 0; e < n; ++e) {
            Client& c = clients[events[e].data.u32];
            // At most one reply per slot before the next socket: a socket whose replies keep
            // coming back faster than they are read would otherwise hold the loop, starving the
            // other sockets and the loss sweep for up to a second.
            for (size_t budget = c.slots.size(); budget > 0; --budget) {
                unsigned char buffer[128];
                alignas(cmsghdr) char control[128];
                iovec vector{buffer, sizeof buffer};
                msghdr header{};
                header.msg_iov = &vector;
                header.msg_iovlen = 1;
                header.msg_control = control;
                header.msg_controllen = sizeof control;
                const ssize_t size = recvmsg(c.fd, &header, 0);
                if (size < 0) {
                    break;
                }
                const int64_t received_steady = now(CLOCK_MONOTONIC);
                int64_t received_wall = now(CLOCK_REALTIME);
                for (cmsghdr* m = CMSG_FIRSTHDR(&header); m; m = CMSG_NXTHDR(&header, m)) {
                    if (m->cmsg_level == SOL_SOCKET && m->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec ts;
                        std::memcpy(&ts, CMSG_DATA(m), sizeof ts);
                        received_wall = int64_t(ts.tv_sec) * NS + ts.tv_nsec;
                    }
                }
                const uint64_t origin = size >= 48 ? load64(buffer + 24) : 0;
                Slot* slot = nullptr;
                for (Slot& s : c.slots) {
                    if (s.transmit == origin) {
                        slot = &s;
                    }
                }
                const int li = buffer[0] >> 6;
                const int mode = buffer[0] & 7;
                const int stratum = buffer[1];
                if (size != 48 || !slot || mode != 4 || li == 3 || stratum < 1 || stratum > 15) {
                    ++invalid;
                    continue;
                }
                const int64_t t2 = fromNtp(load64(buffer + 32));
                const int64_t t3 = fromNtp(load64(buffer + 40));
                const int64_t offset = ((t2 - slot->sent_wall) + (t3 - received_wall)) / 2;
                if (received_steady >= start) {
                    ++replies;
                    latencies.push_back(received_steady - slot->sent_steady);
                    offsets.push_back(offset < 0 ? -offset : offset);
                }
                send(c, *slot);
            }
        }
        if (t - last_sweep > 50 * 1000000LL) {
            last_sweep = t;
            for (Client& c : clients) {
                for (Slot& s : c.slots) {
                    if (t - s.sent_steady > LOSS_TIMEOUT_NS) {
                        ++lost;
                        send(c, s);
                    }
                }
            }
        }
    }
    const double elapsed = double(now(CLOCK_MONOTONIC) - start) / double(NS);
    std::printf("replies_per_s=%.0f loss=%.5f invalid=%" PRIu64 " p50_us=%.1f p99_us=%.1f "
                "p999_us=%.1f offset_p50_us=%.2f offset_p99_us=%.2f\n",
                double(replies) / elapsed, sent ? double(lost) / double(sent) : 0.0, invalid,
                percentile(latencies, 0.5) / 1000.0, percentile(latencies, 0.99) / 1000.0,
                percentile(latencies, 0.999) / 1000.0, percentile(offsets, 0.5) / 1000.0,
                percentile(offsets, 0.99) / 1000.0);
    return 0;
}
