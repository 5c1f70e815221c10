// ostrin-host's HTTP listener for statistics, health and readiness, on
// cpp-httplib.
#include "platform/ostrin/metrics_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <optional>

#include "platform/ostrin/host_config.h"
#include "platform/ostrin/metrics_exposition.h"

namespace ostrin {

namespace {

// The threads that answer requests: also the most answered at once. Only a
// request that has arrived whole is given to one, so a client that is slow
// to send, or sends nothing, never holds one; a few more whole requests wait
// their turn.
constexpr size_t answeringThreads = 4;
constexpr size_t waitingConnections = 16;
// The connections whose request has not yet arrived whole, held on one
// thread that watches them all: past this bound the oldest is let go for the
// newest, so that idle connections, however many, never keep a load
// balancer's check out. Accepted connections not yet held wait for that
// thread up to their own bound, and beyond it the accepting waits.
constexpr size_t heldConnections = 256;
constexpr size_t arrivingConnections = 64;
// Seconds a client is given for its whole request to arrive, then for each
// write of the answer and for the whole of it: one request, one answer, then
// the connection is closed.
constexpr std::chrono::seconds requestTimeout{5};
constexpr int clientTimeout = 2;
constexpr std::chrono::seconds connectionTimeout{5};
// What a client may send on its connection, request line and headers: a
// scraper's GET is a few hundred bytes.
constexpr size_t mostRequest = 16 * 1024;
// Connections the kernel holds while the accepting catches up. Past it the
// kernel drops a client's SYN, and the client tries again only after one
// second, then three, then seven: a burst of idle connections larger than
// the queue would keep a load balancer's check out for longer than its
// time-out while the listener's threads, nicer than the conversations',
// wait for a core. The kernel caps it at net.core.somaxconn.
constexpr int listenBacklog = 1024;
// The listener's threads run this much nicer than the conversations', so
// that a flood of checks takes what the conversations leave of the cores,
// and checks are still answered (a nicer thread is given less, never none).
constexpr int listenerNiceness = 10;

using Clock = std::chrono::steady_clock;

// A client's connection as httplib reads and writes it, held to the bounds
// above: the request as it arrived is read first, then the socket, each wait
// cut short at the connection's deadline, and the reading ends once the
// client has sent too much.
class BoundedStream : public httplib::Stream {
public:
    BoundedStream(int socket, std::string request)
        : socket_(socket), deadline_(Clock::now() + connectionTimeout), request_(std::move(request)),
          left_(mostRequest - std::min(mostRequest, request_.size()))
    {
    }

    bool is_readable() const override { return read_ < request_.size() || Ready(POLLIN); }
    bool is_writable() const override { return Ready(POLLOUT); }

    ssize_t read(char *bytes, size_t size) override
    {
        if (read_ < request_.size()) {
            const size_t given = std::min(size, request_.size() - read_);
            std::memcpy(bytes, request_.data() + read_, given);
            read_ += given;
            return static_cast<ssize_t>(given);
        }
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
    std::string request_; // what arrived before an answering thread took the connection
    size_t read_ = 0;
    size_t left_;
};

void CloseConnection(int socket)
{
    shutdown(socket, SHUT_RDWR);
    close(socket);
}

class Intake;

// httplib's server: each accepted connection goes to the intake, and each
// whole request is answered through a BoundedStream.
class BoundedServer : public httplib::Server {
public:
    void SetIntake(Intake *intake) { intake_ = intake; }
    // The socket httplib binds and listens on (the last it tried).
    void SetListening(int socket) { listening_ = socket; }
    int Listening() const { return listening_; }

    void Serve(int socket, std::string request)
    {
        BoundedStream stream(socket, std::move(request));
        bool closed = false;
        process_request(stream, true, closed, nullptr);
        CloseConnection(socket);
    }

private:
    bool process_and_close_socket(int socket) override;

    Intake *intake_ = nullptr; // the accepting thread's alone
    int listening_ = -1;
};

// The connections accepted and not yet answered. One thread watches those
// whose request is still arriving and reads what comes; a whole request goes
// to the answering threads while fewer than their bound hold one, else it
// waits its turn there.
class Intake {
public:
    explicit Intake(BoundedServer &server)
        : server_(server), pool_(answeringThreads), wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        thread_ = std::thread([this] { Watch(); });
    }
    Intake(const Intake &) = delete;
    Intake &operator=(const Intake &) = delete;
    ~Intake() { Shutdown(); }

    // From the accepting thread: waits while the arrivals are at their bound.
    void Take(int socket)
    {
        {
            std::unique_lock guard(lock_);
            room_.wait(guard, [this] { return stopping_ || arriving_.size() < arrivingConnections; });
            if (stopping_) {
                CloseConnection(socket);
                return;
            }
            arriving_.push_back(socket);
        }
        Wake();
    }

    // Lets go every connection not yet answered, then waits for the answers
    // begun.
    void Shutdown()
    {
        {
            std::lock_guard guard(lock_);
            if (stopping_)
                return;
            stopping_ = true;
        }
        room_.notify_all();
        Wake();
        thread_.join();
        pool_.shutdown();
        close(wake_);
    }

private:
    struct Held {
        int socket;
        Clock::time_point since;
        std::string request;
        bool whole = false;
    };

    void Wake() const { eventfd_write(wake_, 1); }

