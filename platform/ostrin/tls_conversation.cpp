// The TLS side of a conversation.
#include "platform/ostrin/tls_conversation.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/ostrin/host_log.h"

namespace ostrin {

namespace {

using Clock = std::chrono::steady_clock;

// What each completed or failed handshake adds to the endpoint's figures.
void CountHandshake(HostEndpoint &endpoint, tls::Failure failure, const tls::Session *session)
{
    TlsCounts &counts = endpoint.tlsCounts;
    // The failure value is itself the index, so a completed handshake is counted under None, in
    // the same array as the failures.
    counts.handshakes[static_cast<size_t>(failure)].fetch_add(1, std::memory_order_relaxed);
    // Protocol version and resumption are read only from a completed handshake; a null session
    // means none could be made.
    if (failure != tls::Failure::None || session == nullptr)
        return;
    // Two buckets only: whatever is not exactly "TLSv1.3" counts as tls12.
    const std::string_view version = session->Version();
    (version == "TLSv1.3" ? counts.tls13 : counts.tls12).fetch_add(1, std::memory_order_relaxed);
    if (session->Resumed())
        counts.resumed.fetch_add(1, std::memory_order_relaxed);
}

// The session's handshake within the endpoint's time-out, counted from
// since; the host's shutdown cancels it.
tls::Failure Handshake(HostEndpoint &endpoint, tls::Session &session, Clock::time_point since, std::string &reason)
{
    // The limit runs from since, not from this call: with a time-out of 30 s and a since 4 s in
    // the past, 26 s are left.
    const auto deadline = since + std::chrono::seconds(endpoint.handshakeTimeout.load(std::memory_order_relaxed));
    const tls::Failure failure = session.Handshake(deadline, Runtime::Instance().ShutdownEvent(), reason);
    if (failure == tls::Failure::TimedOut)
        reason = "no handshake within handshake_timeout (" + std::to_string(endpoint.handshakeTimeout.load()) + " s)";
    CountHandshake(endpoint, failure, &session);
    return failure;
}

} // namespace

bool AcceptTls(HostConversation &conversation)
{
    HostEndpoint &endpoint = *conversation.endpoint;
    std::string reason;
    std::unique_ptr<tls::Session> session =
        tls::Session::Make(Runtime::Instance().TlsContext(endpoint), conversation.socket, reason);
    // System stands for a session that could not be made, so that case shares the failure path
    // below, with the reason Make gave.
    tls::Failure failure = tls::Failure::System;
    if (session != nullptr)
        failure = Handshake(endpoint, *session, conversation.started, reason);
    else
        CountHandshake(endpoint, failure, nullptr);
    if (failure == tls::Failure::None) {
        AttachTls(conversation, std::move(session));
        return true;
    }
    // A handshake cut short by the shutdown is already counted, but it is noted as Shutdown and
    // gets no log line.
    if (failure == tls::Failure::Cancelled) {
        NoteEnd(conversation.end, ConversationEnd::Shutdown);
        return false;
    }
    NoteEnd(conversation.end, ConversationEnd::TlsHandshake);
    LogConversation(conversation, "TLS handshake failed: %s", reason.c_str());
    return false;
}

std::unique_ptr<tls::Session> ConnectTls(HostEndpoint &endpoint, int socket, std::string &failure)
{
    std::unique_ptr<tls::Session> session =
        tls::Session::Make(Runtime::Instance().TlsContext(endpoint), socket, failure);
    if (session == nullptr) {
        CountHandshake(endpoint, tls::Failure::System, nullptr);
        return nullptr;
    }
    std::string reason;
    // The time-out starts here, so time spent connecting the socket does not use it up.
    if (Handshake(endpoint, *session, Clock::now(), reason) != tls::Failure::None) {
        failure = "TLS handshake failed: " + reason;
        return nullptr;
    }
    return session;
}

void AttachTls(HostConversation &conversation, std::unique_ptr<tls::Session> session)
{
    // Ownership leaves the unique_ptr here; from now on the session is reached through
    // conversation.tls.
    conversation.tls = session.release();
    const std::string &subject = conversation.tls->PeerSubject();
    if (subject.empty())
        return;
    // What the announcement shows already (the endpoint's detail, and the
    // balancer a PROXY header named), then the subject.
    const char *shown = conversation.context.listenerDetail;
    const std::string detail = shown != nullptr ? shown : "";
    // A detail "A" with subject "CN=b" gives "A, TLS subject CN=b"; without a detail the separator
    // is dropped too.
    conversation.announcedDetail = detail + (detail.empty() ? "" : ", ") + "TLS subject " + subject;
    // The context only borrows these characters: changing announcedDetail later without setting
    // this pointer again would leave it dangling.
    conversation.context.listenerDetail = conversation.announcedDetail.c_str();
}

ssize_t ReadTlsNow(HostConversation &conversation, uint8_t *into, size_t room)
{
    return conversation.tls->Read(into, room);
}

ssize_t WaitAndReadTls(HostConversation &conversation, uint8_t *into, size_t room, int64_t microseconds)
{
    tls::Session &session = *conversation.tls;
    const bool bounded = microseconds > 0;
    // Fixed once, so that repeated polls share one time limit instead of each starting it anew. It
    // goes unused when the wait is unbounded.
    const Clock::time_point deadline = Clock::now() + std::chrono::microseconds(microseconds);
    // What the session already holds is read without a wait; otherwise
    // the socket is waited on first, since a read has just found it empty.
    bool readFirst = session.Buffered();
    for (;;) {
        if (readFirst) {
            const ssize_t received = session.Read(into, room);
            // Data, the peer's end (0) and real errors go straight back; only EAGAIN, when the
            // session has no data to give yet, leads to another poll.
            if (received >= 0 || errno != EAGAIN)
                return received;
        }
        readFirst = true;
        int wait = -1;
        if (bounded) {
            // Rounded up, because poll counts whole milliseconds: 300 microseconds left become 1
            // ms, where rounding down would give 0 and end the wait early.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                errno = EAGAIN;
                return -1;
            }
            wait = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
        }
        // A waker's signal ends the poll with EINTR, as it ends a recv().
        pollfd watched{session.Socket(), session.Wanted(true), 0};
        // The returned events are not examined: after a hang-up or socket error too, the next read
        // reports what happened.
        const int ready = poll(&watched, 1, wait);
        if (ready < 0)
            return -1;
        // A poll that runs out of time sets no errno, so EAGAIN is set here, as a recv() with a
        // time-out would.
        if (ready == 0) {
            errno = EAGAIN;
            return -1;
        }
    }
}

void DescribeTlsFault(const HostConversation &conversation, char *text, size_t size)
{
    // The conversation must have a session; QxXnlErrorText checks that before it calls. Text
    // longer than size is cut by snprintf and still terminated.
    char reason[160];
    conversation.tls->CopyReason(reason, sizeof reason);
    std::snprintf(text, size, "TLS: %s", reason);
}

} // namespace ostrin
