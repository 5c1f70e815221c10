// The host's statistics as a scraper reads them: conversations with known
// ends and known traffic, each number read back exactly from the exposition
// text, and the text checked by Prometheus's own promtool.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/ostrin/metrics_exposition.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/support/packets.h"

namespace runtime_test {
namespace {

// The exposition's samples by "name{labels}" as written; HELP and TYPE
// lines are checked by promtool, not here.
std::map<std::string, double> Samples(const std::string &exposition)
{
    std::map<std::string, double> samples;
    std::istringstream lines(exposition);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

// The value of a sample, or -1 when the exposition has none of that name.
double Value(const std::map<std::string, double> &samples, const std::string &key)
{
    const auto found = samples.find(key);
    return found == samples.end() ? -1 : found->second;
}

using StatisticsTest = RuntimeTest;

// One of each end an admitted conversation meets on its own (closed by the
// peer, timed out idle, over max_request) and the traffic of each, read
// while one is still live (summed from the live) and once all have ended
// (from the endpoint's totals): the same numbers either way.
TEST_F(StatisticsTest, TheExpositionCountsEachConversationsTrafficAndEndExactly)
{
    Configure([](ostrin::HostConfig &c) { c.maxRequest = 1024; });

    // ISC1, closed by the peer: one request of 5 bytes answered with 5.
    Connection closed = Connect(2);
    SendAll(closed.peer, Join({BigEndianCount(5), Text("hello")}));
    ASSERT_EQ(QxInitialReceive(closed.context), ResultOk);
    ASSERT_EQ(QxAppendToSendBuffer(closed.context, "reply", 5), ResultOk);
    ASSERT_EQ(QxSendResponse(closed.context), ResultOk);
    ReceiveExactly(closed.peer, 9);
    shutdown(closed.peer, SHUT_WR);
    closed.context->receivedLength = 0;
    ASSERT_EQ(QxInitialReceive(closed.context), ResultClosed);

    // ISC1, timed out idle.
    Connection idle = Connect(2);
    QxSetReceiveTimeout(idle.context, 1);
    ASSERT_EQ(QxInitialReceive(idle.context), ResultTimedOut);

    // ISC1, a count beyond max_request.
    Connection oversize = Connect(2);
    SendAll(oversize.peer, BigEndianCount(2048));
    ASSERT_EQ(QxInitialReceive(oversize.context), ResultBadData);

    // CTG1, two packets in one send, and a direct send; still live.
    Connection pipelined = Connect(1);
    const Bytes packet = packets::FilledCtgPacket(40, 0x11);
    SendAll(pipelined.peer, Join({packet, packet}));
    while (pipelined.context->receivedLength < 80)
        ASSERT_EQ(QxInitialReceive(pipelined.context), ResultOk);
    ASSERT_EQ(QxSendData(pipelined.context, "pushed", 6), ResultOk);

    for (Connection *ended : {&closed, &idle, &oversize})
        Release(*ended);

    const std::string isc = "{endpoint=\"ISC1\"}";
    const std::string ctg = "{endpoint=\"CTG1\"}";
    auto ended = [](const char *endpoint, const char *end) {
        return std::string("ostrin_conversations_ended_total{endpoint=\"") + endpoint + "\",end=\"" + end + "\"}";
    };
    const std::vector<std::pair<std::string, double>> expected = {
        {"ostrin_conversations_accepted_total" + isc, 3},
        {"ostrin_conversations_accepted_total" + ctg, 1},
        {ended("ISC1", "closed"), 1},
        {ended("ISC1", "idle_timeout"), 1},
        {ended("ISC1", "over_max_request"), 1},
        {ended("ISC1", "comms_error"), 0},
        {"ostrin_requests_received_total" + isc, 1},
        {"ostrin_requests_received_total" + ctg, 2},
        {"ostrin_replies_sent_total" + isc, 1},
        {"ostrin_direct_sends_total" + ctg, 1},
        {"ostrin_received_bytes_total" + isc, 4 + 5 + 4},
        {"ostrin_received_bytes_total" + ctg, 80},
        {"ostrin_sent_bytes_total" + isc, 4 + 5},
        {"ostrin_sent_bytes_total" + ctg, 6},
        {"ostrin_reply_duration_seconds_count" + isc, 1},
        {"ostrin_reply_duration_seconds_bucket{endpoint=\"ISC1\",le=\"+Inf\"}", 1},
        {"ostrin_reply_duration_seconds_count" + ctg, 0},
    };
    auto check = [&](const char *when, double open, double ctgClosed) {
        const std::map<std::string, double> samples = Samples(ostrin::MetricsExposition());
        for (const auto &[key, value] : expected)
            EXPECT_EQ(Value(samples, key), value) << key << " " << when;
        EXPECT_EQ(Value(samples, "ostrin_conversations_open" + ctg), open) << when;
        EXPECT_EQ(Value(samples, ended("CTG1", "closed")), ctgClosed) << when;
    };
    check("while CTG1's conversation is live", 1, 0);

    shutdown(pipelined.peer, SHUT_WR);
    pipelined.context->receivedLength = 0;
    ASSERT_EQ(QxInitialReceive(pipelined.context), ResultClosed);
    Release(pipelined);
    check("once it has ended", 0, 1);
}

// The text of a host that served conversations passes promtool's checks: its
// format, HELP and TYPE for every family, names and units, and an endpoint
// name with a quote and a backslash escaped in its label; the PROXY
// protocol's family among them.
TEST_F(StatisticsTest, TheExpositionPassesPromtool)
{
    Configure([](ostrin::HostConfig &c) {
        c.endpoints[0].name = "CTG \"one\" \\ x";
        c.endpoints[0].proxyProtocol = true;
    });
    Connection connection = Connect(2);
    SendAll(connection.peer, Join({BigEndianCount(2), Text("hi")}));
    ASSERT_EQ(QxInitialReceive(connection.context), ResultOk);
    ASSERT_EQ(QxAppendToSendBuffer(connection.context, "ok", 2), ResultOk);
    ASSERT_EQ(QxSendResponse(connection.context), ResultOk);
    connection.context->receivedLength = 0;
    Release(connection);

    const std::string exposition = Path("metrics.txt");
    std::ofstream(exposition) << ostrin::MetricsExposition();
    const std::string command = std::string(PROMTOOL) + " check metrics < " + exposition + " 2>&1";
    FILE *checked = popen(command.c_str(), "r");
    ASSERT_NE(checked, nullptr);
    std::string said;
    char chunk[256];
    while (std::fgets(chunk, sizeof chunk, checked) != nullptr)
        said += chunk;
    EXPECT_EQ(pclose(checked), 0) << said;
    EXPECT_EQ(said, "");
    EXPECT_EQ(Value(Samples(ostrin::MetricsExposition()),
                    "ostrin_conversations_accepted_total{endpoint=\"CTG \\\"one\\\" \\\\ x\"}"),
              0);
    EXPECT_EQ(Value(Samples(ostrin::MetricsExposition()),
                    "ostrin_proxy_headers_total{endpoint=\"CTG \\\"one\\\" \\\\ x\",result=\"refused_sender\"}"),
              0);
}

} // namespace
} // namespace runtime_test
