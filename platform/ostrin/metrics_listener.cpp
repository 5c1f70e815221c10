// ostrin-host's HTTP listener for statistics, health and readiness, on
// cpp-httplib.
#include "platform/ostrin/metrics_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "platform/ostrin/host_config.h"
#include "platform/ostrin/metrics_exposition.h"

namespace ostrin {

namespace {

// The threads that answer requests: also the most clients answered at once;
// beyond them, a few more connections wait their turn, and beyond those the
// accepting stops until one is answered (the kernel holds a few more, then
// refuses).
constexpr size_t answeringThreads = 4;
constexpr size_t waitingConnections = 16;
// Seconds a client is given for each read and each write, and for its whole
// connection: one request, one answer, then the connection is closed.
constexpr int clientTimeout = 2;
constexpr std::chrono::seconds connectionTimeout{5};
// What a client may send on its connection, request line and headers: a
// scraper's GET is a few hundred bytes.
constexpr size_t mostRequest = 16 * 1024;

using Clock = std::chrono::steady_clock;

// A client's connection as httplib reads and writes it, held to the bounds
// above: each wait is cut short at the connection's deadline, and the
// reading ends once the client has sent too much.
class BoundedStream : public httplib::Stream {
public:
    explicit BoundedStream(int socket) : socket_(socket), deadline_(Clock::now() + connectionTimeout) {}

    bool is_readable() const override { return Ready(POLLIN); }
    bool is_writable() const override { return Ready(POLLOUT); }

    ssize_t read(char *bytes, size_t size) override
    {
        if (left_ == 0 || !is_readable())
            return -1;
        const ssize_t got = recv(socket_, bytes, std::min(size, left_), 0);
        if (got > 0)
            left_ -= static_cast<size_t>(got);
        return got;
    }

