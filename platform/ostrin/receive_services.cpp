// Receiving: bytes into the conversation's receive buffer, and the wake-ups
// that end a waiting receive early.
//
// A CTG conversation's receive takes whatever the socket holds, so two
// packets may arrive in one receive; the connector frames them. An ISC
// conversation's receive delivers one whole P2P message, its 4-byte count
// stripped. Either way the buffer grows as bytes arrive, doubling, never
// beyond what the request announced (a CTG header's total length, a P2P
// count) nor max_request, and may move when it grows. A CTG header or a P2P
// count that announces more than max_request is refused as soon as it is
// held. What all conversations' buffers hold beyond their initial size stays
// within max_memory: a request that would pass it is refused. Once a request
// has been answered, the next receive finds both buffers back at their
// initial size.
//
// A receive ends with 0 when bytes came; 5 with state 4 when the peer closed
// (on an ISC conversation, between two messages; a close inside a message or
// its count loses the connection: 16 with state 4 and a log line);
// 3 (the host's time-out code) with state 7 when the peer stayed silent for
// the receive time-out, or when a request under way has taken longer than
// request_timeout from its first byte (logged and counted); 8 with commsError
// set on a socket error; 17 with asyncFlags bit 0 on a region's async close;
// 18 on a signal or the host's shutdown; 10 when the request outgrows
// max_request or max_memory; 7 when memory runs out. A TLS client's
// handshake, or a load balancer's PROXY header, at a listener that does not
// expect it ends the conversation as a close does, 5 with state 4, with one
// log line that says what came.
//
// A receive counts for the host's statistics as it goes, with no lock: the
// bytes read, each request once it is held whole (a P2P message; a CTG packet
// once all the bytes its header announces are there), and, where an end is
// decided, how the conversation ends.
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "host/host_services.h"
#include "platform/ostrin/host_log.h"
#include "platform/ostrin/host_runtime.h"
#include "platform/ostrin/receive_wake.h"
#include "platform/ostrin/region_services.h"
#include "platform/ostrin/tls_conversation.h"
#include "wire/ctg_header.h"
#include "wire/p2p.h"

