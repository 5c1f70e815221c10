// ostrin-host's HTTP listener for statistics, health and readiness, on
// cpp-httplib.
#include "platform/ostrin/metrics_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <httplib.h>

#include <cerrno>
#include <cstring>

#include "platform/ostrin/host_config.h"
#include "platform/ostrin/metrics_exposition.h"

namespace ostrin {

namespace {

// The threads that answer requests: also the most clients answered at once.
constexpr size_t answeringThreads = 4;
// Seconds a client is given for each read and each write, and to send its
// next request on a kept-alive connection.
constexpr time_t clientTimeout = 2;
// The requests served are GETs: a body is never wanted.
constexpr size_t mostBody = 1024;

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

MetricsListener::MetricsListener() : server_(std::make_unique<httplib::Server>())
{
    server_->new_task_queue = [] { return new httplib::ThreadPool(answeringThreads); };
    server_->set_read_timeout(clientTimeout);
    server_->set_write_timeout(clientTimeout);
    server_->set_keep_alive_timeout(clientTimeout);
    server_->set_payload_max_length(mostBody);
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
