// The host runtime: the state behind the Qx services.
//
// The runtime holds the configured endpoints with their context stores, the
// local configuration, the limits every conversation lives under, the region
// library, and the registry of live conversations.
//
// A reload (SIGHUP) changes, under running conversations, what can change:
// the limits (atomics, each read once where it is used), each endpoint's
// allow list, its store and the local configuration (under the items lock),
// and the log. What the listeners, the connector and the region were set up
// with stays until a restart. A conversation is a
// HostConversation whose first member is the ConversationContext the
// connector sees, so a service given a context finds the host's record at the
// same address. Services that a region calls on its own threads (signals,
// async close, direct sends) look the context up in the registry instead, and
// hold the record for the length of the call, so a context that the host has
// already released is refused rather than touched.
#pragma once

#include <pthread.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "host/host_services.h"
#include "platform/ostrin/address_filter.h"
#include "platform/ostrin/host_config.h"
#include "platform/ostrin/statistics.h"
#include "platform/tls/tls_session.h"

namespace ostrin {

struct HostEndpoint;

// The size a conversation's receive and send buffers start with, and shrink
// back to once a larger request has been answered.
inline constexpr uint32_t initialBufferSize = 16 * 1024;

// How a conversation's buffer fared when it had to grow.
enum class Growth { Grown, OverMemory, NoMemory };

// Work that another thread asks of a conversation's waiting receive.
enum PendingWork : uint32_t { PendingSignal = 1u, PendingAsyncClose = 2u };

struct HostConversation {
    ConversationContext context{}; // first: services find the record from it
    HostEndpoint *endpoint = nullptr;
    int socket = -1;
    bool p2p = false; // ISC framing: a 4-byte count before each message
    sockaddr_storage peer{}; // as accept4 or connect had it
    bool holdsPeerSlot = false; // counted in its endpoint's conversations per peer
    uint32_t receiveCapacity = 0;
    uint32_t sendCapacity = 0;
    int32_t receiveTimeout = 0; // seconds; 0 or less: none
    std::chrono::steady_clock::time_point started; // when the host admitted it
    std::atomic<uint32_t> pending{0};
    // Async closes the region has asked for, counted: a send ends on one
    // asked for while it runs (a receive takes its own from pending).
    std::atomic<uint32_t> asyncCloses{0};
    // The thread waiting in the conversation's receive, for a waker to
    // signal until it says it has stopped (receive_wake.h); waits counts
    // the waits begun, so a waker tells its wait from a later one.
    std::mutex waitLock;
    std::condition_variable waitEnded;
    pthread_t waiter{};
    bool waiting = false;
    uint64_t waits = 0;
    // The receive time-out the socket holds now, in microseconds (0: none),
    // so a receive sets it only when the one it needs differs.
    int64_t socketReceiveTimeout = 0;
    // The last read took less than it had room for: the socket is likely
    // empty, so the next read waits before it tries.
    bool drained = false;
    bool heard = false; // the peer has sent a byte
    std::mutex sendLock; // one send on the wire at a time
    // The descriptor a send waiting for the peer to take bytes watches
    // beside the socket, -1 while no send waits; under waitLock
    // (receive_wake.h).
    int sendWake = -1;
    // A P2P message being received: its count, and the body still to come.
    std::array<uint8_t, 4> countBytes{};
    uint32_t countHeld = 0;
    uint32_t bodyRemaining = 0;
    bool inBody = false;
    // (CTG) receivedLength as the last receive left it: a receive that finds
    // the buffer holding another amount knows that the connector has taken
    // a packet, and what the buffer holds now starts the next one.
    uint32_t heldAfterReceive = 0;
    // The request being received, for request_timeout: whether one is
    // under way, when its first byte came and how many have come since, and
    // when the last read brought bytes.
    bool requestUnderWay = false;
    std::chrono::steady_clock::time_point requestStarted;
    uint64_t requestBytes = 0;
    std::chrono::steady_clock::time_point lastBytes;
    // The CTG packet at the buffer's start: the length its header announces,
    // once held and checked.
    bool lengthAnnounced = false;
    uint32_t announcedLength = 0;
    // (CTG) the bytes at the buffer's start already counted as whole
    // requests.
    uint32_t framed = 0;
    // What the conversation did, and how it ended (statistics.h).
    TrafficCounts traffic;
    std::atomic<ConversationEnd> end{ConversationEnd::Other};
    // The request being answered: when it was held whole, and when its last
    // reply went (nanoseconds of the steady clock, 0: none yet).
    bool awaitingReply = false;
    std::chrono::steady_clock::time_point requestHeld;
    std::atomic<int64_t> lastReply{0};
    // TLS: the conversation's session from its handshake on (null on a plain
    // connection), and what the announcement shows of its listener: the
    // endpoint's detail with the verified peer's subject.
    tls::Session *tls = nullptr;
    std::string announcedDetail;
    // Behind a load balancer (a listener with the PROXY protocol): the
    // balancer's own address and port, "address:port", once the header has
    // made the client's address the peer's; empty on a direct connection.
    // The header's reading sets it and the peer under peerLock, which a log
    // line of another thread (the shutdown's "still running") takes too.
    std::string via;
    mutable std::mutex peerLock;

