// Sending: the send buffer that the connector fills, and direct sends.
//
// A send puts every byte on the wire or fails: 8 with commsError set on a
// socket error; 17, the send ended early, when it waits for a peer that takes
// nothing: with commsError 1 once the peer has taken nothing for send_timeout
// seconds, with asyncFlags bit 0 when the region asks for an async close of
// the conversation while the send runs, and with neither when the host shuts
// down. On an ISC conversation each send is one P2P message, its 4-byte
// big-endian count first. One send at a time goes on the wire, so a count and
// its bytes are never split by another thread's send; a send queued behind
// one that the peer holds up meets the same ends once it has the wire. A send
// that ends early after part of its message went out ends the connection's
// output with it, so the peer never reads another message as the rest.
//
// The send buffer grows as the connector appends, within max_memory (a reply
// that would pass it is refused with 7 and a log line); the conversation's
// next receive shrinks it back once the reply has gone.
//
// Under the send lock a send counts for the host's statistics: the bytes
// that went, the reply or direct send once whole, a send timed out, and the
// end it met.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "host/host_services.h"
#include "platform/ostrin/host_runtime.h"
#include "platform/ostrin/receive_wake.h"
#include "wire/big_endian.h"
#include "wire/p2p.h"

namespace {

using ostrin::ConversationEnd;
using ostrin::HostConversation;
using ostrin::NoteEnd;

constexpr int32_t commsErrorSendTimedOut = 1;

// Under the send lock, as every count of a send is.
int32_t SendFailed(HostConversation &conversation, int error)
{
    std::atomic_ref<int32_t>(conversation.context.commsError).store(error);
    if (error != commsErrorSendTimedOut) {
        NoteEnd(conversation.end, ConversationEnd::CommsError);
        return ResultCommsError;
    }
    conversation.traffic.sendsTimedOut.Add(1);
    NoteEnd(conversation.end, ConversationEnd::SendTimedOut);
    return ResultInterrupted;
}

// Why a send that waits for its peer ends early, other than its time-out: an
// async close asked for since the send began, or the host's shutdown; 0
// while neither stands.
int32_t CutShort(HostConversation &conversation, uint32_t asyncClosesBefore)
{
    if (conversation.asyncCloses.load() != asyncClosesBefore) {
        std::atomic_ref<uint8_t>(conversation.context.asyncFlags).fetch_or(QX_ASYNC_CLOSE_REQUESTED);
        NoteEnd(conversation.end, ConversationEnd::AsyncClose);
        return ResultInterrupted;
    }
    if (!ostrin::Runtime::Instance().ShuttingDown())
        return ResultOk;
    NoteEnd(conversation.end, ConversationEnd::Shutdown);
    return ResultInterrupted;
}

// A send's waits for the peer to take bytes; the first one takes the wake
// descriptor, which the send holds until it ends.
class PeerWait {
public:
    PeerWait(HostConversation &conversation, uint32_t asyncClosesBefore)
        : conversation_(conversation), asyncClosesBefore_(asyncClosesBefore)
    {
    }
    PeerWait(const PeerWait &) = delete;
    PeerWait &operator=(const PeerWait &) = delete;
    ~PeerWait()
    {
        if (begun_)
            ostrin::EndSendWait(conversation_);
    }

