// ostrin-host's listeners, outbound conversations, reloads and signals.
#include "platform/ostrin/host_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/kit/result_text.h"
#include "platform/ostrin/access_log.h"
#include "platform/ostrin/host_log.h"
#include "platform/ostrin/proxy_conversation.h"
#include "platform/ostrin/service_notice.h"
#include "platform/ostrin/statistics.h"
#include "platform/ostrin/tls_conversation.h"
#include "platform/ostrin/trace_output.h"
#include "platform/ostrin/user_account.h"

namespace ostrin {

namespace {

uint16_t BoundPort(int socket)
{
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length);
    if (address.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6 &>(address).sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in &>(address).sin_port);
}

// Connects for an outbound conversation; the wait is bounded by the send
// time-out and ends at once when the host shuts down. -1 on failure, with
// what went wrong.
int ConnectOutbound(const HostEndpoint &endpoint, sockaddr_storage &peer, std::string &failure)
{
    socklen_t length = 0;
    const std::optional<sockaddr_storage> address = ResolveAddress(endpoint.connect, length, failure);
    if (!address)
        return -1;
    const int socket = ::socket(address->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socket < 0) {
        failure = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int error = 0;
    if (connect(socket, reinterpret_cast<const sockaddr *>(&*address), length) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            const int32_t timeout = Runtime::Instance().SendTimeout();
            pollfd watched[2] = {{socket, POLLOUT, 0}, {Runtime::Instance().ShutdownEvent(), POLLIN, 0}};
            int ready = 0;
            do
                ready = poll(watched, 2, timeout > 0 ? timeout * 1000 : -1);
            while (ready < 0 && errno == EINTR);
            socklen_t size = sizeof error;
            if (ready == 0)
                error = ETIMEDOUT;
            else if ((watched[1].revents & POLLIN) != 0)
                error = ECANCELED;
            else if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        }
    }
    // Connected, the socket blocks as an accepted one does: a waiting
    // receive is one blocking recv(), and sends ask not to block each time.
    if (error == 0) {
        const int flags = fcntl(socket, F_GETFL);
        if (flags < 0 || fcntl(socket, F_SETFL, flags & ~O_NONBLOCK) != 0)
            error = errno;
    }
    if (error != 0) {
        failure = std::strerror(error);
        close(socket);
        return -1;
    }
    peer = *address;
    return socket;
}

// Waits for the given time, or less when the host shuts down; true when it
// does.
bool ShutdownWithin(std::chrono::milliseconds wait)
{
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd shutdown{Runtime::Instance().ShutdownEvent(), POLLIN, 0};
        const int ready = poll(&shutdown, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (ready > 0 || Runtime::Instance().ShuttingDown())
            return true;
        if (ready == 0)
            return false;
        if (errno != EINTR)
            return Runtime::Instance().ShuttingDown();
    }
}

// The waits between tries of an outbound connect: doubling from the first,
// never beyond the last.
constexpr std::chrono::seconds firstRetry{1};
constexpr std::chrono::seconds lastRetry{60};

// Connects for an outbound conversation, over TLS when the endpoint has it
// (the handshake is part of the try), trying again after each failure (one
// log line each, with the wait before the next); -1 once the host shuts
// down.
int ConnectWithRetries(HostEndpoint &endpoint, sockaddr_storage &peer, std::unique_ptr<tls::Session> &session)
{
    std::chrono::seconds wait = firstRetry;
    for (;;) {
        std::string failure;
        int socket = ConnectOutbound(endpoint, peer, failure);
        if (socket >= 0 && endpoint.usesTls && (session = ConnectTls(endpoint, socket, failure)) == nullptr) {
            close(socket);
            socket = -1;
        }
        if (socket >= 0) {
            const std::string &detail = endpoint.detail;
            LogLine("ostrin: endpoint %s%s%s%s connected to %s", endpoint.name.c_str(), detail.empty() ? "" : " (",
                    detail.c_str(), detail.empty() ? "" : ")", endpoint.connect.c_str());
            return socket;
        }
        if (Runtime::Instance().ShuttingDown())
            return -1;
        LogWarning("ostrin: endpoint %s cannot connect to %s: %s; next try in %lld s", endpoint.name.c_str(),
                   endpoint.connect.c_str(), failure.c_str(), static_cast<long long>(wait.count()));
        if (ShutdownWithin(wait))
            return -1;
        wait = std::min(2 * wait, lastRetry);
    }
}

// The conversations the host waits for at its shutdown, one line each.
void LogStillRunning(const std::vector<std::shared_ptr<HostConversation>> &live)
{
    LogLine("ostrin: shutting down: waiting for %lu conversations to end", static_cast<unsigned long>(live.size()));
    const auto now = std::chrono::steady_clock::now();
    for (const auto &conversation : live) {
        const std::chrono::duration<double> open = now - conversation->started;
        LogConversation(*conversation, "still running after %.1f s", open.count());
    }
}

// A connection that was reset before it was accepted has no peer any more:
// it is ended without a word, and counted.
bool AlreadyGone(int socket)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return getpeername(socket, reinterpret_cast<sockaddr *>(&peer), &length) != 0 && errno == ENOTCONN;
}