    HostConversation() = default;
    HostConversation(const HostConversation &) = delete;
    HostConversation &operator=(const HostConversation &) = delete;
    ~HostConversation();
};

static_assert(std::is_standard_layout_v<HostConversation>, "the context must stand at the record's address");

inline HostConversation &Owner(ConversationContext *context)
{
    return *reinterpret_cast<HostConversation *>(context);
}

// How an endpoint's TLS handshakes went: by tls::Failure (None: completed),
// and the completed ones by version and resumption.
struct TlsCounts {
    std::array<std::atomic<uint64_t>, tls::failures> handshakes{};
    std::atomic<uint64_t> tls12{0};
    std::atomic<uint64_t> tls13{0};
    std::atomic<uint64_t> resumed{0};
};

// How an endpoint's PROXY headers went (proxy_conversation.h), by result.
enum class ProxyResult : uint8_t { Ok, Local, Missing, Malformed, Timeout, Closed, RefusedSender, Shutdown };
inline constexpr size_t proxyResults = 8;
const char *ProxyResultName(ProxyResult result); // "ok", "local", ... as the figures label them

struct HostEndpoint {
    QxEndpoint record{}; // what QxFindEndpoint hands out
    std::string name;
    std::string detail;
    std::string listen;
    std::string connect;
    std::vector<AddressRange> allow; // under the runtime's items lock: Runtime::Allows reads it
    std::atomic<uint32_t> conversations{0};
    // The conversations each peer address holds, and the most it may (0: no
    // bound); the control thread counts them in, Release out.
    std::atomic<uint32_t> maxPerPeer{0};
    std::mutex peersLock;
    std::unordered_map<std::string, uint32_t> perPeer; // under peersLock
    // Connections the endpoint did not serve, by why.
    std::atomic<uint64_t> refusedByAllow{0};
    std::atomic<uint64_t> overMaxConversations{0};
    std::atomic<uint64_t> overPerPeer{0};
    std::atomic<uint64_t> goneBeforeServed{0};
    // Conversations admitted; what the ended ones did and how they ended
    // (under the runtime's registry lock); request 0's results by code.
    std::atomic<uint64_t> accepted{0};
    TrafficCounts traffic;
    std::array<Tally, conversationEnds> ended;
    std::array<std::atomic<uint64_t>, runResultSlots> runResults{};
    std::unique_ptr<HostConversation> listener; // the context of requests 3 and 6
    // TLS, when the endpoint has [endpoint.tls] (which only a restart adds or
    // takes away): the context new conversations take and the identities
    // admitted, both under the runtime's items lock, since a reload changes
    // them; the handshake's time-out in seconds.
    bool usesTls = false;
    std::shared_ptr<tls::Context> tls;
    std::vector<std::string> allowSubjects;
    std::atomic<int32_t> handshakeTimeout{10};
    TlsCounts tlsCounts;
    // The PROXY protocol, when the listener has proxy_protocol (which only a
    // restart turns on or off): the senders who may speak for others (under
    // the runtime's items lock), the seconds a header may take from the
    // connection, and how the headers went.
    bool proxyProtocol = false;
    std::vector<AddressRange> proxyAllow;
    std::atomic<int32_t> proxyTimeout{10};
    std::array<std::atomic<uint64_t>, proxyResults> proxyCounts{};
};

class Runtime {
public:
    static Runtime &Instance();

