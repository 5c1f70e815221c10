// The peer's side of loopback conversations.
#include "tests/support/loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

namespace loopback {

using Clock = std::chrono::steady_clock;

int MillisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

uint16_t PortBelowEphemeral(std::set<uint16_t> &taken)
{
    // The default stays when the file cannot be opened. With 32768 the candidates run from 10000
    // to 32767; a range starting at 11000 or below leaves too few, and the answer is 0.
    unsigned low = 32768;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low;
    constexpr unsigned least = 10000;
    if (low <= least + 1000)
        return 0;
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = static_cast<uint16_t>(least + random() % (low - least));
        if (taken.count(port) != 0)
            continue;
        const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // The bind is the test of whether the port is free. The socket never listens or connects,
        // so closing it gives the port straight back.
        const bool free = bind(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
        close(socket);
        if (free) {
            taken.insert(port);
            return port;
        }
    }
    return 0;
}

int ConnectTo(uint16_t port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << std::strerror(errno);
    const int noDelay = 1;
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
    return socket;
}

void SendAll(int socket, const Bytes &bytes)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        // A send may take only part of the bytes, so the loop goes on from there. MSG_NOSIGNAL
        // turns a closed peer into an error instead of a SIGPIPE that would end the process.
        const ssize_t step = send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (step <= 0) {
            ADD_FAILURE() << "send: " << std::strerror(errno);
            return;
        }
        sent += static_cast<size_t>(step);
    }
}

Bytes ReceiveExactly(int socket, size_t count)
{
    const Clock::time_point deadline = Clock::now() + generous;
    Bytes bytes(count);
    size_t held = 0;
    while (held < count) {
        pollfd readable{socket, POLLIN, 0};
        if (poll(&readable, 1, MillisecondsUntil(deadline)) != 1)
            break;
        const ssize_t step = recv(socket, bytes.data() + held, count - held, 0);
        if (step <= 0)
            break;
        held += static_cast<size_t>(step);
    }
    // Cuts the buffer to what arrived: with 8 bytes asked for and 5 held at the close or the
    // deadline, the caller gets 5.
    bytes.resize(held);
    return bytes;
}

bool WaitClosed(int socket)
{
    const Clock::time_point deadline = Clock::now() + generous;
    for (;;) {
        pollfd readable{socket, POLLIN, 0};
        if (poll(&readable, 1, MillisecondsUntil(deadline)) != 1)
            return false;
        // Bytes still on their way are read and dropped, since the end of the stream is seen only
        // behind them.
        char drained[4096];
        if (recv(socket, drained, sizeof drained, 0) <= 0)
            return true;
    }
}

Bytes Text(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes joined;
    for (const Bytes &part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

std::vector<std::string> FileLines(const std::string &path)
{
    // A file that cannot be opened gives no lines, just as an empty one does.
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);)
        lines.push_back(line);
    return lines;
}

} // namespace loopback