std::string PeerAddress(const sockaddr_storage &peer)
{
    char address[64];
    char port[16];
    DescribePeer(peer, address, port);
    return address;
}

// The status systemd shows while the host serves.
std::string ServingStatus()
{
    const size_t endpoints = Runtime::Instance().Endpoints().size();
    return "serving " + std::to_string(endpoints) + (endpoints == 1 ? " endpoint" : " endpoints");
}

// What the line of each cause says, around the listener's name, where it
// counts the lines that were left out.
struct LeftOutLine {
    const char *before;
    const char *after;
};
constexpr LeftOutLine leftOutLines[] = {
    {"refused a conversation for listener ", ": peer not authorised"},
    {"closed a conversation for listener ", ": max_conversations"},
    {"closed a conversation for listener ", ": max_conversations_per_peer"},
    {"endpoint ", " stops accepting for now"},
    {"refused a conversation for listener ", ": PROXY header refused: the sender is not in proxy_allow"},
};

} // namespace

HostServer::HostServer(std::string configPath, ConnectorMainFunction connectorMain)
    : configPath_(std::move(configPath)), connectorMain_(connectorMain)
{
}

HostServer::~HostServer()
{
    StopAccepting();
    if (signals_ >= 0)
        close(signals_);
    if (reapEvent_ >= 0)
        close(reapEvent_);
}

int HostServer::Run(const std::string &readyFile)
{
    // The metrics listener answers from the start: not ready until every
    // listener is bound and every gateway started, and ready by the time the
    // ready file says so. With [host] user, the host is that user from the
    // moment its listeners are bound.
    StartServiceNotice();
    if (!BlockSignals() || !StartMetrics() || !BindListeners() ||
        !BecomeConfiguredUser(Runtime::Instance().Running()) || !StartGateways())
        return 1;
    SetReady(true);
    {
        std::lock_guard guard(readyLock_);
        readyFile_ = readyFile;
        for (const Listener &listener : listeners_)
            readyPorts_[listener.endpoint] = listener.port;
        if (!readyFile_.empty() && !WriteReadyFile()) {
            SetReady(false);
            return 1;
        }
    }
    if (!StartMaker()) {
        SetReady(false);
        return 1;
    }
    NotifyReady(ServingStatus());
    StartOutbound();
    Serve();
    return WaitForConversations();
}

// Signals come to the control thread through a descriptor; every thread
// started from here on inherits the mask, so none is interrupted by them.
bool HostServer::BlockSignals()
{
    sigset_t handled;
    sigemptyset(&handled);
    sigaddset(&handled, SIGHUP);
    sigaddset(&handled, SIGTERM);
    sigaddset(&handled, SIGINT);
    sigaddset(&handled, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &handled, nullptr);
    signal(SIGPIPE, SIG_IGN);
    signals_ = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    reapEvent_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signals_ < 0 || reapEvent_ < 0) {
        LogError("ostrin: cannot set up signal handling: %s", std::strerror(errno));
        return false;
    }
    return true;
}

void HostServer::SetReady(bool ready)
{
    if (metrics_ != nullptr)
        metrics_->SetReady(ready);
}

// Not ready from the drain's first moment, and never ready again: its end
// leaves the host not ready for its shutdown.
void HostServer::SetDraining(bool draining)
{
    if (metrics_ != nullptr) {
        if (draining)
            metrics_->SetReady(false);
        metrics_->SetDraining(draining);
    }
    Runtime::Instance().SetDraining(draining);
}