    // Takes a checked configuration: log, limits, code page, endpoints and
    // items. Made before any conversation exists. Empty on success, else
    // what went wrong.
    std::string Configure(const HostConfig &config);

    // Applies a checked configuration to the running host (SIGHUP): the log
    // (a new name is opened, the old log's last line says where it went),
    // the limits, each endpoint's allow list and store, by name, and the
    // local configuration. Endpoints that it does not name keep theirs; what
    // RestartOnlyChanges names stays as it runs. All or nothing: empty on
    // success, else what went wrong and nothing has changed.
    std::string Reconfigure(const HostConfig &config);

    // The configuration the host runs with: as it started, with every
    // reload's changes applied (the control thread's).
    const HostConfig &Running() const { return running_; }

    // Loads the region library that QxCobGetFuncAddr looks in.
    std::string LoadRegion(const std::string &path);
    void *RegionSymbol(const std::string &name) const;

    uint32_t MaxRequest() const { return maxRequest_.load(std::memory_order_relaxed); }
    int32_t SendTimeout() const { return sendTimeout_.load(std::memory_order_relaxed); }
    uint32_t MaxConversations() const { return maxConversations_.load(std::memory_order_relaxed); }
    int32_t RequestTimeout() const { return requestTimeout_.load(std::memory_order_relaxed); }
    // Requests ended at request_timeout since the host started.
    void CountRequestTimeout() { requestTimeouts_.fetch_add(1, std::memory_order_relaxed); }
    uint64_t RequestTimeouts() const { return requestTimeouts_.load(std::memory_order_relaxed); }
    // The bound on what all conversations' buffers hold beyond their initial
    // size (max_memory, or its default), what they hold now, and how many
    // requests and replies were refused for it.
    uint64_t MaxMemory() const { return maxMemory_.load(std::memory_order_relaxed); }
    uint64_t BufferMemory() const { return bufferMemory_.load(std::memory_order_relaxed); }
    uint64_t RequestsOverMemory() const { return requestsOverMemory_.load(std::memory_order_relaxed); }

    // Grows one of a conversation's buffers to hold at least wanted bytes,
    // doubling, never beyond most, within max_memory: when doubling would
    // pass it, to the needed bytes of the whole request or reply only
    // (wanted <= needed <= most). OverMemory (logged, "what N bytes would
    // take ...", and counted) when even that would pass it; NoMemory when the
    // allocation fails. The buffer may move.
    Growth GrowHeld(const HostConversation &conversation, uint8_t *&buffer, uint32_t &capacity, uint32_t wanted,
                    uint32_t needed, uint32_t most, const char *what);
    // Gives back what a buffer holds beyond the initial size: it shrinks to
    // it (and may move).
    void ShrinkHeld(uint8_t *&buffer, uint32_t &capacity);
    // A buffer of this capacity is freed.
    void Forget(uint32_t capacity);
    // The peer lies inside the endpoint's allow list as it stands now.
    bool Allows(const HostEndpoint &endpoint, const sockaddr_storage &peer) const;
    // The connection comes from a sender the endpoint's proxy_allow trusts
    // to speak for others, as it stands now.
    bool AllowsProxySender(const HostEndpoint &endpoint, const sockaddr_storage &sender) const;
    // A TLS conversation's verified peer is one the endpoint's
    // allow_subjects admits as it stands now (any, when it has none).
    bool AllowsIdentity(const HostEndpoint &endpoint, const tls::Session &session) const;
    // The TLS context a new conversation of the endpoint takes.
    std::shared_ptr<tls::Context> TlsContext(const HostEndpoint &endpoint) const;
    const std::array<uint8_t, 256> &EbcdicTable() const { return ebcdic_; }

