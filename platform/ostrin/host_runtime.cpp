// The runtime's state: configuration, endpoints, region, live conversations.
#include "platform/ostrin/host_runtime.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ostrin/access_log.h"
#include "platform/ostrin/ebcdic_table.h"
#include "platform/ostrin/file_rotation.h"
#include "platform/ostrin/host_log.h"
#include "platform/ostrin/receive_wake.h"
#include "platform/ostrin/trace_output.h"

namespace ostrin {

namespace {

// What a buffer of this capacity counts against max_memory.
uint64_t Charge(uint32_t capacity)
{
    // Only the part above initialBufferSize counts: a buffer of that size or less is charged 0,
    // and one of three times that size is charged twice initialBufferSize. GrowHeld takes the
    // difference between two charges, while ShrinkHeld and the destructor give back the whole
    // charge.
    return capacity > initialBufferSize ? capacity - initialBufferSize : 0;
}

// The capacity a buffer grows to: doubled, or wanted when that is more,
// never beyond most.
uint32_t Doubled(uint32_t capacity, uint32_t wanted, uint32_t most)
{
    // The doubling is done in 64 bits because twice a capacity above 2 GiB would wrap in 32. From
    // 1000 with wanted 1500 and most 1800 the result is 1800; with wanted 2500 and most 5000 it is
    // 2500. A wanted above most is cut to most.
    const uint64_t doubled = 2 * static_cast<uint64_t>(capacity);
    return static_cast<uint32_t>(std::min<uint64_t>(most, std::max<uint64_t>(wanted, doubled)));
}

// An endpoint's TLS settings as configured: at the start, and at a reload
// for an endpoint that had them (under the items lock).
void UseTls(HostEndpoint &endpoint, const EndpointConfig &settings)
{
    // Settings without TLS leave the endpoint as it is, so this can turn TLS on but not off. At a
    // reload, Reconfigure calls it only when both sides have TLS.
    if (!settings.tls)
        return;
    endpoint.usesTls = true;
    // Replacing the shared pointer does not end the old context: whoever got it from TlsContext
    // keeps it alive until they let go.
    endpoint.tls = settings.tls->context;
    endpoint.allowSubjects = settings.tls->allowSubjects;
    endpoint.handshakeTimeout.store(settings.tls->handshakeTimeout);
}

// An endpoint's PROXY protocol settings as configured: at the start, and
// at a reload (under the items lock).
void UseProxy(HostEndpoint &endpoint, const EndpointConfig &settings)
{
    // proxyProtocol itself is not set here. Configure sets it once, and RestartOnlyChanges reports
    // a change to it as needing a restart.
    endpoint.proxyAllow = settings.proxyAllow;
    endpoint.proxyTimeout.store(settings.proxyTimeout);
}

// Indexed by the value of ProxyResult in ProxyResultName, so the order here must follow the
// enumeration's order.
constexpr const char *proxyResultNames[proxyResults] = {
    "ok", "local", "missing", "malformed", "timeout", "closed", "refused_sender", "shutdown",
};

// The context borrows the endpoint's strings instead of copying them. Name and detail must
// therefore stay unchanged and alive as long as a context points to them; Reconfigure leaves both
// alone, and Configure refuses to replace the endpoints while conversations are live.
void FillListenerNames(ConversationContext &context, const HostEndpoint &endpoint)
{
    context.listenerName = endpoint.name.c_str();
    context.listenerDetail = endpoint.detail.c_str();
    context.endpointId = endpoint.record.endpointId;
}

// Reads and drops what the peer still sends, its sending side already shut
// down, until the peer closes, the socket fails, or the linger's bounds
// pass: what the peer sent behind the conversation's last request is then
// no unread input when the socket closes.
void DrainUntilPeerCloses(int socket)
{
    // A fixed deadline, not a timeout per read, so a peer that keeps trickling bytes cannot hold
    // the thread beyond lingerTime. Closing a TCP socket with unread input can send a reset, which
    // may cost the peer the last reply.
    const auto deadline = std::chrono::steady_clock::now() + lingerTime;
    uint8_t scratch[8192];
    for (uint32_t dropped = 0; dropped < lingerBytes;) {
        // Rounded up, so that a remainder of 0.4 ms is still waited for as 1 ms, and 0 or less
        // means the deadline has really passed.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return;
        pollfd watched{socket, POLLIN, 0};
        const int ready = poll(&watched, 1, static_cast<int>(left));
        if (ready == 0 || (ready < 0 && errno != EINTR))
            return;
        // A poll broken off by a signal goes round again, and the time left is worked out anew.
        if (ready < 0)
            continue;
        // MSG_DONTWAIT keeps a readiness that turns out empty from blocking past the deadline;
        // EAGAIN then just leads back to the poll. The byte bound is checked between reads, so the
        // last read may overshoot it by less than one scratch buffer.
        const ssize_t received = recv(socket, scratch, sizeof scratch, MSG_DONTWAIT);
        if (received == 0 || (received < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return;
        if (received > 0)
            dropped += static_cast<uint32_t>(received);
    }
}

} // namespace

// Runs when the last shared pointer goes, which may be well after Release. The descriptor is
// closed only here, so its number cannot be reused by another connection while a thread still
// holds the conversation.
HostConversation::~HostConversation()
{
    if (socket >= 0)
        close(socket);
    // Each buffer's charge goes back to the runtime's count. Buffers that never grew past the
    // initial size have none, so the runtime is not asked for them.
    for (const uint32_t capacity : {receiveCapacity, sendCapacity})
        if (Charge(capacity) != 0)
            Runtime::Instance().Forget(capacity);
    std::free(context.receiveBuffer);
    std::free(context.sendBuffer);
    QxFree(context.connectorData);
    delete tls;
}

Runtime &Runtime::Instance()
{
    static Runtime runtime;
    return runtime;
}

Runtime::Runtime()
{
    // Non-blocking, so that Configure can empty it by reading until a read fails.
    shutdownEvent_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    WakeSignal(); // its handler stands before any waker can send it
    // A table to work with before Configure has run; Configure replaces it with the one for the
    // configured code page.
    if (auto table = BuildEbcdicTable("IBM037"))
        ebcdic_ = *table;
}

// Builds the runtime's state anew and returns an empty string on success, otherwise the reason.
// The old endpoints are destroyed on the way, so pointers from an earlier Endpoint call do not
// survive it.
std::string Runtime::Configure(const HostConfig &config)
{
    if (LiveConversations() != 0)
        return "conversations are still running";
    if (std::string error = OpenHostLog(config.log); !error.empty())
        return error;
    std::string accessError;
    std::optional<AccessLogTarget> access = OpenAccessLogTarget(config.accessLog, accessError);
    if (!access)
        return accessError;
    UseAccessLog(std::move(*access));
    std::optional<std::array<uint8_t, 256>> table = BuildEbcdicTable(config.ebcdic);
    if (!table)
        return "iconv does not know the code page " + config.ebcdic;
    ebcdic_ = *table;
    ApplyLimits(config);
    running_ = config;
    started_ = std::chrono::steady_clock::now();

    endpoints_.clear();
    std::unique_lock items(itemsLock_);
    stores_.clear();
    for (const EndpointConfig &settings : config.endpoints) {
        auto endpoint = std::make_unique<HostEndpoint>();
        // Ids are the position plus one, which keeps 0 free for "no endpoint": the first gets 1,
        // the third 3. Endpoint, StoreItem and SumEndpoints subtract the one again, so endpoints_
        // and stores_ must stay in the same order.
        endpoint->record.endpointId = static_cast<uint32_t>(endpoints_.size() + 1);
        endpoint->record.type = settings.type;
        endpoint->name = settings.name;
        endpoint->detail = settings.detail;
        endpoint->listen = settings.listen;
        endpoint->connect = settings.connect;
        endpoint->allow = settings.allow;
        endpoint->maxPerPeer.store(PerPeerBound(settings, config.maxConversations));
        UseTls(*endpoint, settings);
        endpoint->proxyProtocol = settings.proxyProtocol;
        UseProxy(*endpoint, settings);
        endpoint->listener = std::make_unique<HostConversation>();
        // Done after name and detail are set, since it takes pointers into them. Moving the
        // unique_ptr into the vector afterwards, or the vector growing, does not move the endpoint
        // itself, so the pointers hold.
        FillListenerNames(endpoint->listener->context, *endpoint);
        endpoints_.push_back(std::move(endpoint));
        stores_.push_back(settings.store);
    }
    local_ = config.local;
    items.unlock();

    CloseTraceFiles();
    // A shutdown before this start left the event readable, and waits on it would end at once. One
    // read takes the whole count and sets it to zero; the next fails because the descriptor does
    // not block, and that ends the loop.
    std::uint64_t drained = 0;
    while (read(shutdownEvent_, &drained, sizeof drained) > 0) {
    }
    shuttingDown_.store(false);
    return {};
}

// Applies what can change while conversations run and returns an empty string, or the reason it
// could not. Settings that need a restart are passed over here without a word; RestartOnlyChanges
// names them.
std::string Runtime::Reconfigure(const HostConfig &config)
{
    // First, as the steps that can fail: an access log or a log that cannot
    // be opened leaves everything as it runs.
    std::optional<AccessLogTarget> access;
    if (config.accessLog != running_.accessLog) {
        std::string error;
        // Only opened here, not yet in use: if the log then fails to open, the new target is
        // dropped and the running access log has not been touched.
        if (access = OpenAccessLogTarget(config.accessLog, error); !access)
            return error;
    }
    if (config.log != running_.log) {
        const std::string where = config.log == "-"          ? "standard error"
                                  : config.log == journalLog ? "standard error, in the journal's form"
                                                             : config.log;
        const std::string moved = "ostrin: the log goes on in " + where;
        if (std::string error = OpenHostLog(config.log, moved); !error.empty())
            return error;
        running_.log = config.log;
    }
    if (access) {
        UseAccessLog(std::move(*access));
        running_.accessLog = config.accessLog;
    }
    // From here on nothing returns an error, so a reload is not left half applied by one of the
    // steps below.
    ApplyLimits(config);
    running_.maxRequest = config.maxRequest;
    running_.maxMemory = config.maxMemory;
    running_.sendTimeout = config.sendTimeout;
    running_.requestTimeout = config.requestTimeout;
    running_.maxConversations = config.maxConversations;
    running_.drainSeconds = config.drainSeconds; // the control thread's, as the drain runs
    running_.traceMaxSize = config.traceMaxSize;
    running_.traceKeep = config.traceKeep;
    running_.traceDumpMax = config.traceDumpMax;
    running_.metricsAllow = config.metricsAllow; // the metrics listener takes it from the control thread

    // Exclusive against the shared locks in Allows, AllowsIdentity, TlsContext, StoreItem and
    // LocalItem: a reader sees an endpoint's lists and items either before or after the reload,
    // not in between.
    std::unique_lock items(itemsLock_);
    for (size_t index = 0; index < endpoints_.size(); ++index)
        for (const EndpointConfig &settings : config.endpoints)
            if (settings.name == endpoints_[index]->name) {
                endpoints_[index]->allow = settings.allow;
                // HoldPeerSlot looks at the bound only when a new slot is asked for, so a lower
                // one ends no running conversation.
                endpoints_[index]->maxPerPeer.store(PerPeerBound(settings, config.maxConversations));
                stores_[index] = settings.store;
                if (endpoints_[index]->usesTls && settings.tls) {
                    UseTls(*endpoints_[index], settings);
                    running_.endpoints[index].tls = settings.tls;
                }
                UseProxy(*endpoints_[index], settings);
                running_.endpoints[index].proxyAllow = settings.proxyAllow;
                running_.endpoints[index].proxyTimeout = settings.proxyTimeout;
                running_.endpoints[index].allow = settings.allow;
                running_.endpoints[index].maxConversationsPerPeer = settings.maxConversationsPerPeer;
                running_.endpoints[index].store = settings.store;
            }
    local_ = config.local;
    running_.local = config.local;
    return {};
}

void Runtime::ApplyLimits(const HostConfig &config)
{
    maxRequest_.store(config.maxRequest, std::memory_order_relaxed);
    // A max_memory of 0 means no figure was configured, and the bound is then derived from the
    // machine's memory and the largest request.
    maxMemory_.store(config.maxMemory != 0 ? config.maxMemory : DefaultMaxMemory(config.maxRequest),
                     std::memory_order_relaxed);
    sendTimeout_.store(config.sendTimeout, std::memory_order_relaxed);
    requestTimeout_.store(config.requestTimeout, std::memory_order_relaxed);
    maxConversations_.store(config.maxConversations, std::memory_order_relaxed);
    SetRotationLimit({config.traceMaxSize, config.traceKeep});
    SetTraceDumpMax(config.traceDumpMax);
}

bool Runtime::Allows(const HostEndpoint &endpoint, const sockaddr_storage &peer) const
{
    std::shared_lock items(itemsLock_);
    return PeerAllowed(endpoint.allow, peer);
}

bool Runtime::AllowsProxySender(const HostEndpoint &endpoint, const sockaddr_storage &sender) const
{
    std::shared_lock items(itemsLock_);
    return PeerAllowed(endpoint.proxyAllow, sender);
}

bool Runtime::AllowsIdentity(const HostEndpoint &endpoint, const tls::Session &session) const
{
    std::shared_lock items(itemsLock_);
    // An empty list lets in every identity; the peer's names are looked at only when there is
    // something to match them against.
    return endpoint.allowSubjects.empty() ||
           tls::IdentityAllowed(endpoint.allowSubjects, session.PeerSubject(), session.PeerNames());
}

std::shared_ptr<tls::Context> Runtime::TlsContext(const HostEndpoint &endpoint) const
{
    std::shared_lock items(itemsLock_);
    return endpoint.tls;
}

std::string Runtime::LoadRegion(const std::string &path)
{
    // RTLD_NOW resolves the region's symbols at loading, so a missing function shows up here as an
    // error and not at its first call. RTLD_LOCAL keeps its symbols out of the lookup for other
    // libraries; they are reached through RegionSymbol.
    void *region = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (region == nullptr)
        return dlerror();
    region_ = region;
    return {};
}

void *Runtime::RegionSymbol(const std::string &name) const
{
    return region_ != nullptr ? dlsym(region_, name.c_str()) : nullptr;
}

HostEndpoint *Runtime::Endpoint(uint32_t endpointId)
{
    // With three endpoints, ids 1 to 3 are valid; 0 and 4 give null.
    if (endpointId == 0 || endpointId > endpoints_.size())
        return nullptr;
    return endpoints_[endpointId - 1].get();
}

std::optional<std::string> Runtime::StoreItem(const HostEndpoint &endpoint, const std::string &section,
                                              const std::string &item) const
{
    std::shared_lock items(itemsLock_);
    const ConfigItems &store = stores_[endpoint.record.endpointId - 1];
    auto found = store.find({section, item});
    // The value is copied out while the lock is held, so the caller's string stays good when a
    // reload replaces the store.
    return found == store.end() ? std::nullopt : std::optional<std::string>(found->second);
}

std::optional<std::string> Runtime::LocalItem(const std::string &section, const std::string &item) const
{
    std::shared_lock items(itemsLock_);
    auto found = local_.find({section, item});
    return found == local_.end() ? std::nullopt : std::optional<std::string>(found->second);
}

bool Runtime::HoldPeerSlot(HostEndpoint &endpoint, const std::string &address)
{
    // Counted even without a bound, so one set at a reload sees every
    // conversation already running.
    const uint32_t most = endpoint.maxPerPeer.load();
    std::lock_guard guard(endpoint.peersLock);
    // Makes an entry of 0 for an address not seen before. A refusal leaves no such empty entry
    // behind: it needs held to be at least most, which is 1 or more, so the address was already
    // there.
    uint32_t &held = endpoint.perPeer[address];
    if (most != 0 && held >= most)
        return false;
    ++held;
    return true;
}

void Runtime::LetGoPeerSlot(HostEndpoint &endpoint, const std::string &address)
{
    std::lock_guard guard(endpoint.peersLock);
    const auto found = endpoint.perPeer.find(address);
    // The entry goes with its last slot, so the map holds just the addresses that have
    // conversations now and does not grow with every peer ever seen.
    if (found != endpoint.perPeer.end() && --found->second == 0)
        endpoint.perPeer.erase(found);
}

std::shared_ptr<HostConversation> Runtime::Admit(HostEndpoint &endpoint, int socket, int32_t direction,
                                                 const sockaddr_storage &peer)
{
    auto conversation = std::make_shared<HostConversation>();
    // The conversation owns the socket from here on, and its destructor closes it.
    conversation->socket = socket;
    conversation->endpoint = &endpoint;
    conversation->p2p = endpoint.record.type == EndpointTypeISC;

    ConversationContext &context = conversation->context;
    uint32_t id = nextConversationId_.fetch_add(1);
    // The counter wraps to 0 after the highest 32-bit id; 0 is skipped because transportSession
    // must not be zero.
    if (id == 0)
        id = nextConversationId_.fetch_add(1);
    context.conversationId = id;
    conversation->started = std::chrono::steady_clock::now();
    FillListenerNames(context, endpoint);
    context.state = StateNew;
    context.direction = direction;
    // Both words stay non-zero for the record's life: the connector may
    // send directly while the connection stands.
    context.transportHandle = static_cast<uint32_t>(socket) + 1;
    // The handle is the descriptor plus one because 0 is a valid descriptor: socket 0 gives 1,
    // socket 7 gives 8.
    context.transportSession = id;

    conversation->peer = peer;
    DescribePeer(conversation->peer, context.peerAddress, context.peerPort);
    const int noDelay = 1;
    // Turns off Nagle's algorithm, so a small send goes out at once and does not wait for the peer
    // to acknowledge earlier data.
    setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);

    // Neither buffer starts above initialBufferSize, so a new conversation takes nothing from
    // max_memory; only growth is charged.
    conversation->receiveCapacity = std::min(initialBufferSize, MaxRequest());
    conversation->sendCapacity = initialBufferSize;
    context.receiveBuffer = static_cast<uint8_t *>(std::malloc(conversation->receiveCapacity));
    context.sendBuffer = static_cast<uint8_t *>(std::malloc(conversation->sendCapacity));
    if (context.receiveBuffer == nullptr || context.sendBuffer == nullptr) {
        LogLine("ostrin: [%lu] no resources for the conversation from %s:%s for listener %s: %s",
                static_cast<unsigned long>(id), context.peerAddress, context.peerPort, endpoint.name.c_str(),
                std::strerror(errno));
        // Dropping the conversation closes the socket and frees whichever buffer was obtained, so
        // the caller must not close the socket again. Nothing has been counted or registered yet.
        return nullptr;
    }
    endpoint.conversations.fetch_add(1);
    // An inbound connection on an endpoint with the PROXY protocol is not counted as accepted at
    // this point.
    if (!endpoint.proxyProtocol || direction != DirectionInbound)
        endpoint.accepted.fetch_add(1);
    std::lock_guard guard(registryLock_);
    // Registered last, once the record is filled in, because Find, LiveSnapshot and BeginShutdown
    // can reach it from other threads as soon as the lock is released. The context's address is
    // the key, which is how a context leads back to its conversation.
    live_[&context] = conversation;
    return conversation;
}

std::shared_ptr<HostConversation> Runtime::Find(const ConversationContext *context) const
{
    std::lock_guard guard(registryLock_);
    auto found = live_.find(context);
    return found == live_.end() ? nullptr : found->second;
}

void Runtime::Release(const std::shared_ptr<HostConversation> &conversation, bool linger)
{
    {
        std::lock_guard guard(registryLock_);
        // The erase decides who ends the conversation: a second Release, or one after Withdraw,
        // finds nothing and returns before any count is touched twice.
        if (live_.erase(&conversation->context) == 0)
            return;
        // Counted once: from here on in its endpoint's totals, no longer
        // among the live.
        TimeLastReply(*conversation);
        HostEndpoint &endpoint = *conversation->endpoint;
        // Added under the same lock as the erase. SumEndpoints holds that lock for its whole sum,
        // so it finds this traffic either in the endpoint's total or among the live, not in both
        // or neither.
        conversation->traffic.AddTo(endpoint.traffic);
        endpoint.ended[static_cast<size_t>(conversation->end.load(std::memory_order_relaxed))].Add(1);
    }
    // The peer's end of stream comes behind every byte sent (over TLS,
    // behind the close_notify); a send that waits for the peer (a region's
    // thread sending directly) is woken by it and fails, as a later one does.
    if (conversation->tls != nullptr)
        conversation->tls->Close();
    shutdown(conversation->socket, SHUT_WR);
    if (linger)
        DrainUntilPeerCloses(conversation->socket);
    shutdown(conversation->socket, SHUT_RDWR);
    // Counted down after the linger, and the peer's slot is let go after it too, so a conversation
    // still draining goes on counting against both figures.
    conversation->endpoint->conversations.fetch_sub(1);
    if (conversation->holdsPeerSlot)
        LetGoPeerSlot(*conversation->endpoint, conversation->context.peerAddress);
    // The conversation's trace is in its file once it has ended.
    FlushTraceFiles();
    WriteAccessLine(*conversation);
}

// Takes back an admission without the ending Release gives: no linger, nothing added to the
// endpoint's totals, no access line. A peer slot is not let go here either.
void Runtime::Withdraw(HostConversation &conversation)
{
    {
        std::lock_guard guard(registryLock_);
        if (live_.erase(&conversation.context) == 0)
            return;
    }
    shutdown(conversation.socket, SHUT_RDWR);
    conversation.endpoint->conversations.fetch_sub(1);
}

size_t Runtime::LiveConversations() const
{
    std::lock_guard guard(registryLock_);
    return live_.size();
}

std::vector<std::shared_ptr<HostConversation>> Runtime::LiveSnapshot() const
{
    std::vector<std::shared_ptr<HostConversation>> live;
    {
        std::lock_guard guard(registryLock_);
        live.reserve(live_.size());
        for (const auto &[context, conversation] : live_)
            live.push_back(conversation);
    }
    // Oldest first, sorted after the lock is released so that other threads are not held up. The
    // shared pointers keep the conversations valid even if they are released meanwhile.
    std::sort(live.begin(), live.end(), [](const auto &a, const auto &b) { return a->started < b->started; });
    return live;
}

std::vector<Runtime::EndpointFigures> Runtime::SumEndpoints() const
{
    std::vector<EndpointFigures> figures(endpoints_.size());
    std::lock_guard guard(registryLock_);
    for (size_t index = 0; index < endpoints_.size(); ++index) {
        const HostEndpoint &endpoint = *endpoints_[index];
        endpoint.traffic.AddTo(figures[index].traffic);
        for (size_t end = 0; end < conversationEnds; ++end)
            figures[index].ended[end] = endpoint.ended[end].Get();
    }
    for (const auto &[context, conversation] : live_)
        conversation->traffic.AddTo(figures[conversation->endpoint->record.endpointId - 1].traffic);
    return figures;
}

void Runtime::SetConnectorVersion(const std::string &version)
{
    std::lock_guard guard(versionLock_);
    connectorVersion_ = version;
}

std::string Runtime::ConnectorVersion() const
{
    std::lock_guard guard(versionLock_);
    return connectorVersion_;
}

void Runtime::BeginShutdown()
{
    // Set before the event is written, so a thread woken by the event finds the flag already up.
    // The event is not read here and stays readable, which wakes every thread that polls it.
    shuttingDown_.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(shutdownEvent_, &one, sizeof one);
    // Each live conversation's waiting receive and waiting send is woken
    // here; one registered after this sees the flag before it first waits.
    // All are signalled before any is waited for, so thousands of waits end
    // in about one round of the wake-up, not one round each.
    std::lock_guard guard(registryLock_);
    for (const auto &[context, conversation] : live_) {
        SignalWaiter(*conversation);
        WakeSender(*conversation);
    }
    for (const auto &[context, conversation] : live_)
        WakeWaiter(*conversation);
}

namespace {

std::string Shown(const std::string &value, const char *empty)
{
    return value.empty() ? empty : value;
}

void NoteChange(std::vector<std::string> &changes, const std::string &what, const std::string &from,
                const std::string &to)
{
    if (from != to)
        changes.push_back("the reload cannot change " + what + " (" + from + " -> " + to + ") without a restart");
}

const EndpointConfig *Named(const HostConfig &config, const std::string &name)
{
    for (const EndpointConfig &endpoint : config.endpoints)
        if (endpoint.name == name)
            return &endpoint;
    return nullptr;
}

} // namespace

// Compares only and changes nothing. Endpoints are known by name, so renaming one gives two lines:
// the old name cannot be removed, and the new one cannot be added. Addresses are compared as text,
// so another spelling of the same address counts as a change.
std::vector<std::string> RestartOnlyChanges(const HostConfig &running, const HostConfig &next)
{
    std::vector<std::string> changes;
    for (const EndpointConfig &was : running.endpoints) {
        const EndpointConfig *now = Named(next, was.name);
        if (now == nullptr) {
            changes.push_back("the reload cannot remove endpoint " + was.name + " without a restart");
            continue;
        }
        const std::string whose = "endpoint " + was.name + "'s ";
        NoteChange(changes, whose + "listen address", Shown(was.listen, "none"), Shown(now->listen, "none"));
        NoteChange(changes, whose + "connect address", Shown(was.connect, "none"), Shown(now->connect, "none"));
        NoteChange(changes, whose + "type", std::to_string(was.type), std::to_string(now->type));
        NoteChange(changes, whose + "detail", "\"" + was.detail + "\"", "\"" + now->detail + "\"");
        NoteChange(changes, whose + "TLS", was.tls ? "on" : "off", now->tls ? "on" : "off");
        NoteChange(changes, whose + "PROXY protocol", was.proxyProtocol ? "on" : "off",
                   now->proxyProtocol ? "on" : "off");
    }
    for (const EndpointConfig &now : next.endpoints)
        if (Named(running, now.name) == nullptr)
            changes.push_back("the reload cannot add endpoint " + now.name + " without a restart");
    NoteChange(changes, "the ebcdic code page", running.ebcdic, next.ebcdic);
    NoteChange(changes, "the connector", Shown(running.connector, "the default"), Shown(next.connector, "the default"));
    NoteChange(changes, "the region", Shown(running.region, "the default"), Shown(next.region, "the default"));
    NoteChange(changes, "the metrics address", Shown(running.metrics, "none"), Shown(next.metrics, "none"));
    NoteChange(changes, "the user", Shown(running.user, "none"), Shown(next.user, "none"));
    return changes;
}

// Grows a buffer up to most, charging the memory before it is allocated so that threads growing at
// once cannot pass the bound together. Unless it returns Grown, buffer and capacity are as they
// were and the old contents remain usable.
Growth Runtime::GrowHeld(const HostConversation &conversation, uint8_t *&buffer, uint32_t &capacity,
                         uint32_t wanted, uint32_t needed, uint32_t most, const char *what)
{
    uint32_t grown = Doubled(capacity, wanted, most);
    if (!TakeMemory(Charge(grown) - Charge(capacity))) {
        // No room for the generous size, so just what is needed is tried. This size is not held
        // against most, so needed must already lie within it, and it must not be below capacity,
        // or the unsigned difference wraps.
        grown = needed;
        if (!TakeMemory(Charge(grown) - Charge(capacity))) {
            requestsOverMemory_.fetch_add(1, std::memory_order_relaxed);
            LogConversation(conversation, "%s %lu bytes would take the conversations' buffers past max_memory "
                            "(%llu of %llu bytes held)",
                            what, static_cast<unsigned long>(needed), static_cast<unsigned long long>(BufferMemory()),
                            static_cast<unsigned long long>(MaxMemory()));
            return Growth::OverMemory;
        }
    }
    void *moved = std::realloc(buffer, grown);
    if (moved == nullptr) {
        // realloc left the old block in place, so only the charge just taken goes back.
        bufferMemory_.fetch_sub(Charge(grown) - Charge(capacity), std::memory_order_relaxed);
        return Growth::NoMemory;
    }
    buffer = static_cast<uint8_t *>(moved);
    capacity = grown;
    return Growth::Grown;
}

bool Runtime::TakeMemory(uint64_t bytes)
{
    // Comes before the bound is looked at, so growth within the initial size succeeds even when a
    // reload has set the bound below what is already held.
    if (bytes == 0)
        return true;
    const uint64_t bound = MaxMemory();
    uint64_t held = bufferMemory_.load(std::memory_order_relaxed);
    do {
        // Written as a subtraction so that the sum cannot overflow; testing bytes first keeps
        // bound - bytes from wrapping. With a bound of 100 and 70 held, 30 is granted and 40
        // refused, as 70 is more than 60.
        if (bytes > bound || held > bound - bytes)
            return false;
    } while (!bufferMemory_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
    return true;
}

// Brings a grown buffer back to initialBufferSize. Bytes beyond that size are lost, so nothing
// there may still be needed.
void Runtime::ShrinkHeld(uint8_t *&buffer, uint32_t &capacity)
{
    if (capacity <= initialBufferSize)
        return;
    // A shrink that cannot be made keeps the buffer as it is.
    void *moved = std::realloc(buffer, initialBufferSize);
    if (moved == nullptr)
        return;
    // Takes the old capacity, so it must come before capacity is overwritten. The whole charge
    // goes back, since a buffer of the initial size has none.
    Forget(capacity);
    buffer = static_cast<uint8_t *>(moved);
    capacity = initialBufferSize;
}

void Runtime::Forget(uint32_t capacity)
{
    bufferMemory_.fetch_sub(Charge(capacity), std::memory_order_relaxed);
}

uint64_t DefaultMaxMemory(uint32_t maxRequest)
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    // A machine that does not say is taken as one of 4 GiB.
    const uint64_t machine = pages > 0 && pageSize > 0 ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                                                       : uint64_t{4} << 30;
    // A quarter of the machine's memory, but at least two requests of the largest size. With 8 GiB
    // and a maxRequest of 4 MiB that is 2 GiB; with 4 GiB and a maxRequest of 1 GiB the quarter is
    // too small, and it is 2 GiB as well.
    return std::max(machine / 4, 2 * static_cast<uint64_t>(maxRequest));
}

// Gives the first address the resolver returns, of either family, and does not try the others.
// length is set only on success and error only on failure. A host name may need a lookup, during
// which the calling thread waits.
std::optional<sockaddr_storage> ResolveAddress(const std::string &hostPort, socklen_t &length, std::string &error)
{
    const auto split = SplitHostPort(hostPort);
    if (!split) {
        error = "\"" + hostPort + "\" is not host:port";
        return std::nullopt;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    const std::string port = std::to_string(split->second);
    if (const int failed = getaddrinfo(split->first.c_str(), port.c_str(), &hints, &found); failed != 0) {
        error = "cannot resolve " + hostPort + ": " + gai_strerror(failed);
        return std::nullopt;
    }
    sockaddr_storage address{};
    std::memcpy(&address, found->ai_addr, found->ai_addrlen);
    length = found->ai_addrlen;
    freeaddrinfo(found);
    return address;
}

void LogConversation(const HostConversation &conversation, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const FormattedText what(format, args);
    va_end(args);
    const ConversationContext &context = conversation.context;
    // Held while the line is written, so that the peer's address and via come from one state and
    // do not change halfway. The message is formatted before the lock is taken.
    std::lock_guard guard(conversation.peerLock);
    const bool via = !conversation.via.empty();
    LogLine("ostrin: [%lu] conversation %s %s:%s%s%s for listener %s: %.*s",
            static_cast<unsigned long>(context.conversationId), context.direction == DirectionOutbound ? "to" : "from",
            context.peerAddress, context.peerPort, via ? " via " : "", conversation.via.c_str(),
            conversation.endpoint->name.c_str(),
            static_cast<int>(what.View().size()), what.View().data());
}

const char *ProxyResultName(ProxyResult result)
{
    const auto index = static_cast<size_t>(result);
    // A value outside the table, a negative one included since it turns into a huge index, gives
    // "other" and does not read past the end.
    return index < proxyResults ? proxyResultNames[index] : "other";
}

void DescribePeer(const sockaddr_storage &peer, char (&address)[64], char (&port)[16])
{
    // Both strings start empty and stay so for a family other than IPv4 and IPv6, so callers can
    // print them in any case.
    address[0] = '\0';
    port[0] = '\0';
    if (peer.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(peer);
        inet_ntop(AF_INET, &v4.sin_addr, address, sizeof address);
        std::snprintf(port, sizeof port, "%u", ntohs(v4.sin_port));
    } else if (peer.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(peer);
        // An IPv4 client on an IPv6 socket arrives as a mapped address whose last four bytes, from
        // offset 12, are the IPv4 address. It is shown in plain IPv4 form, as it would be on an
        // IPv4 socket.
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
            inet_ntop(AF_INET, v6.sin6_addr.s6_addr + 12, address, sizeof address);
        else
            inet_ntop(AF_INET6, &v6.sin6_addr, address, sizeof address);
        std::snprintf(port, sizeof port, "%u", ntohs(v6.sin6_port));
    }
}

} // namespace ostrin
