#include "tools/ctgcall/connection.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ctgcall {
namespace {

int MillisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// A non-blocking socket connected to one address, or -1 with the reason.
int ConnectTo(const addrinfo &address, Clock::time_point deadline, std::string &error)
{
    const int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    if (connect(fd, address.ai_addr, address.ai_addrlen) != 0 && errno != EINPROGRESS) {
        error = std::strerror(errno);
        close(fd);
        return -1;
    }
    pollfd waiting{fd, POLLOUT, 0};
    int ready;
    do
        ready = poll(&waiting, 1, MillisecondsUntil(deadline));
    while (ready < 0 && errno == EINTR);
    int failure = 0;
    socklen_t length = sizeof failure;
    if (ready <= 0) {
        error = ready == 0 ? "timed out" : std::strerror(errno);
    } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) {
        error = std::strerror(failure != 0 ? failure : errno);
    } else {
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); // requests go out whole, in one write
        return fd;
    }
    close(fd);
    return -1;
}

} // namespace

std::unique_ptr<Connection> Connection::Open(const std::string &host, uint16_t port, Clock::time_point deadline,
                                             std::string &error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *addresses = nullptr;
    const std::string service = std::to_string(port);
    if (const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses); status != 0) {
        error = "cannot resolve " + host + ": " + gai_strerror(status);
        return nullptr;
    }
    std::string reason = "no address";
    int fd = -1;
    for (const addrinfo *address = addresses; address != nullptr && fd < 0; address = address->ai_next)
        fd = ConnectTo(*address, deadline, reason);
    freeaddrinfo(addresses);
    if (fd < 0) {
        error = "cannot connect to " + host + ":" + service + ": " + reason;
        return nullptr;
    }
    return std::unique_ptr<Connection>(new Connection(fd));
}

Connection::~Connection()
{
    close(socket_);
}

// Ok once the socket is ready for the events.
ReadResult Connection::Wait(short events, Clock::time_point deadline, std::string &error)
{
    pollfd waiting{socket_, events, 0};
    for (;;) {
        const int ready = poll(&waiting, 1, MillisecondsUntil(deadline));
        if (ready > 0)
            return ReadResult::Ok;
        if (ready == 0) {
            error = "timed out";
            return ReadResult::TimedOut;
        }
        if (errno != EINTR) {
            error = std::strerror(errno);
            return ReadResult::Failed;
        }
    }
}

bool Connection::Send(const Bytes &bytes, Clock::time_point deadline, std::string &error)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            error = std::string("send failed: ") + std::strerror(errno);
            return false;
        }
        if (Wait(POLLOUT, deadline, error) != ReadResult::Ok) {
            error = "send " + error;
            return false;
        }
    }
    return true;
}

ReadResult Connection::Read(uint8_t *into, size_t size, Clock::time_point deadline, std::string &error)
{
    size_t held = 0;
    while (held < size) {
        const ssize_t count = recv(socket_, into + held, size - held, 0);
        if (count > 0) {
            held += static_cast<size_t>(count);
            continue;
        }
        if (count == 0) {
            if (held == 0)
                return ReadResult::Closed;
            error = "the host closed the conversation in the middle of a reply";
            return ReadResult::Failed;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            error = std::string("receive failed: ") + std::strerror(errno);
            return ReadResult::Failed;
        }
        if (const ReadResult waited = Wait(POLLIN, deadline, error); waited != ReadResult::Ok)
            return waited;
    }
    return ReadResult::Ok;
}

} // namespace ctgcall
