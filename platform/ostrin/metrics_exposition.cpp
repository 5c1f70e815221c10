// The host's figures in the Prometheus text format: the host's own first,
// then each endpoint's families, then the region's.
#include "platform/ostrin/metrics_exposition.h"

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <utility>
#include <vector>

#include "platform/kit/result_text.h"
#include "platform/ostrin/host_runtime.h"
#include "platform/ostrin/region_metrics.h"
#include "platform/ostrin/statistics.h"

namespace ostrin {

namespace {

// A label's value as the format quotes it: backslash, double quote and
// line feed escaped.
std::string Escaped(const std::string &value)
{
    std::string escaped;
    // The size is a lower bound: each escaped character adds one more, so a value that needs
    // escaping may still grow the string.
    escaped.reserve(value.size());
    // One pass over the original characters, so a backslash added here is not escaped a second
    // time: a"b becomes a\"b, and a\b becomes a\\b.
    for (const char c : value) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

// Writes the two lines that head a family, so it is called once per name, ahead of that name's
// samples. The help text goes in as given, without escaping, so it must hold no line feed or
// backslash; a line feed would start a line the scraper cannot parse.
void Family(std::string &text, const char *name, const char *type, const char *help)
{
    text += "# HELP ";
    text += name;
    text += ' ';
    text += help;
    text += "\n# TYPE ";
    text += name;
    text += ' ';
    text += type;
    text += '\n';
}

// One sample: name{labels} value; labels already written as name="value"
// pairs, empty for none.
void Sample(std::string &text, const char *name, const std::string &labels, uint64_t value)
{
    text += name;
    // Without labels the braces are left out too: "name 5", against "name{endpoint="a"} 5" with
    // one.
    if (!labels.empty())
        text += '{' + labels + '}';
    text += ' ' + std::to_string(value) + '\n';
}

// The overload for seconds, with six decimals. An argument of type int fits this one and the
// uint64_t one equally well and does not compile, which is why callers pass an exact type.
void Sample(std::string &text, const char *name, const std::string &labels, double value)
{
    // Room for 31 characters and the terminator: 24 digits before the point, the point and six
    // decimals. snprintf would cut a longer number short rather than write past the end.
    char number[32];
    std::snprintf(number, sizeof number, "%.6f", value);
    text += name;
    if (!labels.empty())
        text += '{' + labels + '}';
    text += ' ';
    text += number;
    text += '\n';
}

// One pair, such as result="ok". Only the value is escaped, so the name must already be a valid
// label name; callers join pairs with a comma themselves.
std::string Label(const char *name, const std::string &value)
{
    return std::string(name) + "=\"" + Escaped(value) + '"';
}

// What the family writers need of one endpoint, gathered once so that its label is not escaped
// again for each sample. Both references are borrowed: the runtime's endpoint and the vector of
// figures must outlive it.
struct Endpoint {
    const HostEndpoint &endpoint;
    const Runtime::EndpointFigures &figures;
    std::string label; // endpoint="NAME"
};

using Endpoints = std::vector<Endpoint>;

void AppendHost(std::string &text, const Runtime &runtime)
{
    // Counting in double keeps the fraction of a second: 1500 ms gives 1.5, written as 1.500000.
    // The steady clock keeps a change of the system's time out of the figure.
    const std::chrono::duration<double> up = std::chrono::steady_clock::now() - runtime.Started();
    Family(text, "ostrin_uptime_seconds", "gauge", "Seconds since the host started.");
    Sample(text, "ostrin_uptime_seconds", {}, up.count());
    Family(text, "ostrin_reloads_total", "counter", "Reloads of the configuration (SIGHUP), by whether they applied.");
    // Both results are written even at zero, so each series exists before its first reload.
    Sample(text, "ostrin_reloads_total", Label("result", "succeeded"), runtime.Reloads(true));
    Sample(text, "ostrin_reloads_total", Label("result", "failed"), runtime.Reloads(false));
    Family(text, "ostrin_draining", "gauge",
           "1 while the host drains after SIGTERM or SIGINT (drain_seconds): not ready, still serving.");
    // The braces make the value a uint64_t, which selects the integer overload and writes 1 or 0
    // without decimals.
    Sample(text, "ostrin_draining", {}, uint64_t{runtime.Draining() ? 1u : 0u});
    Family(text, "ostrin_connector_info", "gauge", "The loaded connector, its version as its version record gives it.");
    // The information is in the label and the value is a constant 1. With no version known the
    // family keeps its HELP and TYPE lines but has no sample.
    if (const std::string version = runtime.ConnectorVersion(); !version.empty())
        Sample(text, "ostrin_connector_info", Label("version", version), uint64_t{1});
    Family(text, "ostrin_request_timeouts_total", "counter", "Requests ended at request_timeout.");
    Sample(text, "ostrin_request_timeouts_total", {}, runtime.RequestTimeouts());
    Family(text, "ostrin_requests_over_max_memory_total", "counter",
           "Requests and replies refused because the buffers would pass max_memory.");
    Sample(text, "ostrin_requests_over_max_memory_total", {}, runtime.RequestsOverMemory());
    Family(text, "ostrin_buffer_memory_bytes", "gauge",
           "Bytes the conversations' buffers hold beyond their initial size.");
    Sample(text, "ostrin_buffer_memory_bytes", {}, runtime.BufferMemory());
}

void AppendEnds(std::string &text, const Endpoints &endpoints)
{
    Family(text, "ostrin_conversations_ended_total", "counter",
           "Conversations ended, and connections not served, by how they ended.");
    for (const Endpoint &each : endpoints) {
        // Joins the endpoint's label and the end's into one set, as in
        // endpoint="a",end="refused_by_allow".
        auto sample = [&](const char *end, uint64_t count) {
            Sample(text, "ostrin_conversations_ended_total", each.label + ',' + Label("end", end), count);
        };
        // The index is cast straight to the enum, so its values must run from 0 without a gap up
        // to conversationEnds, in the order of the ended array.
        for (size_t end = 0; end < conversationEnds; ++end)
            sample(EndName(static_cast<ConversationEnd>(end)), each.figures.ended[end]);
        // These three have no ConversationEnd value: they are counters of the endpoint itself,
        // loaded here, while the ends above come from the figures summed earlier.
        sample("refused_by_allow", each.endpoint.refusedByAllow.load());
        sample("over_max_conversations", each.endpoint.overMaxConversations.load());
        sample("over_max_conversations_per_peer", each.endpoint.overPerPeer.load());
    }
}

// A counter family with one sample per endpoint.
template <typename Read>
void AppendPerEndpoint(std::string &text, const Endpoints &endpoints, const char *name, const char *type,
                       const char *help, Read read)
{
    // The head is written even when there is no endpoint to give a sample. Whatever number type
    // read returns is cast to uint64_t, so a reader must not return a negative or fractional
    // value.
    Family(text, name, type, help);
    for (const Endpoint &each : endpoints)
        Sample(text, name, each.label, static_cast<uint64_t>(read(each)));
}

void AppendRunResults(std::string &text, const Endpoints &endpoints)
{
    Family(text, "ostrin_run_conversation_results_total", "counter",
           "Conversations by the result the connector's request 0 returned.");
    // Results with a zero count are skipped, which keeps the output to the codes seen so far. The
    // count is loaded once, so the value tested is the value written.
    for (const Endpoint &each : endpoints)
        for (size_t code = 0; code < runResultSlots; ++code)
            if (const uint64_t count = each.endpoint.runResults[code].load(); count != 0)
                Sample(text, "ostrin_run_conversation_results_total",
                       each.label + ',' + Label("result", kit::ResultName(static_cast<int32_t>(code))), count);
}

void AppendReplyTimes(std::string &text, const Endpoints &endpoints)
{
    const char *name = "ostrin_reply_duration_seconds";
    Family(text, name, "histogram", "Time from a request held whole to its last reply sent.");
    for (const Endpoint &each : endpoints) {
        const TrafficCounts &traffic = each.figures.traffic;
        // The stored buckets each count their own range, while the format wants every bucket to
        // include the ones below it. Counts of 3, 2 and 0 are written as 3, 5 and 5. The sum
        // starts again for each endpoint.
        uint64_t cumulative = 0;
        for (size_t bucket = 0; bucket < replyBucketBounds.size(); ++bucket) {
            cumulative += traffic.replyTimes[bucket].Get();
            Sample(text, "ostrin_reply_duration_seconds_bucket", each.label + ',' + Label("le", replyBucketNames[bucket]),
                   cumulative);
        }
        // Read once and used twice, because the format requires the +Inf bucket and the _count
        // sample to be equal.
        const uint64_t count = traffic.RepliesTimed();
        Sample(text, "ostrin_reply_duration_seconds_bucket", each.label + ',' + Label("le", "+Inf"), count);
        // Cast before dividing, so that fractions of a second survive: 2500000000 ns is written as
        // 2.500000.
        Sample(text, "ostrin_reply_duration_seconds_sum", each.label,
               static_cast<double>(traffic.replyNanoseconds.Get()) / 1e9);
        Sample(text, "ostrin_reply_duration_seconds_count", each.label, count);
    }
}

// The TLS endpoints' handshakes, by how they ended, and the completed ones
// by version and resumption; nothing when no endpoint has TLS.
void AppendTls(std::string &text, const Endpoints &endpoints)
{
    // A filtered copy; its entries still refer to the same endpoints and figures.
    Endpoints overTls;
    for (const Endpoint &each : endpoints)
        if (each.endpoint.usesTls)
            overTls.push_back(each);
    if (overTls.empty())
        return;
    Family(text, "ostrin_tls_handshakes_total", "counter",
           "TLS handshakes, by result: ok, or why the handshake failed.");
    for (const Endpoint &each : overTls)
        for (size_t failure = 0; failure < tls::failures; ++failure)
            Sample(text, "ostrin_tls_handshakes_total",
                   each.label + ',' + Label("result", tls::FailureName(static_cast<tls::Failure>(failure))),
                   each.endpoint.tlsCounts.handshakes[failure].load(std::memory_order_relaxed));
    Family(text, "ostrin_tls_conversations_total", "counter", "Completed TLS handshakes, by protocol version.");
    // A second loop over the same endpoints, because the format wants all lines of one family
    // together. The relaxed loads are independent of each other, so a handshake counted meanwhile
    // may show in one family and not yet in another.
    for (const Endpoint &each : overTls) {
        const TlsCounts &counts = each.endpoint.tlsCounts;
        Sample(text, "ostrin_tls_conversations_total", each.label + ',' + Label("version", "TLSv1.2"),
               counts.tls12.load(std::memory_order_relaxed));
        Sample(text, "ostrin_tls_conversations_total", each.label + ',' + Label("version", "TLSv1.3"),
               counts.tls13.load(std::memory_order_relaxed));
    }
    AppendPerEndpoint(text, overTls, "ostrin_tls_resumed_total", "counter",
                      "Completed TLS handshakes that resumed an earlier session.",
                      [](const Endpoint &e) { return e.endpoint.tlsCounts.resumed.load(std::memory_order_relaxed); });
}

// The PROXY protocol listeners' headers, by how they went; nothing when no
// endpoint has the protocol.
void AppendProxy(std::string &text, const Endpoints &endpoints)
{
    bool any = false;
    for (const Endpoint &each : endpoints) {
        if (!each.endpoint.proxyProtocol)
            continue;
        // exchange returns the old value, so the head is written at the first endpoint with the
        // protocol and not again.
        if (!std::exchange(any, true))
            Family(text, "ostrin_proxy_headers_total", "counter",
                   "PROXY protocol headers, by result: ok (a client's address taken), local (the connection's own "
                   "kept), or why the connection was refused.");
        for (size_t result = 0; result < proxyResults; ++result)
            Sample(text, "ostrin_proxy_headers_total",
                   each.label + ',' + Label("result", ProxyResultName(static_cast<ProxyResult>(result))),
                   each.endpoint.proxyCounts[result].load(std::memory_order_relaxed));
    }
}

void AppendEndpoints(std::string &text, const Runtime &runtime)
{
    // Summed once for the whole pass. This vector must stay alive and unchanged until the last
    // writer below returns, since each entry refers into it.
    const std::vector<Runtime::EndpointFigures> figures = runtime.SumEndpoints();
    Endpoints endpoints;
    for (size_t index = 0; index < figures.size(); ++index) {
        // Figures and endpoints are paired by index alone, so SumEndpoints must keep the order of
        // Endpoints().
        const HostEndpoint &endpoint = *runtime.Endpoints()[index];
        endpoints.push_back({endpoint, figures[index], Label("endpoint", endpoint.name)});
    }
    // Readers through e.endpoint load the live counter at this moment, while those through
    // e.figures take the sums made above; the two kinds may therefore differ slightly within one
    // scrape.
    AppendPerEndpoint(text, endpoints, "ostrin_conversations_open", "gauge", "Conversations open now.",
                      [](const Endpoint &e) { return e.endpoint.conversations.load(); });
    AppendPerEndpoint(text, endpoints, "ostrin_conversations_accepted_total", "counter", "Conversations admitted.",
                      [](const Endpoint &e) { return e.endpoint.accepted.load(); });
    AppendEnds(text, endpoints);
    AppendPerEndpoint(text, endpoints, "ostrin_connections_gone_before_served_total", "counter",
                      "Connections the peer reset before it sent a byte.",
                      [](const Endpoint &e) { return e.endpoint.goneBeforeServed.load(); });
    AppendPerEndpoint(text, endpoints, "ostrin_requests_received_total", "counter", "Requests held whole.",
                      [](const Endpoint &e) { return e.figures.traffic.requests.Get(); });
    AppendPerEndpoint(text, endpoints, "ostrin_replies_sent_total", "counter", "Replies sent whole.",
                      [](const Endpoint &e) { return e.figures.traffic.replies.Get(); });
    AppendPerEndpoint(text, endpoints, "ostrin_direct_sends_total", "counter",
                      "Messages the region sent directly (pushed), sent whole.",
                      [](const Endpoint &e) { return e.figures.traffic.directSends.Get(); });
    AppendPerEndpoint(text, endpoints, "ostrin_received_bytes_total", "counter", "Bytes received from peers.",
                      [](const Endpoint &e) { return e.figures.traffic.bytesIn.Get(); });
    AppendPerEndpoint(text, endpoints, "ostrin_sent_bytes_total", "counter", "Bytes sent to peers.",
                      [](const Endpoint &e) { return e.figures.traffic.bytesOut.Get(); });
    AppendPerEndpoint(text, endpoints, "ostrin_sends_timed_out_total", "counter",
                      "Sends ended because the peer took nothing for send_timeout.",
                      [](const Endpoint &e) { return e.figures.traffic.sendsTimedOut.Get(); });
    AppendRunResults(text, endpoints);
    AppendReplyTimes(text, endpoints);
    AppendTls(text, endpoints);
    AppendProxy(text, endpoints);
}

} // namespace

// Runs on the listener's answering threads, where several scrapes may overlap, so each call builds
// its own string. The families are appended one after another while the host goes on counting: the
// text is not a single frozen snapshot.
std::string MetricsExposition()
{
    const Runtime &runtime = Runtime::Instance();
    std::string text;
    AppendHost(text, runtime);
    AppendEndpoints(text, runtime);
    AppendRegionMetrics(text);
    return text;
}

} // namespace ostrin