namespace {

using ostrin::ConversationEnd;
using ostrin::HostConversation;
using ostrin::NoteEnd;
using ostrin::Runtime;
using Clock = std::chrono::steady_clock;

void SetState(ConversationContext &context, int32_t state)
{
    std::atomic_ref<int32_t>(context.state).store(state);
}

int32_t CommsError(ConversationContext &context, int error)
{
    std::atomic_ref<int32_t>(context.commsError).store(error);
    return ResultCommsError;
}

// A peer that reset its connection before it sent a byte was gone before it
// was served: its conversation ends as a closed one, without a word, and is
// counted. Any other failure is the connection's.
int32_t ReceiveFailed(HostConversation &conversation, int error)
{
    if (error != ECONNRESET || conversation.heard) {
        NoteEnd(conversation.end, ConversationEnd::CommsError);
        return CommsError(conversation.context, error);
    }
    NoteEnd(conversation.end, ConversationEnd::PeerClosed);
    conversation.endpoint->goneBeforeServed.fetch_add(1);
    SetState(conversation.context, StateClosing);
    return ResultClosed;
}

// Work left by another thread, or the host's shutdown, ends the receive.
int32_t TakePending(HostConversation &conversation)
{
    const uint32_t pending = conversation.pending.load();
    if ((pending & ostrin::PendingAsyncClose) != 0) {
        conversation.pending.fetch_and(~ostrin::PendingAsyncClose);
        std::atomic_ref<uint8_t>(conversation.context.asyncFlags).fetch_or(QX_ASYNC_CLOSE_REQUESTED);
        NoteEnd(conversation.end, ConversationEnd::AsyncClose);
        return ResultInterrupted;
    }
    if ((pending & ostrin::PendingSignal) != 0) {
        conversation.pending.fetch_and(~ostrin::PendingSignal);
        return ResultWaitEnded;
    }
    if (!Runtime::Instance().ShuttingDown())
        return ResultOk;
    NoteEnd(conversation.end, ConversationEnd::Shutdown);
    return ResultWaitEnded;
}

// Sets the socket's receive time-out (microseconds, 0: none) only when it
// differs from the one the socket holds, so a request makes no call for it.
// False, errno kept, when the socket refuses it.
bool HoldReceiveTimeout(HostConversation &conversation, int64_t microseconds)
{
    if (microseconds == conversation.socketReceiveTimeout)
        return true;
    const timeval value{static_cast<time_t>(microseconds / 1000000), static_cast<suseconds_t>(microseconds % 1000000)};
    if (setsockopt(conversation.socket, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0)
        return false;
    conversation.socketReceiveTimeout = microseconds;
    return true;
}

// Waits for bytes and reads them in the same call, for at most microseconds
// (0: for ever) or until another thread wakes the receive: -1 with EINTR on
// a wake-up, -1 with EAGAIN when the time runs out.
ssize_t WaitAndRead(HostConversation &conversation, uint8_t *into, size_t room, int64_t microseconds)
{
    const bool overTls = conversation.tls != nullptr;
    if (!overTls && !HoldReceiveTimeout(conversation, microseconds))
        return -1;
    if (!ostrin::BeginWait(conversation)) {
        errno = EINTR;
        return -1;
    }
    const ssize_t received = overTls ? ostrin::WaitAndReadTls(conversation, into, room, microseconds)
                                     : ostrin::WaitAndReceive(conversation, into, room);
    const int error = errno;
    ostrin::EndWait(conversation);
    errno = error;
    return received;
}

// Reads what is there without waiting: -1 with EAGAIN when nothing is.
ssize_t ReadNow(HostConversation &conversation, uint8_t *into, size_t room)
{
    if (conversation.tls != nullptr)
        return ostrin::ReadTlsNow(conversation, into, room);
    return recv(conversation.socket, into, room, MSG_DONTWAIT);
}

// Whether a request is under way as a read begins, and since when: on an
// ISC conversation, inside a message's count or body; on a CTG conversation,
// while the buffer holds bytes, which the connector keeps only while a
// packet is incomplete. A CTG buffer holding less than the last receive
// left is the start of the next request, moved to the front once the
// connector took the whole one before it: that request began with the last
// read.
void NoteRequestAtRead(HostConversation &conversation)
{
    const uint32_t held = conversation.context.receivedLength;
    const bool underWay = conversation.p2p ? conversation.inBody || conversation.countHeld > 0 : held > 0;
    if (!underWay) {
        conversation.requestUnderWay = false;
        return;
    }
    if (!conversation.p2p && held < conversation.heldAfterReceive) {
        conversation.requestStarted = conversation.lastBytes;
        conversation.requestBytes = held;
        conversation.requestUnderWay = true;
    } else if (!conversation.requestUnderWay) {
        conversation.requestStarted = Clock::now();
        conversation.requestBytes = conversation.p2p ? 0 : held;
        conversation.requestUnderWay = true;
    }
}

// Bytes came: the first of a request starts its clock.
void NoteBytes(HostConversation &conversation, size_t received)
{
    const Clock::time_point now = Clock::now();
    if (!conversation.requestUnderWay) {
        conversation.requestUnderWay = true;
        conversation.requestStarted = now;
        conversation.requestBytes = conversation.p2p ? 0 : conversation.context.receivedLength;
    }
    conversation.requestBytes += received;
    conversation.lastBytes = now;
}

// The request under way has had request_timeout seconds from its first
// byte: the receive ends as a time-out does, logged and counted.
int32_t RequestTimedOut(HostConversation &conversation, int32_t seconds)
{
    Runtime::Instance().CountRequestTimeout();
    const std::chrono::duration<double> taken = Clock::now() - conversation.requestStarted;
    ostrin::LogConversation(conversation,
                            "request_timeout: %llu bytes of a request arrived in %.1f s, more than the %ld s allowed",
                            static_cast<unsigned long long>(conversation.requestBytes), taken.count(),
                            static_cast<long>(seconds));
    conversation.requestUnderWay = false;
    NoteEnd(conversation.end, ConversationEnd::RequestTimeout);
    SetState(conversation.context, StateTimedOut);
    return ResultTimedOut;
}

int64_t MicrosecondsUntil(Clock::time_point when)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(when - Clock::now()).count();
}

// Reads what the socket holds, up to room bytes, waiting for it when there is
// none. 0 bytes: the receive ends with result. In request and reply the
// socket is empty when the last read left room, so that read waits first;
// one that filled its room tries first, since more is likely there. A read
// inside a request waits no longer than the request's deadline, and none
// begins past it.
size_t ReadSome(HostConversation &conversation, uint8_t *into, size_t room, int32_t &result)
{
    const int32_t timeout = conversation.receiveTimeout;
    const int64_t full = timeout > 0 ? int64_t{timeout} * 1000000 : 0;
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(full);
    NoteRequestAtRead(conversation);
    const int32_t requestSeconds = Runtime::Instance().RequestTimeout();
    const bool requestBound = conversation.requestUnderWay && requestSeconds > 0;
    const Clock::time_point requestDeadline = conversation.requestStarted + std::chrono::seconds(requestSeconds);
    bool waitFirst = conversation.drained;
    // A wake-up that was not for this receive leaves the next wait only the
    // time that is left of the receive time-out.
    bool woken = false;
    for (;;) {
        if ((result = TakePending(conversation)) != ResultOk)
            return 0;
        const int64_t requestLeft = requestBound ? MicrosecondsUntil(requestDeadline) : 0;
        if (requestBound && requestLeft <= 0) {
            result = RequestTimedOut(conversation, requestSeconds);
            return 0;
        }
        // The wait ends at the nearer of the receive time-out and the
        // request's deadline.
        int64_t left = full > 0 && woken ? MicrosecondsUntil(deadline) : full;
        const bool untilRequestDeadline = requestBound && (full <= 0 || requestLeft < left);
        if (untilRequestDeadline)
            left = requestLeft;
        const bool bounded = full > 0 || untilRequestDeadline;
        ssize_t received = 0;
        if (!waitFirst) {
            received = ReadNow(conversation, into, room);
        } else {
            // Past the deadline the receive still looks once: bytes that are
            // there win over the time-out.
            received = bounded && left <= 0 ? ReadNow(conversation, into, room)
                                            : WaitAndRead(conversation, into, room, left);
        }
        if (received > 0) {
            conversation.traffic.bytesIn.Add(static_cast<uint64_t>(received));
            conversation.heard = true;
            conversation.drained = static_cast<size_t>(received) < room;
            NoteBytes(conversation, static_cast<size_t>(received));
            return static_cast<size_t>(received);
        }
        if (received == 0) {
            NoteEnd(conversation.end, ConversationEnd::PeerClosed);
            SetState(conversation.context, StateClosing);
            result = ResultClosed;
            return 0;
        }
        if (errno == EINTR) {
            woken = woken || waitFirst;
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            result = ReceiveFailed(conversation, errno);
            return 0;
        }
        if (waitFirst && untilRequestDeadline) {
            result = RequestTimedOut(conversation, requestSeconds);
            return 0;
        }
        if (waitFirst) {
            NoteEnd(conversation.end, ConversationEnd::IdleTimeout);
            SetState(conversation.context, StateTimedOut);
            result = ResultTimedOut;
            return 0;
        }
        waitFirst = true;
    }
}

// The request would make the host hold more than max_request bytes for the
// conversation: say so with the sizes.
void LogOversize(HostConversation &conversation, const char *detail, uint64_t size)
{
    NoteEnd(conversation.end, ConversationEnd::OverMaxRequest);
    ostrin::LogConversation(conversation, "%s %llu bytes, more than max_request allows (%lu bytes)", detail,
             static_cast<unsigned long long>(size), static_cast<unsigned long>(Runtime::Instance().MaxRequest()));
}

// A peer's first request that is too large to be one and begins as a TLS
// handshake record does (content type 22, version 3.x) comes from a TLS
// client at a listener without TLS: the conversation ends there, with the
// one line that says so, and nothing more for the connector to report.
bool SpeaksTlsToAPlainListener(HostConversation &conversation, const uint8_t *bytes)
{
    if (conversation.tls != nullptr || conversation.traffic.requests.Get() != 0 || bytes[0] != 0x16 ||
        bytes[1] != 0x03 || bytes[2] > 0x04)
        return false;
    NoteEnd(conversation.end, ConversationEnd::CommsError);
    SetState(conversation.context, StateClosing);
    ostrin::LogConversation(conversation, "the peer speaks TLS, and the listener does not: a TLS handshake "
                                          "came where a %s belongs",
                            conversation.p2p ? "P2P message's count" : "CTG header");
    return true;
}

// The same for a PROXY protocol header ("PROXY " or the binary form's
// signature, whose first four bytes are CR LF CR LF) at a listener that
// does not expect one: a load balancer that sends it to a host not told to
// read it.
bool SendsProxyHeaderToAPlainListener(HostConversation &conversation, const uint8_t *bytes)
{
    constexpr uint8_t v1[4] = {'P', 'R', 'O', 'X'};
    constexpr uint8_t v2[4] = {0x0D, 0x0A, 0x0D, 0x0A};
    if (conversation.tls != nullptr || conversation.endpoint->proxyProtocol ||
        conversation.traffic.requests.Get() != 0 || (std::memcmp(bytes, v1, 4) != 0 && std::memcmp(bytes, v2, 4) != 0))
        return false;
    NoteEnd(conversation.end, ConversationEnd::CommsError);
    SetState(conversation.context, StateClosing);
    ostrin::LogConversation(conversation, "the peer sends a PROXY header, and the listener does not expect one: a "
                                          "PROXY protocol header came where a %s belongs",
                            conversation.p2p ? "P2P message's count" : "CTG header");
    return true;
}

// The length a message's count announces.
uint32_t MessageLength(const HostConversation &conversation)
{
    return wire::ReadBigEndian32(conversation.countBytes.data());
}

// A receive of an ISC conversation ended inside a message or its count: a
// close there has lost the connection, any other end stands as it is.
int32_t InsideMessage(HostConversation &conversation, int32_t result)
{
    if (result != ResultClosed)
        return result;
    NoteEnd(conversation.end, ConversationEnd::CommsError);
    if (conversation.countHeld != 0)
        ostrin::LogConversation(conversation, "connection lost: the peer closed it after %lu of the 4 bytes of a message's count",
                 static_cast<unsigned long>(conversation.countHeld));
    else
        ostrin::LogConversation(conversation, "connection lost: the peer closed it after %lu of the %lu bytes of a message",
                 static_cast<unsigned long>(MessageLength(conversation) - conversation.bodyRemaining),
                 static_cast<unsigned long>(MessageLength(conversation)));
    return ResultConnectionLost;
}

// Grows the receive buffer for the byte after the held ones, doubling toward
// end (what the request announced it will hold, at most max_request). 0 when
// it grew; 10 when max_memory refuses it (logged and counted); 7 when memory
// runs out (logged).
int32_t GrowReceiveBuffer(HostConversation &conversation, uint64_t end)
{
    ConversationContext &context = conversation.context;
    const uint32_t wanted = context.receivedLength + 1;
    const auto needed = static_cast<uint32_t>(
        std::min<uint64_t>(std::max<uint64_t>(end, wanted), Runtime::Instance().MaxRequest()));
    switch (Runtime::Instance().GrowHeld(conversation, context.receiveBuffer, conversation.receiveCapacity, wanted,
                                         needed, needed, "a request of")) {
    case ostrin::Growth::Grown:
        return ResultOk;
    case ostrin::Growth::OverMemory:
        NoteEnd(conversation.end, ConversationEnd::OverMaxMemory);
        return ResultBadData;
    case ostrin::Growth::NoMemory:
        break;
    }
    ostrin::LogLine("ostrin: [%lu] no memory for a receive buffer of %lu bytes",
                    static_cast<unsigned long>(context.conversationId), static_cast<unsigned long>(wanted));
    return ResultNoMemory;
}

// The last request has been answered once the next receive starts on an
// empty buffer: what either buffer grew to for it goes back.
void ShrinkAfterReply(HostConversation &conversation)
{
    ConversationContext &context = conversation.context;
    if (conversation.receiveCapacity > ostrin::initialBufferSize && context.receivedLength == 0)
        Runtime::Instance().ShrinkHeld(context.receiveBuffer, conversation.receiveCapacity);
    if (conversation.sendCapacity > ostrin::initialBufferSize && context.sendLength == 0)
        Runtime::Instance().ShrinkHeld(context.sendBuffer, conversation.sendCapacity);
}

// The conversation's next receive begins: the last async close is done with.
void BeginReceive(HostConversation &conversation)
{
    std::atomic_ref<uint8_t>(conversation.context.asyncFlags)
        .fetch_and(static_cast<uint8_t>(~QX_ASYNC_CLOSE_REQUESTED));
}

// The CTG packet at the buffer's start says its total length in its header:
// one beyond max_request is refused as soon as the header is held, once for
// each packet.
int32_t CheckAnnouncedLength(HostConversation &conversation)
{
    const ConversationContext &context = conversation.context;
    if (conversation.lengthAnnounced || context.receivedLength < wire::kCtgHeaderLength)
        return ResultOk;
    conversation.lengthAnnounced = true;
    conversation.announcedLength = wire::ReadBigEndian32(context.receiveBuffer);
    if (conversation.announcedLength <= Runtime::Instance().MaxRequest())
        return ResultOk;
    if (SpeaksTlsToAPlainListener(conversation, context.receiveBuffer) ||
        SendsProxyHeaderToAPlainListener(conversation, context.receiveBuffer))
        return ResultClosed;
    LogOversize(conversation, "a CTG packet announces", conversation.announcedLength);
    return ResultBadData;
}

// Each whole packet the buffer holds beyond those counted is a request held
// whole; a pipelined one is counted as its last byte comes, before the
// connector takes the one ahead of it.
void CountWholePackets(HostConversation &conversation)
{
    const ConversationContext &context = conversation.context;
    while (context.receivedLength - conversation.framed >= wire::kCtgHeaderLength) {
        const uint32_t length = wire::ReadBigEndian32(context.receiveBuffer + conversation.framed);
        if (length < wire::kCtgHeaderLength || length > context.receivedLength - conversation.framed)
            return;
        conversation.framed += length;
        ostrin::NoteRequestHeld(conversation);
    }
}

// The connector has taken whole packets from the buffer's front since the
// last receive: what was counted moves with what is left.
void FollowTakenPackets(HostConversation &conversation)
{
    const uint32_t held = conversation.context.receivedLength;
    const uint32_t taken = held < conversation.heldAfterReceive ? conversation.heldAfterReceive - held
                                                                : conversation.heldAfterReceive;
    conversation.framed = conversation.framed > taken ? std::min(conversation.framed - taken, held) : 0;
}

int32_t ReceiveMore(HostConversation &conversation)
{
    ConversationContext &context = conversation.context;
    if (const int32_t checked = CheckAnnouncedLength(conversation); checked != ResultOk)
        return checked;
    // A buffer that grew under a larger max_request before a reload lowered
    // it is filled only up to the limit that stands now.
    const uint32_t limit = Runtime::Instance().MaxRequest();
    if (context.receivedLength >= limit) {
        LogOversize(conversation, "the request goes on beyond the", context.receivedLength);
        return ResultBadData;
    }
    if (context.receivedLength >= conversation.receiveCapacity) {
        const uint64_t end = conversation.lengthAnnounced ? conversation.announcedLength : limit;
        if (const int32_t grown = GrowReceiveBuffer(conversation, end); grown != ResultOk)
            return grown;
    }
    int32_t result = ResultOk;
    const size_t received = ReadSome(conversation, context.receiveBuffer + context.receivedLength,
                                     std::min(conversation.receiveCapacity, limit) - context.receivedLength, result);
    context.receivedLength += static_cast<uint32_t>(received);
    if (received == 0)
        return result;
    CountWholePackets(conversation);
    return CheckAnnouncedLength(conversation);
}

int32_t ReceiveAvailable(HostConversation &conversation)
{
    ConversationContext &context = conversation.context;
    // The connector has taken a packet since the last receive (or dropped
    // what was held): the buffer starts with the next one.
    if (context.receivedLength != conversation.heldAfterReceive) {
        conversation.lengthAnnounced = false;
        FollowTakenPackets(conversation);
    }
    const int32_t result = ReceiveMore(conversation);
    conversation.heldAfterReceive = context.receivedLength;
    return result;
}

// Throws away the rest of a message that an async close cut short, so the
// next receive starts at a count.
int32_t SkipAbandonedBody(HostConversation &conversation)
{
    uint8_t scratch[4096];
    while (conversation.bodyRemaining > 0) {
        int32_t result = ResultOk;
        const size_t skipped =
            ReadSome(conversation, scratch, std::min<size_t>(sizeof scratch, conversation.bodyRemaining), result);
        if (skipped == 0)
            return InsideMessage(conversation, result);
        conversation.bodyRemaining -= static_cast<uint32_t>(skipped);
    }
    return ResultOk;
}

int32_t ReceiveMessage(HostConversation &conversation)
{
    ConversationContext &context = conversation.context;
    int32_t result = ResultOk;
    if (!conversation.inBody) {
        if ((result = SkipAbandonedBody(conversation)) != ResultOk)
            return result;
        while (conversation.countHeld < wire::kP2PCountLength) {
            const size_t received = ReadSome(conversation, conversation.countBytes.data() + conversation.countHeld,
                                             wire::kP2PCountLength - conversation.countHeld, result);
            if (received == 0)
                return conversation.countHeld != 0 ? InsideMessage(conversation, result) : result;
            conversation.countHeld += static_cast<uint32_t>(received);
        }
        conversation.countHeld = 0;
        const uint32_t length = MessageLength(conversation);
        const uint64_t total = static_cast<uint64_t>(context.receivedLength) + length;
        if (total > Runtime::Instance().MaxRequest()) {
            if (SpeaksTlsToAPlainListener(conversation, conversation.countBytes.data()) ||
                SendsProxyHeaderToAPlainListener(conversation, conversation.countBytes.data()))
                return ResultClosed;
            LogOversize(conversation, "a P2P request of", length);
            return ResultBadData;
        }
        conversation.bodyRemaining = length;
        conversation.inBody = true;
    }
    while (conversation.bodyRemaining > 0) {
        if (context.receivedLength >= conversation.receiveCapacity)
            if (const int32_t grown = GrowReceiveBuffer(
                    conversation, static_cast<uint64_t>(context.receivedLength) + conversation.bodyRemaining);
                grown != ResultOk)
                return grown;
        const size_t room =
            std::min<size_t>(conversation.bodyRemaining, conversation.receiveCapacity - context.receivedLength);
        const size_t received = ReadSome(conversation, context.receiveBuffer + context.receivedLength, room, result);
        if (received == 0) {
            if (result == ResultInterrupted)
                conversation.inBody = false; // the region dropped the message
            return InsideMessage(conversation, result);
        }
        context.receivedLength += static_cast<uint32_t>(received);
        conversation.bodyRemaining -= static_cast<uint32_t>(received);
    }
    conversation.inBody = false;
    ostrin::NoteRequestHeld(conversation);
    return ResultOk;
}

int32_t Receive(ConversationContext *ctx)
{
    if (ctx == nullptr)
        return ResultBadParameter;
    HostConversation &conversation = ostrin::Owner(ctx);
    if (conversation.socket < 0)
        return ResultNotConnected;
    BeginReceive(conversation);
    ostrin::TimeLastReply(conversation);
    ShrinkAfterReply(conversation);
    return conversation.p2p ? ReceiveMessage(conversation) : ReceiveAvailable(conversation);
}

// Leaves work for the conversation's receive and wakes it; an async close
// also ends the send that waits for its peer, if one does.
int32_t Wake(ConversationContext *ctx, uint32_t work)
{
    const std::shared_ptr<HostConversation> conversation = Runtime::Instance().Find(ctx);
    if (conversation == nullptr)
        return ResultNotFound;
    if ((work & ostrin::PendingAsyncClose) != 0) {
        conversation->asyncCloses.fetch_add(1);
        ostrin::WakeSender(*conversation);
    }
    conversation->pending.fetch_or(work);
    ostrin::WakeWaiter(*conversation);
    return ResultOk;
}

} // namespace

extern "C" {

int32_t QxSetReceiveTimeout(ConversationContext *ctx, int32_t seconds)
{
    if (ctx == nullptr)
        return ResultBadParameter;
    ostrin::Owner(ctx).receiveTimeout = seconds;
    return ResultOk;
}

int32_t QxInitialReceive(ConversationContext *ctx)
{
    return Receive(ctx);
}

int32_t QxReceiveAdditionalData(ConversationContext *ctx, uint32_t)
{
    return Receive(ctx);
}

int32_t QxSignalContext(ConversationContext *ctx, uint32_t signal)
{
    if (signal != SignalEndWait)
        return ResultBadParameter;
    return Wake(ctx, ostrin::PendingSignal);
}

int32_t QxRequestAsyncClose(ConversationContext *ctx)
{
    return Wake(ctx, ostrin::PendingAsyncClose);
}

} // extern "C"
