// Reading a conversation's PROXY header off its socket.
//
// The bytes are looked at (MSG_PEEK) before they are taken: the parse says
// where the header ends, and only that many are read, so a version 1 line
// never takes a byte of the request behind it. Bytes that are surely the
// header's are taken as they come, so a header sent a byte at a time waits
// for each byte instead of finding the same ones again. What a version 2
// header carries past its addresses is read and dropped.
#include "platform/ostrin/proxy_conversation.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/kit/result_text.h"
#include "platform/ostrin/host_log.h"
#include "platform/ostrin/proxy_header.h"

namespace ostrin {

namespace {

using Clock = std::chrono::steady_clock;

enum class Wait { Readable, TimedOut, Shutdown, Failed };

// Waits for the socket to be readable until the deadline; the host's
// shutdown ends the wait.
Wait WaitReadable(int socket, Clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return Wait::TimedOut;
        pollfd watched[2] = {{socket, POLLIN, 0}, {Runtime::Instance().ShutdownEvent(), POLLIN, 0}};
        const int ready = poll(watched, 2, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Wait::Failed;
        if ((watched[1].revents & POLLIN) != 0 || Runtime::Instance().ShuttingDown())
            return Wait::Shutdown;
        if (ready > 0)
            return Wait::Readable;
    }
}

// How the reading went: the header, or the result to count with the reason
// to log.
struct Reading {
    ProxyResult result = ProxyResult::Ok;
    ProxyHeader header;
    std::string reason;
};

Reading Failed(ProxyResult result, std::string reason)
{
    Reading reading;
    reading.result = result;
    reading.reason = std::move(reason);
    return reading;
}

// The end of the stream or a failure of the socket, count bytes into the
// header. A peer gone before it sent a byte (a balancer's TCP check
// connects and goes) has no reason: its conversation ends without a word,
// as one at a listener without the header does.
Reading Cut(ssize_t received, size_t count)
{
    if (count == 0 && (received == 0 || errno == ECONNRESET))
        return Failed(ProxyResult::Closed, {});
    if (received == 0)
        return Failed(ProxyResult::Closed,
                      "the peer closed the connection after " + std::to_string(count) + " bytes of it");
    return Failed(ProxyResult::Closed, std::string("reading it failed: ") + std::strerror(errno));
}

Reading TimedOut(const HostEndpoint &endpoint, size_t count)
{
    return Failed(ProxyResult::Timeout, "no whole header within proxy_timeout (" +
                                            std::to_string(endpoint.proxyTimeout.load()) + " s), " +
                                            std::to_string(count) + " bytes of it came");
}

// Takes count bytes that are known to be in the socket already.
bool Take(int socket, uint8_t *into, size_t count)
{
    while (count > 0) {
        const ssize_t taken = recv(socket, into, count, MSG_DONTWAIT);
        if (taken < 0 && errno == EINTR)
            continue;
        if (taken <= 0)
            return false;
        into += taken;
        count -= static_cast<size_t>(taken);
    }
    return true;
}

// Reads and drops what a whole header holds past the bytes parsed.
Reading SkipRest(HostConversation &conversation, Reading reading, size_t rest, size_t count,
                 Clock::time_point deadline)
{
    uint8_t scratch[4096];
    while (rest > 0) {
        const Wait wait = WaitReadable(conversation.socket, deadline);
        if (wait == Wait::TimedOut)
            return TimedOut(*conversation.endpoint, count);
        if (wait == Wait::Shutdown)
            return Failed(ProxyResult::Shutdown, {});
        const ssize_t received = recv(conversation.socket, scratch, std::min(rest, sizeof scratch), MSG_DONTWAIT);
        if (received < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (received <= 0)
            return Cut(received, count);
        rest -= static_cast<size_t>(received);
        count += static_cast<size_t>(received);
    }
    return reading;
}

Reading ReadHeader(HostConversation &conversation)
{
    const int socket = conversation.socket;
    const auto deadline =
        conversation.started + std::chrono::seconds(conversation.endpoint->proxyTimeout.load(std::memory_order_relaxed));
    uint8_t held[proxyParsedMost];
    size_t count = 0;
    for (;;) {
        const Wait wait = WaitReadable(socket, deadline);
        if (wait == Wait::TimedOut)
            return TimedOut(*conversation.endpoint, count);
        if (wait == Wait::Shutdown)
            return Failed(ProxyResult::Shutdown, {});
        if (wait == Wait::Failed)
            return Failed(ProxyResult::Closed, std::string("waiting for it failed: ") + std::strerror(errno));
        const ssize_t peeked = recv(socket, held + count, sizeof held - count, MSG_PEEK | MSG_DONTWAIT);
        if (peeked < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (peeked <= 0)
            return Cut(peeked, count);
        const size_t looked = count + static_cast<size_t>(peeked);
        const ProxyParseResult parsed = ParseProxyHeader(held, looked);
        if (parsed.verdict == ProxyParse::Missing)
            return Failed(ProxyResult::Missing, parsed.reason);
        if (parsed.verdict == ProxyParse::Bad)
            return Failed(ProxyResult::Malformed, parsed.reason);
        // Every byte looked at is the header's until its end is known.
        const size_t ours = parsed.verdict == ProxyParse::Whole ? std::min(parsed.length, looked) : looked;
        if (!Take(socket, held + count, ours - count))
            return Failed(ProxyResult::Closed, std::string("reading it failed: ") + std::strerror(errno));
        count = ours;
        if (parsed.verdict == ProxyParse::Whole) {
            Reading reading;
            reading.result = parsed.header.carriesAddress ? ProxyResult::Ok : ProxyResult::Local;
            reading.header = parsed.header;
            return SkipRest(conversation, reading, parsed.length - count, count, deadline);
        }
    }
}

std::string AddressAndPort(const sockaddr_storage &address)
{
    char host[64];
    char port[16];
    DescribePeer(address, host, port);
    return std::string(host) + ":" + port;
}

// The client's address becomes the conversation's peer, for the connector,
// the logs and the access log; the announcement names the balancer.
void TakeClientAddress(HostConversation &conversation, const ProxyHeader &header)
{
    std::lock_guard guard(conversation.peerLock);
    conversation.via = AddressAndPort(conversation.peer);
    conversation.peer = header.source;
    ConversationContext &context = conversation.context;
    DescribePeer(conversation.peer, context.peerAddress, context.peerPort);
    const std::string &detail = conversation.endpoint->detail;
    conversation.announcedDetail = detail + (detail.empty() ? "" : ", ") + "via " + conversation.via;
    context.listenerDetail = conversation.announcedDetail.c_str();
}

// The checks made at accept for a direct connection, made for the peer the
// header leaves: the allow list, then the per-peer bound, whose slot the
// conversation then holds. False when it is refused (logged in the accept's
// words, with the balancer, and counted there).
bool AdmitPeer(HostConversation &conversation)
{
    Runtime &runtime = Runtime::Instance();
    HostEndpoint &endpoint = *conversation.endpoint;
    const ConversationContext &context = conversation.context;
    const std::string via = conversation.via.empty() ? "" : " via " + conversation.via;
    if (!runtime.Allows(endpoint, conversation.peer)) {
        endpoint.refusedByAllow.fetch_add(1);
        LogLine("ostrin: refused a conversation from %s:%s%s for listener %s: %s", context.peerAddress,
                context.peerPort, via.c_str(), endpoint.name.c_str(), kit::ResultDescription(ResultNotAuthorized));
        return false;
    }
    if (!runtime.HoldPeerSlot(endpoint, context.peerAddress)) {
        endpoint.overPerPeer.fetch_add(1);
        LogLine("ostrin: closed a conversation from %s:%s%s for listener %s: %s already has %lu conversations, "
                "max_conversations_per_peer",
                context.peerAddress, context.peerPort, via.c_str(), endpoint.name.c_str(), context.peerAddress,
                static_cast<unsigned long>(endpoint.maxPerPeer.load()));
        return false;
    }
    conversation.holdsPeerSlot = true;
    return true;
}

void Count(HostEndpoint &endpoint, ProxyResult result)
{
    endpoint.proxyCounts[static_cast<size_t>(result)].fetch_add(1, std::memory_order_relaxed);
}

} // namespace

bool AcceptProxyHeader(HostConversation &conversation)
{
    HostEndpoint &endpoint = *conversation.endpoint;
    Runtime &runtime = Runtime::Instance();
    const Reading reading = ReadHeader(conversation);
    Count(endpoint, reading.result);
    if (reading.result == ProxyResult::Shutdown) {
        runtime.CountAccepted(endpoint);
        NoteEnd(conversation.end, ConversationEnd::Shutdown);
        return false;
    }
    if (reading.result == ProxyResult::Closed && reading.reason.empty()) {
        runtime.CountAccepted(endpoint);
        NoteEnd(conversation.end, ConversationEnd::PeerClosed);
        return false;
    }
    if (reading.result != ProxyResult::Ok && reading.result != ProxyResult::Local) {
        runtime.CountAccepted(endpoint);
        NoteEnd(conversation.end, ConversationEnd::ProxyHeader);
        LogConversation(conversation, "PROXY header refused: %s", reading.reason.c_str());
        return false;
    }
    if (reading.header.carriesAddress)
        TakeClientAddress(conversation, reading.header);
    if (!AdmitPeer(conversation)) {
        runtime.Withdraw(conversation);
        return false;
    }
    runtime.CountAccepted(endpoint);
    return true;
}

} // namespace ostrin