    HostEndpoint *Endpoint(uint32_t endpointId);
    const std::deque<std::unique_ptr<HostEndpoint>> &Endpoints() const { return endpoints_; }
    std::optional<std::string> StoreItem(const HostEndpoint &endpoint, const std::string &section,
                                         const std::string &item) const;
    std::optional<std::string> LocalItem(const std::string &section, const std::string &item) const;

    // Counts a conversation in for its peer's address (as DescribePeer writes
    // it); false when the address already holds the endpoint's
    // max_conversations_per_peer.
    bool HoldPeerSlot(HostEndpoint &endpoint, const std::string &address);
    void LetGoPeerSlot(HostEndpoint &endpoint, const std::string &address);

    // A new conversation on a connected socket, in state 3, registered, its
    // peer as accept4 or connect gave it. The runtime owns the socket from
    // here on. Null when it cannot be set up (logged). A listener's with the
    // PROXY protocol counts as accepted once its header is read
    // (CountAccepted), since one refused for the address the header carries
    // is a connection not served.
    std::shared_ptr<HostConversation> Admit(HostEndpoint &endpoint, int socket, int32_t direction,
                                            const sockaddr_storage &peer);
    void CountAccepted(HostEndpoint &endpoint) { endpoint.accepted.fetch_add(1); }
    // Takes back a conversation the host does not serve after all (refused
    // for the client's address behind a load balancer): unregistered, its
    // socket shut down, counted nowhere but where the caller counts why;
    // the connector never saw it.
    void Withdraw(HostConversation &conversation);
    // The live conversation of a context, or null.
    std::shared_ptr<HostConversation> Find(const ConversationContext *context) const;
    // Ends the host's side: unregistered, the sending side shut down so the
    // peer gets every byte sent and then the end, and a blocked direct send
    // learns of it; with linger, what the peer still sends is read and
    // dropped until it closes or the linger's bounds pass (lingerTime,
    // lingerBytes), so no unread input makes the close a reset that throws
    // away the reply's tail. Then the socket is shut down whole and the
    // trace written out. The record goes when its last holder lets go. It
    // lingers on the calling thread: the conversation's own.
    void Release(const std::shared_ptr<HostConversation> &conversation, bool linger = true);
    size_t LiveConversations() const;
    // The live conversations, oldest first.
    std::vector<std::shared_ptr<HostConversation>> LiveSnapshot() const;

    // Each endpoint's figures at one moment, by endpoint index: its ended
    // conversations' totals with what its live ones have done so far.
    struct EndpointFigures {
        TrafficCounts traffic;
        std::array<uint64_t, conversationEnds> ended{};
    };
    std::vector<EndpointFigures> SumEndpoints() const;

    // The host's own figures: since when it runs, its reloads, the loaded
    // connector's version ("1.2.3", empty while unknown).
    std::chrono::steady_clock::time_point Started() const { return started_; }
    void CountReload(bool applied) { (applied ? reloadsApplied_ : reloadsFailed_).fetch_add(1); }
    uint64_t Reloads(bool applied) const { return (applied ? reloadsApplied_ : reloadsFailed_).load(); }
    void SetConnectorVersion(const std::string &version);
    std::string ConnectorVersion() const;

    // The drain after SIGTERM or SIGINT (drain_seconds) runs: the host is
    // not ready and still serves. The control thread sets it, the
    // statistics read it.
    void SetDraining(bool draining) { draining_.store(draining); }
    bool Draining() const { return draining_.load(); }