    void Watch()
    {
        std::vector<pollfd> watched;
        for (;;) {
            watched.assign(1, pollfd{wake_, POLLIN, 0});
            for (const Held &held : held_)
                watched.push_back(pollfd{held.whole ? -1 : held.socket, POLLIN, 0}); // a whole one waits for room
            if (poll(watched.data(), watched.size(), Wait()) < 0 && errno != EINTR)
                break;
            eventfd_t woken = 0;
            eventfd_read(wake_, &woken);
            for (size_t at = 0; at < held_.size(); ++at)
                if (!held_[at].whole && watched[at + 1].revents != 0)
                    Read(held_[at]);
            std::vector<int> arrived;
            {
                std::lock_guard guard(lock_);
                if (stopping_)
                    break;
                arrived.swap(arriving_);
            }
            room_.notify_one();
            LetGoLate();
            for (const int socket : arrived)
                Hold(socket);
            HandOver();
        }
        for (const Held &held : held_)
            CloseConnection(held.socket);
        held_.clear();
        std::lock_guard guard(lock_);
        for (const int socket : arriving_)
            CloseConnection(socket);
        arriving_.clear();
    }

    // Milliseconds to the first request's deadline; -1 while none arrives.
    int Wait() const
    {
        std::optional<Clock::time_point> first;
        for (const Held &held : held_)
            if (!held.whole && (!first || held.since < *first))
                first = held.since;
        if (!first)
            return -1;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first + requestTimeout - Clock::now());
        return static_cast<int>(std::max<int64_t>(left.count(), 0));
    }

    // What has come of the request; a client that ended or failed is let go
    // at once.
    void Read(Held &held)
    {
        char bytes[4096];
        const ssize_t got =
            recv(held.socket, bytes, std::min(sizeof bytes, mostRequest - held.request.size()), MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (got <= 0) {
            CloseConnection(held.socket);
            held.socket = -1;
            return;
        }
        const size_t from = held.request.size() < 3 ? 0 : held.request.size() - 3;
        held.request.append(bytes, static_cast<size_t>(got));
        // At the bound it goes to be answered as it stands, and refused there.
        held.whole = held.request.find("\r\n\r\n", from) != std::string::npos || held.request.size() == mostRequest;
    }

    // Lets go the connections that ended and those whose request is late.
    void LetGoLate()
    {
        const Clock::time_point now = Clock::now();
        std::erase_if(held_, [&](const Held &held) {
            if (held.socket >= 0 && (held.whole || now < held.since + requestTimeout))
                return false;
            if (held.socket >= 0)
                CloseConnection(held.socket);
            return true;
        });
    }

    // A new connection, the oldest whose request has not arrived let go for
    // it at the bound.
    void Hold(int socket)
    {
        if (held_.size() >= heldConnections) {
            const auto oldest = std::find_if(held_.begin(), held_.end(), [](const Held &held) { return !held.whole; });
            if (oldest == held_.end()) {
                CloseConnection(socket);
                return;
            }
            CloseConnection(oldest->socket);
            held_.erase(oldest);
        }
        held_.push_back(Held{socket, Clock::now(), {}});
    }

    // The whole requests, first come first, while the answering threads have
    // room.
    void HandOver()
    {
        size_t kept = 0;
        for (Held &held : held_) {
            if (!held.whole || answering_.load() >= answeringThreads + waitingConnections) {
                if (&held_[kept] != &held)
                    held_[kept] = std::move(held);
                ++kept;
                continue;
            }
            ++answering_;
            pool_.enqueue([this, socket = held.socket, request = std::move(held.request)]() mutable {
                server_.Serve(socket, std::move(request));
                --answering_;
                Wake();
            });
        }
        held_.erase(held_.begin() + static_cast<ptrdiff_t>(kept), held_.end());
    }

    BoundedServer &server_;
    httplib::ThreadPool pool_;
    const int wake_; // written when a connection arrives, an answer ends, or the stopping begins
    std::mutex lock_;
    std::condition_variable room_;
    std::vector<int> arriving_;
    bool stopping_ = false;
    std::atomic<size_t> answering_{0}; // handed to the answering threads, not yet answered
    std::vector<Held> held_;          // the watching thread's alone
    std::thread thread_;
};

bool BoundedServer::process_and_close_socket(int socket)
{
    intake_->Take(socket);
    return true;
}

// httplib's task queue, on the accepting thread: each connection it accepts
// goes straight to the intake.
class IntakeQueue : public httplib::TaskQueue {
public:
    explicit IntakeQueue(BoundedServer &server) : server_(server), intake_(server) { server_.SetIntake(&intake_); }

    void enqueue(std::function<void()> take) override { take(); }

    void shutdown() override
    {
        intake_.Shutdown();
        server_.SetIntake(nullptr);
    }

private:
    BoundedServer &server_;
    Intake intake_;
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
    auto &server = static_cast<BoundedServer &>(*server_);
    server.new_task_queue = [&server] { return new IntakeQueue(server); };
    // A GET has no body; one sent to a path that takes none is read no further.
    server.set_payload_max_length(1024);
    // Without SO_REUSEPORT: an address another socket holds is a failure.
    server.set_socket_options([&server](int socket) {
        const int reuse = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        server.SetListening(socket);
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
    // httplib listens with a backlog of 5: a burst of checks would find it full.
    listen(static_cast<BoundedServer &>(*server_).Listening(), listenBacklog);
    return {};
}

// httplib's stop() does nothing before its accepting loop has begun, so
// this returns only once the loop runs (or has already given up).
void MetricsListener::Start()
{
    serving_ = std::thread([this] {
        // This thread's niceness, and so that of every thread it starts: the
        // listener's answers yield the cores to the conversations.
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), listenerNiceness);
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
