// The host's running figures: a conversation's counts, the time it took to
// answer each request, and the summary the log gets on SIGUSR1 and at the
// shutdown.
#include "platform/ostrin/statistics.h"

#include <algorithm>
#include <string>

#include "platform/kit/result_text.h"
#include "platform/ostrin/host_log.h"
#include "platform/ostrin/host_runtime.h"

namespace ostrin {

namespace {

// A time point as a plain integer, so that lastReply can hold it in an atomic and two moments can
// be subtracted.
int64_t SteadyNanoseconds(std::chrono::steady_clock::time_point when)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
}

// Indexed by the value of ConversationEnd, so the order must match the enum's. A new end needs its
// name at the same place here and conversationEnds raised with it; a place left without a name
// would hold a null pointer, which EndsText would turn into a string.
constexpr const char *endNames[conversationEnds] = {
    "other", "closed", "idle_timeout", "request_timeout", "over_max_request", "over_max_memory",
    "comms_error", "send_timeout", "async_close", "shutdown", "tls_handshake", "proxy_header",
};

} // namespace

// Folds by adding and leaves this object's own counts as they were, so folding the same
// conversation twice would count it twice. A new field in TrafficCounts must be added here too, or
// it is missing from the totals.
void TrafficCounts::AddTo(TrafficCounts &totals) const
{
    totals.requests.Add(requests.Get());
    totals.replies.Add(replies.Get());
    totals.directSends.Add(directSends.Get());
    totals.bytesIn.Add(bytesIn.Get());
    totals.bytesOut.Add(bytesOut.Get());
    totals.sendsTimedOut.Add(sendsTimedOut.Get());
    for (size_t bucket = 0; bucket < replyTimes.size(); ++bucket)
        totals.replyTimes[bucket].Add(replyTimes[bucket].Get());
    totals.replyNanoseconds.Add(replyNanoseconds.Get());
}

void TrafficCounts::CountReplyTime(std::chrono::nanoseconds taken)
{
    // A negative time counts as 0; cast to unsigned as it stands, it would land in the last bucket
    // and spoil the sum.
    const auto nanoseconds = static_cast<uint64_t>(std::max<int64_t>(taken.count(), 0));
    // The first bound not below the time, so each bound belongs to its own bucket: 100,000 ns goes
    // to bucket 1 and 100,001 ns to bucket 2. Beyond 10 s the search ends at 17, the extra place
    // that replyTimes has after the bounds.
    const size_t bucket = static_cast<size_t>(
        std::lower_bound(replyBucketBounds.begin(), replyBucketBounds.end(), nanoseconds) - replyBucketBounds.begin());
    replyTimes[bucket].Add(1);
    replyNanoseconds.Add(nanoseconds);
}

// Each timed reply adds to exactly one bucket, so their sum is the number of times taken. It can
// be lower than replies, as several replies to one request give a single time.
uint64_t TrafficCounts::RepliesTimed() const
{
    uint64_t timed = 0;
    for (const Tally &bucket : replyTimes)
        timed += bucket.Get();
    return timed;
}

const char *EndName(ConversationEnd end)
{
    const auto index = static_cast<size_t>(end);
    // A value outside the table is named as Other is, instead of reading past its end.
    return index < conversationEnds ? endNames[index] : "other";
}

// The first request not yet answered starts the clock; one behind it, sent
// before the answer, is answered with it.
void NoteRequestHeld(HostConversation &conversation)
{
    conversation.traffic.requests.Add(1);
    if (conversation.awaitingReply)
        return;
    conversation.awaitingReply = true;
    // The clock starts at lastBytes, not at the moment of this call, so time spent between the two
    // counts towards the answer.
    conversation.requestHeld = conversation.lastBytes;
    // Forgets the reply to an earlier request; otherwise TimeLastReply could pair that old moment
    // with this request.
    conversation.lastReply.store(0, std::memory_order_relaxed);
}

// Only the atomic moment is stored, since QxSendResponse calls this after the send lock is
// released. A further reply overwrites it, so the time runs to the last one; the counting is left
// to TimeLastReply.
void NoteReplySent(HostConversation &conversation)
{
    conversation.lastReply.store(SteadyNanoseconds(std::chrono::steady_clock::now()), std::memory_order_relaxed);
}

// Turns the stored moments into one reply time. A request held at 5.000 s with replies at 5.002 s
// and 5.003 s counts once, as 3 ms, in bucket 6 (above 2.5 ms, up to 5 ms).
void TimeLastReply(HostConversation &conversation)
{
    const int64_t replied = conversation.lastReply.load(std::memory_order_relaxed);
    // 0 stands for no reply yet. awaitingReply then stays set, so a later call can still time the
    // request.
    if (!conversation.awaitingReply || replied == 0)
        return;
    // Cleared so that a second call doesn't count the same reply again, and so that the next
    // request starts a new clock.
    conversation.awaitingReply = false;
    conversation.traffic.CountReplyTime(std::chrono::nanoseconds(replied - SteadyNanoseconds(conversation.requestHeld)));
}