    // Ends every waiting receive with 18, now and from now on, and every
    // send that waits for its peer with 17.
    void BeginShutdown();
    bool ShuttingDown() const { return shuttingDown_.load(); }
    // Readable from the shutdown on: what an outbound connect waits on
    // beside its socket, before there is a conversation to wake.
    int ShutdownEvent() const { return shutdownEvent_; }

private:
    Runtime();

    void ApplyLimits(const HostConfig &config);
    // Counts bytes more against max_memory; false, nothing counted, when
    // they would pass it.
    bool TakeMemory(uint64_t bytes);

    HostConfig running_;
    std::atomic<uint32_t> maxRequest_{64u * 1024 * 1024};
    std::atomic<int32_t> sendTimeout_{30};
    std::atomic<int32_t> requestTimeout_{60};
    std::atomic<uint64_t> requestTimeouts_{0};
    std::atomic<uint32_t> maxConversations_{1000};
    std::atomic<uint64_t> maxMemory_{UINT64_MAX};
    std::atomic<uint64_t> bufferMemory_{0};
    std::atomic<uint64_t> requestsOverMemory_{0};
    std::array<uint8_t, 256> ebcdic_{};
    std::deque<std::unique_ptr<HostEndpoint>> endpoints_;

    mutable std::shared_mutex itemsLock_; // the stores, the local items, every endpoint's allow list
    std::vector<ConfigItems> stores_; // by endpoint index
    ConfigItems local_;

    void *region_ = nullptr;

    mutable std::mutex registryLock_;
    std::unordered_map<const ConversationContext *, std::shared_ptr<HostConversation>> live_;
    std::atomic<uint32_t> nextConversationId_{1};

    std::atomic<bool> shuttingDown_{false};
    std::atomic<bool> draining_{false};
    int shutdownEvent_ = -1;

    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::atomic<uint64_t> reloadsApplied_{0};
    std::atomic<uint64_t> reloadsFailed_{0};
    mutable std::mutex versionLock_;
    std::string connectorVersion_;
};

// What a reload found changed that only a restart applies (a listener's
// address, an endpoint added or removed, its connect address, type or
// detail, the code page, the connector, the region): one sentence each, for
// the log line that names it.
// The bounds of a lingering close: how long, and how many bytes of the
// peer's, the host reads and drops while it waits for the peer to close.
inline constexpr std::chrono::seconds lingerTime{2};
inline constexpr uint32_t lingerBytes = 256 * 1024;

std::vector<std::string> RestartOnlyChanges(const HostConfig &running, const HostConfig &next);

// max_memory when the configuration leaves it out: a quarter of the
// machine's memory, never below twice max_request (one request and its
// reply).
uint64_t DefaultMaxMemory(uint32_t maxRequest);

// Resolves "host:port" to a socket address (numeric or by name).
std::optional<sockaddr_storage> ResolveAddress(const std::string &hostPort, socklen_t &length, std::string &error);

// One log line about a conversation: "ostrin: [number] conversation from
// address:port for listener NAME: " ("to" the peer of an outbound one;
// "from address:port via balancer:port" behind a load balancer), and then
// what happened.
void LogConversation(const HostConversation &conversation, const char *format, ...) QX_PRINTF_FORMAT(2, 3);

// A request of the conversation is held whole (its last bytes came with the
// last read); a reply to it has gone; the time from the one to the last of
// the other is counted once the next request begins to be received, or the
// conversation ends (statistics.cpp). None takes a lock.
void NoteRequestHeld(HostConversation &conversation);
void NoteReplySent(HostConversation &conversation);
void TimeLastReply(HostConversation &conversation);

// The peer's address and port as the context shows them.
void DescribePeer(const sockaddr_storage &peer, char (&address)[64], char (&port)[16]);

} // namespace ostrin
