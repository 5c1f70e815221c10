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

// Errors of a step that say only that it must wait for the socket, or try again.
bool MustWait(int error)
{
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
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

// The TLS session over the connected socket once its handshake is done, or
// null with why and the reason: a handshake the host did not finish in time
// timed out; one that failed on the host's side or on its certificate, the
// host refused.
std::unique_ptr<tls::Session> Secure(const std::shared_ptr<tls::Context> &context, int fd,
                                     Clock::time_point deadline, IoResult &failure, std::string &error)
{
    std::unique_ptr<tls::Session> session = tls::Session::Make(context, fd, error);
    if (session == nullptr) {
        failure = IoResult::Failed;
        return nullptr;
    }
    std::string reason;
    const tls::Failure handshake = session->Handshake(deadline, -1, reason);
    if (handshake == tls::Failure::None)
        return session;
    failure = handshake == tls::Failure::TimedOut ? IoResult::TimedOut
              : handshake == tls::Failure::System ? IoResult::Failed
                                                  : IoResult::Lost;
    error = "TLS handshake failed: " + reason;
    return nullptr;
}

} // namespace

std::unique_ptr<Connection> Connection::Open(const std::string &host, uint16_t port,
                                             const std::shared_ptr<tls::Context> &tls, Clock::time_point deadline,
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
    std::unique_ptr<tls::Session> session;
    if (fd >= 0 && tls != nullptr && (session = Secure(tls, fd, deadline, failure, reason)) == nullptr) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        error = "cannot connect to " + host + ":" + service + ": " + reason;
        return nullptr;
    }
    return std::unique_ptr<Connection>(new Connection(fd, std::move(session)));
}

Connection::~Connection()
{
    if (session_ != nullptr) {
        session_->Close();
        session_.reset();
    }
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

short Connection::Wanted(bool reading) const
{
    if (session_ != nullptr)
        return session_->Wanted(reading);
    return reading ? POLLIN : POLLOUT;
}

// After a step that failed with errno, neither for want of the socket nor
// for a signal: what ended it, with the reason. A fault of TLS after the
// handshake (most often the host's alert, as when it requires a client
// certificate under TLS 1.3, which it checks once the client has finished)
// ends the conversation as the host's reset does.
IoResult Connection::StepFailed(const char *what, std::string &error) const
{
    const int failure = errno;
    if (session_ != nullptr && failure == EPROTO) {
        char reason[200];
        session_->CopyReason(reason, sizeof reason);
        error = std::string("TLS: ") + reason;
        return IoResult::Lost;
    }
    error = std::string(what) + " failed: " + std::strerror(failure);
    return HostEnded(failure) ? IoResult::Lost : IoResult::Failed;
}

IoResult Connection::Send(const Bytes &bytes, Clock::time_point deadline, std::string &error)
{
    size_t sent = 0;
    while (sent < bytes.size()) {
        const uint8_t *from = bytes.data() + sent;
        const size_t left = bytes.size() - sent;
        const ssize_t count =
            session_ != nullptr ? session_->Write(from, left) : send(socket_, from, left, MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && !MustWait(errno))
            return StepFailed("send", error);
        if (const IoResult waited = Wait(Wanted(false), deadline, error); waited != IoResult::Ok) {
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
        const ssize_t count =
            session_ != nullptr ? session_->Read(into + held, size - held) : recv(socket_, into + held, size - held, 0);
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
        if (!MustWait(errno))
            return StepFailed("receive", error);
        if (const IoResult waited = Wait(Wanted(true), deadline, error); waited != IoResult::Ok)
            return waited;
    }
    return IoResult::Ok;
}

} // namespace ctgcall