    ssize_t write(const char *bytes, size_t size) override
    {
        if (!is_writable())
            return -1;
        return send(socket_, bytes, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string &ip, int &port) const override { Name(getpeername, ip, port); }
    void get_local_ip_and_port(std::string &ip, int &port) const override { Name(getsockname, ip, port); }
    int socket() const override { return socket_; }

private:
    bool Ready(short events) const
    {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
        const int wait = static_cast<int>(std::clamp<int64_t>(left.count(), 0, clientTimeout * 1000));
        pollfd watched{socket_, events, 0};
        int ready = 0;
        do
            ready = poll(&watched, 1, wait);
        while (ready < 0 && errno == EINTR);
        return ready == 1 && (watched.revents & (events | POLLHUP | POLLERR)) != 0;
    }

    void Name(int (*name)(int, sockaddr *, socklen_t *), std::string &ip, int &port) const
    {
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        char text[INET6_ADDRSTRLEN] = "";
        port = -1;
        if (name(socket_, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        if (address.ss_family == AF_INET6) {
            const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(address);
            inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
            port = ntohs(v6.sin6_port);
        } else {
            const auto &v4 = reinterpret_cast<const sockaddr_in &>(address);
            inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
            port = ntohs(v4.sin_port);
        }
        ip = text;
    }

    int socket_;
    Clock::time_point deadline_;
    size_t left_ = mostRequest;
};

// httplib's server, each connection served through a BoundedStream.
class BoundedServer : public httplib::Server {
private:
    bool process_and_close_socket(int socket) override
    {
        BoundedStream stream(socket);
        bool closed = false;
        const bool served = process_request(stream, true, closed, nullptr);
        shutdown(socket, SHUT_RDWR);
        close(socket);
        return served;
    }
};

// The answering threads, with a bound on the connections that wait for
// them: the accepting thread waits while that many do.
class BoundedPool : public httplib::TaskQueue {
public:
    BoundedPool() : pool_(answeringThreads) {}

    void enqueue(std::function<void()> serve) override
    {
        {
            std::unique_lock guard(lock_);
            room_.wait(guard, [this] { return held_ < answeringThreads + waitingConnections; });
            ++held_;
        }
        pool_.enqueue([this, serve = std::move(serve)] {
            serve();
            std::lock_guard guard(lock_);
            --held_;
            room_.notify_one();
        });
    }

    void shutdown() override { pool_.shutdown(); }

private:
    httplib::ThreadPool pool_;
    std::mutex lock_;
    std::condition_variable room_;
    size_t held_ = 0; // connections handed over and not yet served
};

constexpr char exposition[] = "text/plain; version=0.0.4; charset=utf-8";

// The peer's address as httplib writes it, for the allow list; nullopt
// when it is not an address.
std::optional<sockaddr_storage> PeerSocketAddress(const std::string &address)
{
    sockaddr_storage peer{};
    auto &v4 = reinterpret_cast<sockaddr_in &>(peer);
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(peer);
    if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1)
        v4.sin_family = AF_INET;
    else if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1)
        v6.sin6_family = AF_INET6;
    else
        return std::nullopt;
    return peer;
}

void Answer(httplib::Response &response, int status, const std::string &body)
{
    response.status = status;
    response.set_content(body, "text/plain; charset=utf-8");
}

} // namespace

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is a compiled library, not built for ThreadSanitizer:
// its thread-safe statics (the request methods it knows) are set up under a
// guard whose fast path the sanitizer cannot see, so the byte copies of the
// library's own code are left out of its reports; the listener's code and
// the pool stay checked.
extern "C" const char *__tsan_default_suppressions()
{
    return "called_from_lib:libcpp-httplib.so\n";
}
#endif

MetricsListener::MetricsListener() : server_(std::make_unique<BoundedServer>())
{
    server_->new_task_queue = [] { return new BoundedPool; };
    // A GET has no body; one sent to a path that takes none is read no further.
    server_->set_payload_max_length(1024);
    // Without SO_REUSEPORT: an address another socket holds is a failure.
    server_->set_socket_options([](int socket) {
        const int reuse = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    });
    allow_ = LoopbackRanges();
    Route();
}

MetricsListener::~MetricsListener()
{
    Stop();
}

std::string MetricsListener::Bind(const std::string &address)
{
    const auto split = SplitHostPort(address);
    if (!split)
        return "\"" + address + "\" is not host:port";
    errno = 0;
    if (split->second == 0) {
        const int port = server_->bind_to_any_port(split->first);
        port_ = port > 0 ? static_cast<uint16_t>(port) : 0;
    } else if (server_->bind_to_port(split->first, split->second)) {
        port_ = split->second;
    }
    if (port_ == 0)
        return errno != 0 ? std::strerror(errno) : "cannot bind";
    return {};
}

// httplib's stop() does nothing before its accepting loop has begun, so
// this returns only once the loop runs (or has already given up).
void MetricsListener::Start()
{
    serving_ = std::thread([this] {
        server_->listen_after_bind();
        ended_.store(true);
    });
    while (!server_->is_running() && !ended_.load())
        std::this_thread::yield();
}

void MetricsListener::Stop()
{
    ready_.store(false);
    server_->stop();
    if (serving_.joinable())
        serving_.join();
}

void MetricsListener::SetAllow(std::vector<AddressRange> allow)
{
    std::lock_guard guard(allowLock_);
    allow_ = std::move(allow);
}

bool MetricsListener::Allowed(const std::string &address) const
{
    const std::optional<sockaddr_storage> peer = PeerSocketAddress(address);
    std::lock_guard guard(allowLock_);
    return peer && PeerAllowed(allow_, *peer);
}

// The three paths answer GET (and HEAD, as httplib gives it), any other
// method 405; every other path 404; a peer outside the allow list 403,
// before anything else.
void MetricsListener::Route()
{
    server_->set_pre_routing_handler([this](const httplib::Request &request, httplib::Response &response) {
        if (Allowed(request.remote_addr))
            return httplib::Server::HandlerResponse::Unhandled;
        Answer(response, 403, "forbidden\n");
        return httplib::Server::HandlerResponse::Handled;
    });
    server_->Get("/metrics", [](const httplib::Request &, httplib::Response &response) {
        response.set_content(MetricsExposition(), exposition);
    });
    server_->Get("/healthz", [](const httplib::Request &, httplib::Response &response) { Answer(response, 200, "ok"); });
    server_->Get("/readyz", [this](const httplib::Request &, httplib::Response &response) {
        if (ready_.load())
            Answer(response, 200, "ready\n");
        else if (draining_.load())
            Answer(response, 503, "draining\n");
        else
            Answer(response, 503, "not ready\n");
    });
    const auto notAllowed = [](const httplib::Request &, httplib::Response &response) {
        response.set_header("Allow", "GET");
        Answer(response, 405, "method not allowed\n");
    };
    for (const char *path : {"/metrics", "/healthz", "/readyz"}) {
        server_->Post(path, notAllowed);
        server_->Put(path, notAllowed);
        server_->Patch(path, notAllowed);
        server_->Delete(path, notAllowed);
        server_->Options(path, notAllowed);
    }
}

} // namespace ostrin
