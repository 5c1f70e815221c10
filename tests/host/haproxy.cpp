// HAProxy as the host tests start it.
#include "tests/host/haproxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <gtest/gtest.h>

namespace host_test {

// Puts a HAProxy process in TCP mode between test clients and the host, on a loopback port that
// the kernel picks. The constructor opens the listening socket itself and passes it to the child,
// whose configuration binds to descriptor 3. ConnectFrom is independent of the class and opens a
// client connection from a chosen loopback address.
Haproxy::Haproxy(const HostProcess &host, uint16_t hostPort, const std::string &serverOptions)
{
    listening_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in address is still 0, so bind picks a free one and getsockname reads it back.
    // Since the socket listens before HAProxy runs, early connections wait in the backlog instead
    // of being refused.
    if (bind(listening_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listening_, 64) != 0 ||
        getsockname(listening_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        ADD_FAILURE() << "HAProxy's frontend socket: " << std::strerror(errno);
        return;
    }
    port_ = ntohs(address.sin_port);
    const std::string config = host.Path("haproxy.cfg");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before HAProxy reads it.
    std::ofstream(config) << "global\n"
                             "    log stderr format raw local0 info\n"
                             "defaults\n"
                             "    mode tcp\n"
                             "    log global\n"
                             "    timeout connect 10s\n"
                             "    timeout client 60s\n"
                             "    timeout server 60s\n"
                             "frontend clients\n"
                             "    bind fd@3\n"
                             "    default_backend hosts\n"
                             "backend hosts\n"
                             "    server host1 127.0.0.1:"
                          << hostPort << " source " << haproxySource << ' ' << serverOptions << '\n';
    std::string error;
    if (!child_.Start({HAPROXY, "-db", "-f", config}, host.Path("haproxy.out"), host.Path("haproxy.err"), error,
                      listening_))
        ADD_FAILURE() << error;
}

Haproxy::~Haproxy()
{
    // Negative only when socket() failed; otherwise this closes the parent's copy of the
    // descriptor.
    if (listening_ >= 0)
        close(listening_);
}

int ConnectFrom(const char *from, uint16_t port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without the delay, small writes leave at once instead of being held back to be merged.
    const int noDelay = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    EXPECT_EQ(bind(socket, reinterpret_cast<const sockaddr *>(&local), sizeof local), 0) << std::strerror(errno);
    EXPECT_EQ(connect(socket, reinterpret_cast<const sockaddr *>(&peer), sizeof peer), 0) << std::strerror(errno);
    // The caller owns the socket, which is returned even when bind or connect has recorded a
    // failure.
    return socket;
}

} // namespace host_test
