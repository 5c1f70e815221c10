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

// Errors that say the host ended the connection, rather than that this side failed.
bool HostEnded(int error)
{
    return error == ECONNRESET || error == EPIPE || error == ECONNABORTED;
}

// Errors of a connect that say the host is not there to be reached.
bool Unreachable(int error)
{
    return error == ECONNREFUSED || error == ENETUNREACH || error == EHOSTUNREACH || error == EADDRNOTAVAIL ||
           error == ETIMEDOUT || HostEnded(error);
}

// A non-blocking socket connected to one address, or -1 with why and the reason.
int ConnectTo(const addrinfo &address, Clock::time_point deadline, IoResult &failure, std::string &error)
{
    const int fd = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
    if (fd < 0) {
        failure = IoResult::Failed;
        error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    if (connect(fd, address.ai_addr, address.ai_addrlen) != 0 && errno != EINPROGRESS) {
        failure = Unreachable(errno) ? IoResult::Lost : IoResult::Failed;
        error = std::strerror(errno);
        close(fd);
        return -1;
    }
    pollfd waiting{fd, POLLOUT, 0};
    int ready;
    do
        ready = poll(&waiting, 1, MillisecondsUntil(deadline));
    while (ready < 0 && errno == EINTR);
    int status = 0;
    socklen_t length = sizeof status;
    if (ready <= 0) {
        failure = ready == 0 ? IoResult::TimedOut : IoResult::Failed;
        error = ready == 0 ? "timed out" : std::string("poll: ") + std::strerror(errno);
    } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &status, &length) != 0) {
        failure = IoResult::Failed;
        error = std::string("getsockopt SO_ERROR: ") + std::strerror(errno);
    } else if (status != 0) {
        failure = Unreachable(status) ? IoResult::Lost : IoResult::Failed;
        error = std::strerror(status);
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
                                             IoResult &failure, std::string &error)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *addresses = nullptr;
    const std::string service = std::to_string(port);
    if (const int status = getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses); status != 0) {
        failure = status == EAI_SYSTEM || status == EAI_MEMORY ? IoResult::Failed : IoResult::Lost;
        error = "cannot resolve " + host + ": " + gai_strerror(status);
        return nullptr;
    }
    std::string reason = "no address";
    failure = IoResult::Lost;
    int fd = -1;
    for (const addrinfo *address = addresses; address != nullptr && fd < 0; address = address->ai_next)
        fd = ConnectTo(*address, deadline, failure, reason);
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
IoResult Connection::Wait(short events, Clock::time_point deadline, std::string &error)
{
    pollfd waiting{socket_, events, 0};
    for (;;) {
        const int ready = poll(&waiting, 1, MillisecondsUntil(deadline));
        if (ready > 0)
            return IoResult::Ok;
        if (ready == 0) {
            error = "timed out";
            return IoResult::TimedOut;
        }
        if (errno != EINTR) {
            error = std::string("poll: ") + std::strerror(errno);
            return IoResult::Failed;
        }
    }
}

IoResult Connection::Send(const Bytes &bytes, Clock::time_point deadline, std::string &error)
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
            return HostEnded(errno) ? IoResult::Lost : IoResult::Failed;
        }
        if (const IoResult waited = Wait(POLLOUT, deadline, error); waited != IoResult::Ok) {
            error = "send " + error;
            return waited;
        }
    }
    return IoResult::Ok;
}

IoResult Connection::Read(uint8_t *into, size_t size, Clock::time_point deadline, std::string &error)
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
                return IoResult::Closed;
            error = "the host closed the conversation in the middle of a reply";
            return IoResult::Lost;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            error = std::string("receive failed: ") + std::strerror(errno);
            return HostEnded(errno) ? IoResult::Lost : IoResult::Failed;
        }
        if (const IoResult waited = Wait(POLLIN, deadline, error); waited != IoResult::Ok)
            return waited;
    }
    return IoResult::Ok;
}

} // namespace ctgcall
