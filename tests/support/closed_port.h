// A loopback UDP port nothing is bound to: the port a server that is not
// running would have, whose host answers with port unreachable.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace nbk_test {

// 0 when the family has no loopback here (IPv6 switched off).
inline uint16_t ClosedUdpPort(int family = AF_INET) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (family == AF_INET) {
        v4->sin_family = AF_INET;
        v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof(*v4);
    } else {
        v6->sin6_family = AF_INET6;
        v6->sin6_addr = in6addr_loopback;
        length = sizeof(*v6);
    }
    int probe = socket(family, SOCK_DGRAM, 0);
    uint16_t port = 0;
    if (probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(family == AF_INET ? v4->sin_port : v6->sin6_port);
    if (probe >= 0) close(probe);
    return port;
}

}  // namespace nbk_test