    // 0 when the socket may take bytes again (or has failed: the next send
    // says how), else the send's result. milliseconds -1: no time-out.
    // events: what the socket must be ready for (a TLS write may need the
    // peer's bytes first).
    int32_t Wait(int milliseconds, short events)
    {
        if (!begun_) {
            wake_ = ostrin::BeginSendWait(conversation_);
            begun_ = true;
        }
        if (const int32_t cut = CutShort(conversation_, asyncClosesBefore_); cut != ResultOk)
            return cut;
        pollfd watched[2] = {{conversation_.socket, events, 0}, {wake_, POLLIN, 0}};
        const int ready = poll(watched, wake_ >= 0 ? 2 : 1, milliseconds);
        if (ready == 0)
            return SendFailed(conversation_, commsErrorSendTimedOut);
        if (ready < 0 && errno != EINTR)
            return SendFailed(conversation_, errno);
        // Woken: the next wait finds why.
        if (ready > 0 && (watched[1].revents & POLLIN) != 0)
            ostrin::ClearSendWake(wake_);
        return ResultOk;
    }

private:
    HostConversation &conversation_;
    const uint32_t asyncClosesBefore_;
    bool begun_ = false;
    int wake_ = -1;
};

// A send ended early with part of its message on the wire: whatever went
// out next would be read as the rest of it, so the connection takes no more
// output, and the peer sees it end inside the message. The connector reports
// the send's end; a later send fails with a broken pipe.
int32_t CutMidMessage(HostConversation &conversation, int32_t result)
{
    shutdown(conversation.socket, SHUT_WR);
    return result;
}

// Over TLS, a P2P message's count travels in one record with the message's
// first bytes, copied together here; the rest goes from where it lies.
constexpr size_t coalesced = 4096;

// One step of a send: what the socket (or the TLS session) took of the
// pieces, or -1 with errno.
ssize_t WritePieces(HostConversation &conversation, iovec *next, int left)
{
    if (conversation.tls == nullptr) {
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = static_cast<size_t>(left);
        return sendmsg(conversation.socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    if (left == 1 || next->iov_len >= coalesced)
        return conversation.tls->Write(next->iov_base, next->iov_len);
    uint8_t together[coalesced];
    size_t held = 0;
    for (int piece = 0; piece < left && held < coalesced; ++piece) {
        const size_t step = std::min(next[piece].iov_len, coalesced - held);
        std::memcpy(together + held, next[piece].iov_base, step);
        held += step;
    }
    return conversation.tls->Write(together, held);
}

// Sends one message; sent counts it once every byte is on the wire.
int32_t SendMessage(HostConversation &conversation, const uint8_t *data, uint32_t length, ostrin::Tally &sent)
{
    if (conversation.socket < 0)
        return ResultNotConnected;
    // Taken before the send lock: an async close asked for while this send
    // waits for another's to end ends this one too.
    const uint32_t asyncClosesBefore = conversation.asyncCloses.load();
    uint8_t count[wire::kP2PCountLength];
    wire::WriteBigEndian32(count, length);
    iovec pieces[2] = {{const_cast<uint8_t *>(count), sizeof count}, {const_cast<uint8_t *>(data), length}};
    iovec *next = conversation.p2p ? pieces : pieces + 1;
    int left = conversation.p2p ? 2 : 1;
    const int32_t timeout = ostrin::Runtime::Instance().SendTimeout();
    const int wait = timeout > 0 && timeout < INT_MAX / 1000 ? timeout * 1000 : -1;

    bool partSent = false; // some of this message is on the wire

    std::lock_guard guard(conversation.sendLock);
    PeerWait peer(conversation, asyncClosesBefore);
    while (left > 0) {
        if (next->iov_len == 0) {
            ++next;
            --left;
            continue;
        }
        const ssize_t written = WritePieces(conversation, next, left);
        if (written >= 0) {
            conversation.traffic.bytesOut.Add(static_cast<uint64_t>(written));
            partSent = partSent || written > 0;
            for (size_t done = static_cast<size_t>(written); done > 0;) {
                const size_t step = std::min(done, next->iov_len);
                next->iov_base = static_cast<uint8_t *>(next->iov_base) + step;
                next->iov_len -= step;
                done -= step;
                if (next->iov_len == 0 && done > 0) {
                    ++next;
                    --left;
                }
            }
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return SendFailed(conversation, errno);
        // Waiting for the peer to take bytes: the time-out runs afresh after
        // each step forward, so a slow peer that keeps reading is served.
        const short events = conversation.tls != nullptr ? conversation.tls->Wanted(false) : POLLOUT;
        if (const int32_t waited = peer.Wait(wait, events); waited != ResultOk)
            return partSent ? CutMidMessage(conversation, waited) : waited;
    }
    sent.Add(1);
    return ResultOk;
}

// Room for size bytes in the send buffer, kept as it stands: 0, or 7 when
// max_memory refuses it (logged and counted) or memory runs out.
int32_t ReserveSend(HostConversation &conversation, uint64_t size)
{
    if (size <= conversation.sendCapacity)
        return ResultOk;
    if (size > UINT32_MAX)
        return ResultNoMemory;
    const auto needed = static_cast<uint32_t>(size);
    return ostrin::Runtime::Instance().GrowHeld(conversation, conversation.context.sendBuffer,
                                                conversation.sendCapacity, needed, needed,
                                                UINT32_MAX, "a reply of") == ostrin::Growth::Grown
               ? ResultOk
               : ResultNoMemory;
}

} // namespace

extern "C" {

int32_t QxEnlargeSendBuf(ConversationContext *ctx, uint32_t size)
{
    if (ctx == nullptr)
        return ResultBadParameter;
    return ReserveSend(ostrin::Owner(ctx), size);
}

int32_t QxAppendToSendBuffer(ConversationContext *ctx, const void *data, uint32_t length)
{
    if (ctx == nullptr || (data == nullptr && length != 0))
        return ResultBadParameter;
    HostConversation &conversation = ostrin::Owner(ctx);
    const uint64_t size = static_cast<uint64_t>(ctx->sendLength) + length;
    if (size > UINT32_MAX)
        return ResultTooLarge;
    if (const int32_t reserved = ReserveSend(conversation, size); reserved != ResultOk)
        return reserved;
    if (length != 0)
        std::memcpy(ctx->sendBuffer + ctx->sendLength, data, length);
    ctx->sendLength = static_cast<uint32_t>(size);
    return ResultOk;
}

int32_t QxSendResponse(ConversationContext *ctx)
{
    if (ctx == nullptr)
        return ResultBadParameter;
    HostConversation &conversation = ostrin::Owner(ctx);
    const int32_t result = SendMessage(conversation, ctx->sendBuffer, ctx->sendLength, conversation.traffic.replies);
    if (result == ResultOk)
        ostrin::NoteReplySent(conversation);
    return result;
}

// The region's threads send this way: the conversation is looked up, and held
// for the send, so one that has ended is refused instead of touched.
int32_t QxSendData(ConversationContext *ctx, const void *data, uint32_t length)
{
    if (ctx == nullptr || (data == nullptr && length != 0))
        return ResultBadParameter;
    const std::shared_ptr<HostConversation> conversation = ostrin::Runtime::Instance().Find(ctx);
    if (conversation == nullptr)
        return ResultNotConnected;
    return SendMessage(*conversation, static_cast<const uint8_t *>(data), length, conversation->traffic.directSends);
}

} // extern "C"