namespace {

// uint64_t is unsigned long on some platforms, while %llu in a variadic call needs exactly
// unsigned long long.
unsigned long long Count(uint64_t value)
{
    return static_cast<unsigned long long>(value);
}

// "closed 3, idle_timeout 1" of the ends that happened; "none" without.
std::string EndsText(const HostEndpoint &endpoint, const Runtime::EndpointFigures &figures)
{
    std::string text;
    auto add = [&text](const char *name, uint64_t count) {
        if (count == 0)
            return;
        text += (text.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(count);
    };
    for (size_t end = 0; end < conversationEnds; ++end)
        add(endNames[end], figures.ended[end]);
    // These three come from the endpoint's own counters and not from figures.ended, so they have
    // no place in ConversationEnd or endNames.
    add("refused_by_allow", endpoint.refusedByAllow.load());
    add("over_max_conversations", endpoint.overMaxConversations.load());
    add("over_max_conversations_per_peer", endpoint.overPerPeer.load());
    return text.empty() ? "none" : text;
}

// "OK 3, CLOSED 1" of request 0's results; "none" before any.
std::string RunResultsText(const HostEndpoint &endpoint)
{
    std::string text;
    for (size_t code = 0; code < runResultSlots; ++code)
        if (const uint64_t count = endpoint.runResults[code].load(); count != 0)
            text += (text.empty() ? "" : ", ") + std::string(kit::ResultName(static_cast<int32_t>(code))) + " " +
                    std::to_string(count);
    return text.empty() ? "none" : text;
}

// "handshakes 12 ok, 1 certificate, 2 timeout; 10 TLSv1.3, 2 TLSv1.2, 3
// resumed": the failures only where there were some.
std::string TlsText(const HostEndpoint &endpoint)
{
    const TlsCounts &counts = endpoint.tlsCounts;
    std::string text = "handshakes";
    for (size_t failure = 0; failure < tls::failures; ++failure) {
        const uint64_t count = counts.handshakes[failure].load(std::memory_order_relaxed);
        // Place 0 is the handshakes that succeeded; it is written even at zero, so the text always
        // has a first entry for the others to follow with a comma.
        if (count != 0 || failure == 0)
            text += (failure == 0 ? " " : ", ") + std::to_string(count) + ' ' +
                    tls::FailureName(static_cast<tls::Failure>(failure));
    }
    return text + "; " + std::to_string(counts.tls13.load()) + " TLSv1.3, " + std::to_string(counts.tls12.load()) +
           " TLSv1.2, " + std::to_string(counts.resumed.load()) + " resumed";
}

// "headers 12 ok, 1 local, 2 malformed, 1 refused_sender": ok always, the
// others only where there were some.
std::string ProxyText(const HostEndpoint &endpoint)
{
    std::string text = "headers";
    for (size_t result = 0; result < proxyResults; ++result) {
        const uint64_t count = endpoint.proxyCounts[result].load(std::memory_order_relaxed);
        if (count != 0 || result == 0)
            text += (result == 0 ? " " : ", ") + std::to_string(count) + ' ' +
                    ProxyResultName(static_cast<ProxyResult>(result));
    }
    return text;
}

} // namespace

void LogStatisticsSummary()
{
    Runtime &runtime = Runtime::Instance();
    const std::chrono::duration<double> up = std::chrono::steady_clock::now() - runtime.Started();
    LogLine("ostrin: statistics: up %.0f s, %llu reloads applied, %llu failed, %llu request timeouts, %llu requests "
            "over max_memory, %llu bytes of buffer memory held",
            up.count(), Count(runtime.Reloads(true)), Count(runtime.Reloads(false)), Count(runtime.RequestTimeouts()),
            Count(runtime.RequestsOverMemory()), Count(runtime.BufferMemory()));
    // The traffic and the ends are summed in this one call, while the counters read from the
    // endpoint below are loaded one by one as the host runs, so the figures of a line may differ
    // slightly from one another.
    const std::vector<Runtime::EndpointFigures> figures = runtime.SumEndpoints();
    for (size_t index = 0; index < figures.size(); ++index) {
        // Pairs the two lists by position: SumEndpoints must give its figures in the order of
        // Endpoints().
        const HostEndpoint &endpoint = *runtime.Endpoints()[index];
        const TrafficCounts &traffic = figures[index].traffic;
        // The strings built by EndsText and RunResultsText are temporaries that live until this
        // call returns, so their c_str() pointers hold only within it.
        LogLine("ostrin: statistics of endpoint %s: %lu open, %llu accepted, %llu requests, %llu replies, %llu direct "
                "sends, %llu bytes in, %llu bytes out, %llu sends timed out; ended: %s; request 0: %s",
                endpoint.name.c_str(), static_cast<unsigned long>(endpoint.conversations.load()),
                Count(endpoint.accepted.load()), Count(traffic.requests.Get()), Count(traffic.replies.Get()),
                Count(traffic.directSends.Get()), Count(traffic.bytesIn.Get()), Count(traffic.bytesOut.Get()),
                Count(traffic.sendsTimedOut.Get()), EndsText(endpoint, figures[index]).c_str(),
                RunResultsText(endpoint).c_str());
        if (endpoint.usesTls)
            LogLine("ostrin: TLS statistics of endpoint %s: %s", endpoint.name.c_str(), TlsText(endpoint).c_str());
        if (endpoint.proxyProtocol)
            LogLine("ostrin: PROXY statistics of endpoint %s: %s", endpoint.name.c_str(), ProxyText(endpoint).c_str());
    }
}

} // namespace ostrin
