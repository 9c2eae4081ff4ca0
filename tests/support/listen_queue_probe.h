#pragma once

// How many of `count` connections to a loopback port the kernel establishes while the listening
// side takes none (the caller processes no event meanwhile): a listen queue that a flood can fill
// drops the next client's SYN, a genuine peer's among them, until it is sent again a second or
// more later.

#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orb::test {

inline int establishedWhileNoneIsTaken(quint16 port, int count, int wait_ms)
{
    std::vector<int> descriptors;
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        descriptors.push_back(fd);
    }
    const auto established = [&] {
        return int(std::count_if(descriptors.begin(), descriptors.end(), [](int fd) {
            tcp_info info{};
            socklen_t length = sizeof info;
            return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
                   info.tcpi_state == TCP_ESTABLISHED;
        }));
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    int result = established();
    while (result < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        result = established();
    }
    for (const int fd : descriptors)
        ::close(fd);
    return result;
}

} // namespace orb::test