// Started after the signals are blocked, so its threads never take them.
bool HostServer::StartMetrics()
{
    const HostConfig &config = Runtime::Instance().Running();
    if (config.metrics.empty())
        return true;
    auto metrics = std::make_unique<MetricsListener>();
    metrics->SetAllow(config.metricsAllow);
    if (const std::string error = metrics->Bind(config.metrics); !error.empty()) {
        LogError("ostrin: metrics cannot listen on %s: %s", config.metrics.c_str(), error.c_str());
        return false;
    }
    metrics->Start();
    LogLine("ostrin: metrics listening on %s, port %u", config.metrics.c_str(), metrics->Port());
    metrics_ = std::move(metrics);
    return true;
}

bool HostServer::BindListeners()
{
    for (const auto &endpoint : Runtime::Instance().Endpoints()) {
        if (endpoint->listen.empty())
            continue;
        std::string error;
        socklen_t length = 0;
        const std::optional<sockaddr_storage> address = ResolveAddress(endpoint->listen, length, error);
        int socket = -1;
        if (address) {
            socket = ::socket(address->ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            const int reuse = 1;
            if (socket < 0 || setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
                bind(socket, reinterpret_cast<const sockaddr *>(&*address), length) != 0 ||
                listen(socket, SOMAXCONN) != 0)
                error = std::strerror(errno);
        }
        if (!error.empty()) {
            LogError("ostrin: endpoint %s cannot listen on %s: %s", endpoint->name.c_str(), endpoint->listen.c_str(),
                     error.c_str());
            if (socket >= 0)
                close(socket);
            return false;
        }
        listeners_.push_back({endpoint.get(), socket, BoundPort(socket), {}});
    }
    return true;
}

bool HostServer::StartGateways()
{
    for (const auto &endpoint : Runtime::Instance().Endpoints()) {
        const int32_t result = connectorMain_(RequestStartGateway, &endpoint->listener->context);
        lastStamp_ = std::time(nullptr);
        if (result != ResultOk) {
            LogError("ostrin: start-up of endpoint %s failed: (%d) %s", endpoint->name.c_str(), result,
                     kit::ResultDescription(result));
            return false;
        }
    }
    for (const Listener &listener : listeners_) {
        const std::string &detail = listener.endpoint->detail;
        LogLine("ostrin: endpoint %s%s%s%s listening on %s, port %u", listener.endpoint->name.c_str(),
                detail.empty() ? "" : " (", detail.c_str(), detail.empty() ? "" : ")",
                listener.endpoint->listen.c_str(), listener.port);
    }
    return true;
}

// Written aside and renamed, so a reader never sees half of it: a line for
// each listener, and for each outbound endpoint while it is connected.
// Under readyLock_.
bool HostServer::WriteReadyFile() const
{
    const std::string partial = readyFile_ + ".partial";
    {
        std::ofstream file(partial, std::ios::trunc);
        for (const auto &endpoint : Runtime::Instance().Endpoints())
            if (const auto ready = readyPorts_.find(endpoint.get()); ready != readyPorts_.end())
                file << endpoint->name << ' ' << ready->second << '\n';
        if (metrics_ != nullptr)
            file << "metrics " << metrics_->Port() << '\n';
        if (!file.flush()) {
            LogError("ostrin: cannot write the ready file %s", partial.c_str());
            return false;
        }
    }
    if (std::rename(partial.c_str(), readyFile_.c_str()) != 0) {
        LogError("ostrin: cannot write the ready file %s: %s", readyFile_.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

// An outbound endpoint joins the ready file once connected, with the port
// it connected to, and leaves it when its conversation ends.
void HostServer::ShowOutbound(const HostEndpoint &endpoint, bool connected)
{
    std::lock_guard guard(readyLock_);
    if (connected)
        readyPorts_[&endpoint] = SplitHostPort(endpoint.connect)->second;
    else
        readyPorts_.erase(&endpoint);
    if (!readyFile_.empty())
        WriteReadyFile();
}

void HostServer::StartOutbound()
{
    for (const auto &endpoint : Runtime::Instance().Endpoints())
        if (!endpoint->connect.empty())
            StartThread(*endpoint, nullptr);
}

void HostServer::Serve()
{
    for (;;) {
        std::vector<pollfd> watched = {{signals_, POLLIN, 0}, {reapEvent_, POLLIN, 0}};
        if (!acceptPaused_)
            for (const Listener &listener : listeners_)
                watched.push_back({listener.socket, POLLIN, 0});
        if (poll(watched.data(), watched.size(), PollWait()) < 0) {
            if (errno == EINTR)
                continue;
            LogError("ostrin: waiting for connections failed: %s", std::strerror(errno));
            return;
        }
        TendWatchdog();
        if ((watched[1].revents & POLLIN) != 0)
            Reap();
        if (!announcePending_.empty() && AnnounceWait() == 0)
            AnnounceConfiguration();
        LogLeftOut(false);
        for (size_t i = 2; i < watched.size(); ++i)
            if ((watched[i].revents & POLLIN) != 0)
                AcceptAll(listeners_[i - 2]);
        bool stop = false;
        if ((watched[0].revents & POLLIN) != 0 && TakeSignal(stop) && stop && !Drain())
            return;
        if (drainBegan_ && DrainWait() == 0)
            return;
    }
}

void HostServer::AcceptAll(Listener &listener)
{
    Runtime &runtime = Runtime::Instance();
    HostEndpoint &endpoint = *listener.endpoint;
    for (;;) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        const int socket = accept4(listener.socket, reinterpret_cast<sockaddr *>(&peer), &length, SOCK_CLOEXEC);
        if (socket < 0) {
            if (errno == ECONNABORTED) {
                endpoint.goneBeforeServed.fetch_add(1);
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Until a conversation ends and gives back what it held.
                LogRefusal(listener, AcceptPaused, "ostrin: endpoint %s stops accepting for now: %s",
                           endpoint.name.c_str(), std::strerror(errno));
                acceptPaused_ = true;
            }
            return;
        }
        if (AlreadyGone(socket)) {
            endpoint.goneBeforeServed.fetch_add(1);
            close(socket);
            continue;
        }
        if (Refuse(listener, socket, peer))
            continue;
        std::shared_ptr<HostConversation> conversation = runtime.Admit(endpoint, socket, DirectionInbound, peer);
        if (conversation == nullptr) {
            if (!endpoint.proxyProtocol)
                runtime.LetGoPeerSlot(endpoint, PeerAddress(peer));
            continue;
        }
        // Behind a balancer the client's address holds the slot, once its
        // header has named it.
        conversation->holdsPeerSlot = !endpoint.proxyProtocol;
        StartThread(endpoint, std::move(conversation));
    }
}

// A connection the endpoint does not serve: outside its allow list, beyond
// max_conversations, or beyond what one peer address may hold. It is closed
// at once, counted, and logged (a flood of them in a few lines). Otherwise
// the peer's address holds one more conversation, and false. Behind a load
// balancer (proxy_protocol) the connection comes from the balancer: it is
// held to proxy_allow here, and to allow and the per-peer bound once its
// header names the client (proxy_conversation.h).
bool HostServer::Refuse(Listener &listener, int socket, const sockaddr_storage &peer)
{
    Runtime &runtime = Runtime::Instance();
    HostEndpoint &endpoint = *listener.endpoint;
    char address[64];
    char port[16];
    DescribePeer(peer, address, port);
    const uint32_t most = runtime.MaxConversations();
    const bool proxied = endpoint.proxyProtocol;
    if (proxied && !runtime.AllowsProxySender(endpoint, peer)) {
        endpoint.proxyCounts[static_cast<size_t>(ProxyResult::RefusedSender)].fetch_add(1);
        LogRefusal(listener, RefusedProxySender,
                   "ostrin: refused a conversation from %s:%s for listener %s: PROXY header refused: the sender is "
                   "not in proxy_allow",
                   address, port, endpoint.name.c_str());
    } else if (!proxied && !runtime.Allows(endpoint, peer)) {
        endpoint.refusedByAllow.fetch_add(1);
        LogRefusal(listener, RefusedByAllow, "ostrin: refused a conversation from %s:%s for listener %s: %s", address,
                   port, endpoint.name.c_str(), kit::ResultDescription(ResultNotAuthorized));
    } else if (endpoint.conversations.load() >= most) {
        endpoint.overMaxConversations.fetch_add(1);
        LogRefusal(listener, OverMaxConversations,
                   "ostrin: closed a conversation from %s:%s for listener %s: it already has %lu conversations, "
                   "max_conversations",
                   address, port, endpoint.name.c_str(), static_cast<unsigned long>(most));
    } else if (!proxied && !runtime.HoldPeerSlot(endpoint, address)) {
        endpoint.overPerPeer.fetch_add(1);
        LogRefusal(listener, OverPerPeer,
                   "ostrin: closed a conversation from %s:%s for listener %s: %s already has %lu conversations, "
                   "max_conversations_per_peer",
                   address, port, endpoint.name.c_str(), address,
                   static_cast<unsigned long>(endpoint.maxPerPeer.load()));
    } else {
        return false;
    }
    close(socket);
    return true;
}

void HostServer::LogRefusal(Listener &listener, Refusal cause, const char *format, ...)
{
    if (!listener.limiters[cause].Allow(LogLimiter::Clock::now()))
        return;
    va_list args;
    va_start(args, format);
    const FormattedText line(format, args);
    va_end(args);
    WriteLogLine(line.View(), LogPriority::Warning);
}

// What each cause left out of the log, once its second is over; all: every
// count still pending, at the shutdown.
void HostServer::LogLeftOut(bool all)
{
    static_assert(std::size(leftOutLines) == refusals);
    const auto now = LogLimiter::Clock::now();
    for (Listener &listener : listeners_)
        for (size_t cause = 0; cause < refusals; ++cause) {
            LogLimiter &limiter = listener.limiters[cause];
            const auto due = all ? limiter.NextDue() : std::optional(now);
            if (!due)
                continue;
            if (const std::optional<uint64_t> leftOut = limiter.LeftOutDue(std::max(now, *due)))
                LogLine("ostrin: %s%s%s ... and %llu more like it in the last second", leftOutLines[cause].before,
                        listener.endpoint->name.c_str(), leftOutLines[cause].after,
                        static_cast<unsigned long long>(*leftOut));
        }
}

// Milliseconds until the first count of lines left out falls due; -1 with
// none pending.
int HostServer::LeftOutWait() const
{
    std::optional<LogLimiter::Clock::time_point> first;
    for (const Listener &listener : listeners_)
        for (const LogLimiter &limiter : listener.limiters)
            if (const auto due = limiter.NextDue(); due && (!first || *due < *first))
                first = due;
    if (!first)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*first - LogLimiter::Clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// At the shutdown: the connections that were not served, over every endpoint,
// when there were any.
void HostServer::LogUnserved() const
{
    uint64_t refused = 0;
    uint64_t overMost = 0;
    uint64_t overPerPeer = 0;
    uint64_t gone = 0;
    for (const auto &endpoint : Runtime::Instance().Endpoints()) {
        refused += endpoint->refusedByAllow.load();
        overMost += endpoint->overMaxConversations.load();
        overPerPeer += endpoint->overPerPeer.load();
        gone += endpoint->goneBeforeServed.load();
    }
    if (refused + overMost + overPerPeer + gone != 0)
        LogLine("ostrin: connections not served: %llu refused by allow, %llu over max_conversations, %llu over "
                "max_conversations_per_peer, %llu gone before they were served",
                static_cast<unsigned long long>(refused), static_cast<unsigned long long>(overMost),
                static_cast<unsigned long long>(overPerPeer), static_cast<unsigned long long>(gone));
}

// Request 0 serves the conversation for its life; request 5 ends the
// connector's side; then the host lets go of the socket, the context and the
// connector data. A listener's conversation behind a load balancer reads its
// PROXY header first, a TLS one then shakes hands, and one whose header or
// handshake fails ends there.
// An outbound conversation connects first, trying until it can; once it has
// ended, nothing connects again.
void HostServer::Converse(HostEndpoint &endpoint, std::shared_ptr<HostConversation> conversation)
{
    const bool outbound = conversation == nullptr;
    if (outbound) {
        sockaddr_storage peer{};
        std::unique_ptr<tls::Session> session;
        const int socket = ConnectWithRetries(endpoint, peer, session);
        if (socket >= 0)
            conversation = Runtime::Instance().Admit(endpoint, socket, DirectionOutbound, peer);
        if (conversation != nullptr && session != nullptr)
            AttachTls(*conversation, std::move(session));
        if (conversation != nullptr)
            ShowOutbound(endpoint, true);
    } else if ((endpoint.proxyProtocol && !AcceptProxyHeader(*conversation)) ||
               (endpoint.usesTls && !AcceptTls(*conversation))) {
        // Never seen by the connector: the peer has nothing to linger for.
        Runtime::Instance().Release(conversation, false);
        return;
    }
    if (conversation != nullptr) {
        const int32_t result = connectorMain_(RequestRunConversation, &conversation->context);
        endpoint.runResults[RunResultSlot(result)].fetch_add(1, std::memory_order_relaxed);
        connectorMain_(RequestEndConversation, &conversation->context);
        Runtime::Instance().Release(conversation);
        conversation.reset();
        if (outbound)
            ShowOutbound(endpoint, false);
    }
}

// Rotation first: the log, the access log and every trace file are opened
// again by name, whatever the configuration file now holds. Then the file is
// re-read and checked whole; a bad one changes nothing. What only a restart
// applies is named, one line each, and the rest applies at once. Request 4
// tells the connector, whose conversations re-read their trace settings on
// their next pass; it may have to wait for the next second, and is logged
// when made.
void HostServer::Reload()
{
    if (const std::string error = ReopenHostLog(); !error.empty())
        LogError("ostrin: %s", error.c_str());
    if (const std::string error = ReopenAccessLog(); !error.empty())
        LogError("ostrin: %s", error.c_str());
    ReopenTraceFiles();
    const ConfigResult reread = configPath_.empty() ? BuiltInConfig() : LoadConfigFile(configPath_);
    Runtime &runtime = Runtime::Instance();
    if (!reread.config) {
        runtime.CountReload(false);
        LogError("ostrin: keeping the running configuration: %s", reread.error.c_str());
        return;
    }
    const std::vector<std::string> restartOnly = RestartOnlyChanges(runtime.Running(), *reread.config);
    if (const std::string error = runtime.Reconfigure(*reread.config); !error.empty()) {
        runtime.CountReload(false);
        LogError("ostrin: keeping the running configuration: %s", error.c_str());
        return;
    }
    runtime.CountReload(true);
    for (const std::string &warning : reread.warnings)
        LogWarning("ostrin: warning: %s", warning.c_str());
    for (const std::string &change : restartOnly)
        LogWarning("ostrin: %s", change.c_str());
    if (metrics_ != nullptr)
        metrics_->SetAllow(runtime.Running().metricsAllow);
    LogLine("ostrin: re-read the configuration from %s: limits, allow lists, stores and the local configuration "
            "apply from now on",
            reread.config->source.c_str());
    for (const EndpointConfig &endpoint : runtime.Running().endpoints)
        if (endpoint.tls && !endpoint.tls->settings.cert.empty())
            LogLine("ostrin: endpoint %s: new conversations take the TLS certificate read anew from %s",
                    endpoint.name.c_str(), endpoint.tls->settings.cert.c_str());
    announcePending_ = reread.config->source;
    if (AnnounceWait() == 0)
        AnnounceConfiguration();
}

void HostServer::AnnounceConfiguration()
{
    connectorMain_(RequestConfigChanged, nullptr);
    lastStamp_ = std::time(nullptr);
    LogLine("ostrin: told the connector: conversations take the new trace settings on their next pass");
    announcePending_.clear();
}

// Milliseconds until request 4 may be made: -1 with none pending, 0 once the
// second of the last stamp is over. The connector stamps with time(), whose
// clock is the coarse one, so that is the clock waited on.
int HostServer::AnnounceWait() const
{
    if (announcePending_.empty())
        return -1;
    timespec now{};
    clock_gettime(CLOCK_REALTIME_COARSE, &now);
    if (std::time(nullptr) > lastStamp_)
        return 0;
    return static_cast<int>((1000000000L - now.tv_nsec) / 1000000L) + 1;
}

// The control thread's poll waits for the first of the announcement, the
// lines left out, the drain's end and the watchdog's keep-alive.
int HostServer::PollWait() const
{
    int wait = -1;
    for (const int each : {AnnounceWait(), LeftOutWait(), DrainWait(), WatchdogWait()})
        if (each >= 0 && (wait < 0 || each < wait))
            wait = each;
    return wait;
}

// A SIGTERM or SIGINT while serving: with drain_seconds, the first begins the
// drain, and true, the host serves on; without, or a second one during the
// drain, false: the host stops now.
bool HostServer::Drain()
{
    const char *signal = stopSignal_ == SIGINT ? "SIGINT" : "SIGTERM";
    if (drainBegan_) {
        const std::chrono::duration<double> drained = std::chrono::steady_clock::now() - *drainBegan_;
        LogLine("ostrin: a second %s cuts the drain short after %.1f s", signal, drained.count());
        return false;
    }
    const uint32_t seconds = Runtime::Instance().Running().drainSeconds;
    if (seconds == 0)
        return false;
    drainBegan_ = std::chrono::steady_clock::now();
    SetDraining(true);
    NotifyStopping("draining for " + std::to_string(seconds) + " s after " + signal);
    LogLine("ostrin: draining for %lu s after %s: %sthe listeners still accept", static_cast<unsigned long>(seconds),
            signal, metrics_ != nullptr ? "/readyz answers 503, " : "");
    return true;
}

// Milliseconds until the drain is over, counted from its start with the
// drain_seconds running now (a reload may have changed it); -1 with none
// running.
int HostServer::DrainWait() const
{
    if (!drainBegan_)
        return -1;
    const auto end = *drainBegan_ + std::chrono::seconds(Runtime::Instance().Running().drainSeconds);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// With nothing accepted any more, the conversation threads end too.
void HostServer::StopAccepting()
{
    for (const Listener &listener : listeners_)
        close(listener.socket);
    listeners_.clear();
    EndThreads();
}

// True when a signal was taken; stop is set for SIGTERM and SIGINT. SIGUSR1
// writes the statistics' summary to the log.
bool HostServer::TakeSignal(bool &stop)
{
    signalfd_siginfo received{};
    if (read(signals_, &received, sizeof received) != static_cast<ssize_t>(sizeof received))
        return false;
    if (received.ssi_signo == SIGHUP) {
        NotifyReloading();
        Reload();
        NotifyReady(ServingStatus());
        return true;
    }
    if (received.ssi_signo == SIGUSR1) {
        LogStatisticsSummary();
        return true;
    }
    stopSignal_ = static_cast<int>(received.ssi_signo);
    stop = true;
    return true;
}

// Not ready from the first moment of the shutdown, before the listeners
// close, so a load balancer sends no more; healthy until every conversation
// has ended.
int HostServer::WaitForConversations()
{
    SetReady(false);
    SetDraining(false);
    LogLeftOut(true);
    StopAccepting();
    const std::vector<std::shared_ptr<HostConversation>> live = Runtime::Instance().LiveSnapshot();
    NotifyStopping("stopping: waiting for " + std::to_string(live.size()) + " conversations to end");
    LogStillRunning(live);
    Runtime::Instance().BeginShutdown();
    for (;;) {
        Reap();
        {
            std::lock_guard guard(threadsLock_);
            if (running_.empty())
                break;
        }
        pollfd watched[2] = {{signals_, POLLIN, 0}, {reapEvent_, POLLIN, 0}};
        if (poll(watched, 2, WatchdogWait()) < 0 && errno != EINTR)
            break;
        TendWatchdog();
        bool stop = false;
        if ((watched[0].revents & POLLIN) != 0 && TakeSignal(stop) && stop) {
            // The conversations still use the runtime: leave without running
            // the process's destructors under them, and without waiting for
            // any trace or log destination, whatever its writer is doing.
            JoinThreadsOnTheirWayOut();
            LogWarning("ostrin: stopped with %lu conversations still running",
                       static_cast<unsigned long>(Runtime::Instance().LiveConversations()));
            FlushTraceFilesAtOnce();
            _exit(1);
        }
    }
    if (metrics_ != nullptr)
        metrics_->Stop();
    CloseTraceFiles();
    LogUnserved();
    LogStatisticsSummary();
    LogLine("ostrin: stopped");
    FinishAccessLog();
    FinishHostLog();
    return 0;
}

} // namespace ostrin
