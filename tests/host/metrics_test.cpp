// ostrin-host's own HTTP listener as an operator's scraper and load balancer
// meet it: the three paths and what else is refused, readiness across the
// start-up and the shutdown, the allow list and its reload, clients that
// are slow or send too much, an address that cannot be had, and a real
// Prometheus server scraping the host.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/child_process.h"
#include "tests/host/host_process.h"

namespace host_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string metricsKey = "metrics = \"127.0.0.1:0\"\n";

// The metrics port from the log line written once it is bound, before the
// gateways start (the ready file comes only after them).
uint16_t MetricsPortFromLog(HostProcess &host)
{
    const std::regex bound("ostrin: metrics listening on 127\\.0\\.0\\.1:0, port ([0-9]+)");
    uint16_t port = 0;
    host.WaitUntil([&] {
        for (const std::string &line : host.Log())
            if (std::smatch found; std::regex_search(line, found, bound))
                port = static_cast<uint16_t>(std::stoi(found[1]));
        return port != 0;
    });
    return port;
}

TEST(MetricsListener, ServesTheThreePathsAndRefusesOtherPathsAndMethods)
{
    HostProcess host;
    host.WriteConfig(BaseConfig(host, metricsKey));
    host.Start();
    const std::map<std::string, uint16_t> ports = host.WaitReady();
    EXPECT_EQ(ports.size(), 3u) << "CTG1, ISC1 and metrics";
    ASSERT_NE(ports.count("CTG1"), 0u);
    ASSERT_NE(ports.count("ISC1"), 0u);
    const uint16_t port = host.Port("metrics");
    ASSERT_NE(port, 0);

    const Answer metrics = Get(port, "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.contentType, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_THAT(metrics.body, HasSubstr("# TYPE ostrin_requests_received_total counter\n"
                                        "ostrin_requests_received_total{endpoint=\"CTG1\"} 0\n"));
    const Answer health = Get(port, "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(Get(port, "/readyz").status, 200);

    for (const char *path : {"/", "/metrics/", "/nothing", "/HEALTHZ", "/readyz/x"})
        EXPECT_EQ(Get(port, path).status, 404) << path;
    for (const char *path : {"/metrics", "/healthz", "/readyz"})
        for (const char *method : {"POST", "PUT", "PATCH", "DELETE", "OPTIONS"})
            EXPECT_EQ(Ask(port, method, path).status, 405) << method << ' ' << path;
}

// The region's gateway holds the start-up at a gate the test opens: until
// then the host is healthy but not ready. At SIGTERM, with a conversation
// still running, it is not ready from the first line of its shutdown, and
// still healthy while it waits.
TEST(MetricsListener, ReadinessFollowsTheStartUpAndEndsWhenTheShutdownBegins)
{
    HostProcess host;
    const std::string gate = host.Path("gate");
    ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
    std::string config = BaseConfig(host, metricsKey);
    config.replace(config.find("[local.TestRegion]\n"), 19, "[local.TestRegion]\ngate = \"" + gate + "\"\n");
    host.WriteConfig(config);
    host.Start();
    const uint16_t port = MetricsPortFromLog(host);
    ASSERT_NE(port, 0);
    EXPECT_EQ(Get(port, "/readyz").status, 503);
    EXPECT_EQ(Get(port, "/healthz").status, 200);
    EXPECT_EQ(Get(port, "/metrics").status, 200);
    EXPECT_FALSE(std::filesystem::exists(host.Path("ready")));

    // Opened for reading and writing, the FIFO does not wait for the region
    // (nor hang the test should the host have ended); it is held open until
    // the host is ready, so the byte waits for the region's read.
    const int opened = open(gate.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    ASSERT_EQ(write(opened, "1", 1), 1);
    const uint16_t isc1 = host.Port("ISC1");
    close(opened);
    ASSERT_NE(isc1, 0);
    EXPECT_EQ(Get(port, "/readyz").status, 200);

    const int isc = ConnectTo(host.Port("ISC1"));
    SendAll(isc, P2PMessage(Text("HOLD")));
    ASSERT_TRUE(host.WaitUntil([&] { return !host.RegionCalls().empty() && host.RegionCalls().back() == "HOLD"; }));
    host.Signal(SIGTERM);
    ASSERT_TRUE(host.WaitForLog("ostrin: shutting down: waiting for 1 conversations to end"));
    EXPECT_EQ(Get(port, "/readyz").status, 503);
    EXPECT_EQ(Get(port, "/healthz").status, 200);
    host.Signal(SIGTERM); // the held conversation never ends
    EXPECT_EQ(host.WaitExit(), 1);
    close(isc);
}

// A scraper outside metrics_allow gets 403 and no figures; a reload takes a
// new list at once, while a new address waits for a restart.
TEST(MetricsListener, APeerOutsideTheAllowListIsRefusedUntilAReloadAdmitsIt)
{
    HostProcess host;
    host.WriteConfig(BaseConfig(host, metricsKey + "metrics_allow = [\"10.0.0.0/8\"]\n"));
    host.Start();
    const uint16_t port = host.Port("metrics");
    ASSERT_NE(port, 0);
    for (const char *path : {"/metrics", "/healthz", "/readyz"}) {
        const Answer refused = Get(port, path);
        EXPECT_EQ(refused.status, 403) << path;
        EXPECT_THAT(refused.body, Not(HasSubstr("ostrin_"))) << path;
    }

    host.WriteConfig(BaseConfig(host, "metrics = \"127.0.0.1:9\"\n"));
    host.Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog("ostrin: re-read the configuration"));
    EXPECT_THAT(host.Log(), Contains(HasSubstr("ostrin: the reload cannot change the metrics address (127.0.0.1:0 -> "
                                               "127.0.0.1:9) without a restart")));
    const Answer admitted = Get(port, "/metrics");
    EXPECT_EQ(admitted.status, 200);
    EXPECT_THAT(admitted.body, HasSubstr("ostrin_conversations_open{endpoint=\"CTG1\"} "));
}

// More clients than the listener has answering threads, each sending half a
// request and then nothing; one sending a header line past the bound, one
// header lines without end: each is let go, and a well-behaved scraper is
// still answered.
TEST(MetricsListener, SlowAndOversizedClientsDoNotHoldTheListener)
{
    HostProcess host;
    host.WriteConfig(BaseConfig(host, metricsKey));
    host.Start();
    const uint16_t port = host.Port("metrics");
    ASSERT_NE(port, 0);

    std::vector<int> slow;
    for (int client = 0; client < 6; ++client) {
        slow.push_back(ConnectTo(port));
        SendAll(slow.back(), Text("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    }
    const int longLine = ConnectTo(port);
    SendAll(longLine, Text("GET /metrics HTTP/1.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n"));
    const int manyLines = ConnectTo(port);
    std::string lines = "GET /metrics HTTP/1.1\r\n";
    for (int line = 0; line < 8 * 1024; ++line)
        lines += "X-" + std::to_string(line) + ": a\r\n";
    lines += "\r\n";
    send(manyLines, lines.data(), lines.size(), MSG_NOSIGNAL); // the host stops reading part way

    const Answer served = Get(port, "/metrics");
    EXPECT_EQ(served.status, 200);
    EXPECT_THAT(served.body, HasSubstr("ostrin_conversations_open{endpoint=\"CTG1\"} "));
    for (const int client : {longLine, manyLines}) {
        const Bytes answered = ReceiveExactly(client, 1 << 20); // up to the close
        EXPECT_THAT(std::string(answered.begin(), answered.end()), Not(HasSubstr("200 OK")))
            << "a request past the bound is read no further";
        close(client);
    }
    for (const int client : slow) {
        EXPECT_TRUE(WaitClosed(client)) << "a half-sent request is let go at the read time-out";
        close(client);
    }
}

// The host's threads and open descriptors, as /proc counts them.
size_t ThreadsOf(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::stoul(line.substr(8));
    return 0;
}

size_t DescriptorsOf(pid_t pid)
{
    const std::filesystem::directory_iterator descriptors("/proc/" + std::to_string(pid) + "/fd");
    return static_cast<size_t>(std::distance(begin(descriptors), end(descriptors)));
}

// Five hundred connections that send nothing, and checks sent as fast as
// they are answered, on the metrics port: conversations are answered all
// the while, a fresh check still gets its 200, and the host makes no thread
// for them and holds only a bounded number of their descriptors (the rest
// wait in the kernel's queue or are let go, oldest first).
TEST(MetricsListener, AFloodOfIdleConnectionsAndChecksHoldsNeitherConversationsNorAFreshCheck)
{
    HostProcess host;
    host.WriteConfig(BaseConfig(host, metricsKey));
    host.Start();
    ASSERT_FALSE(host.WaitReady().empty());
    const uint16_t port = host.Port("metrics");
    ASSERT_NE(port, 0);
    const int before = ConnectTo(host.Port("CTG1"));
    ASSERT_TRUE(Echoed(before, "before the flood"));
    const size_t descriptors = DescriptorsOf(host.Pid());

    std::atomic<bool> flooding{true};
    std::atomic<size_t> checked{0};
    std::vector<std::thread> flood;
    for (int client = 0; client < 4; ++client)
        flood.emplace_back([&] {
            while (flooding.load())
                if (Get(port, "/readyz").status == 200)
                    ++checked;
        });
    std::vector<int> idle;
    for (int client = 0; client < 500; ++client)
        idle.push_back(ConnectTo(port));

    const int during = ConnectTo(host.Port("CTG1"));
    EXPECT_TRUE(Echoed(during, "a new conversation during the flood"));
    EXPECT_TRUE(Echoed(before, "an older one goes on"));
    EXPECT_EQ(Get(port, "/readyz").status, 200) << "a fresh check behind the idle connections";
    // The host's own: its control and maker threads, the 32 conversation
    // threads the maker keeps standing ready and the two conversations', the
    // listener's six; a thread for each connection would make 500 more.
    EXPECT_LT(ThreadsOf(host.Pid()), 64u);
    // At most 256 waiting for their request, 64 accepted and not yet taken
    // up, 20 answering, the new conversation's own.
    EXPECT_LE(DescriptorsOf(host.Pid()), descriptors + 256 + 64 + 20 + 2);

    flooding.store(false);
    for (std::thread &thread : flood)
        thread.join();
    EXPECT_GT(checked.load(), 0u) << "the flood's own checks were answered";
    for (const int client : idle)
        close(client);
    close(during);
    close(before);
}

// An address another socket already listens on: the start-up fails, and
// the log says on what.
TEST(MetricsListener, AnAddressInUseIsAStartUpError)
{
    HostProcess host;
    const OutboundPeer taken;
    const std::string address = "127.0.0.1:" + std::to_string(taken.Port());
    host.WriteConfig(BaseConfig(host, "metrics = \"" + address + "\"\n"));
    host.Start();
    EXPECT_EQ(host.WaitExit(), 1);
    EXPECT_THAT(host.Log(), Contains(HasSubstr("ostrin: metrics cannot listen on " + address + ": ")));
    EXPECT_FALSE(std::filesystem::exists(host.Path("ready")));
}

uint16_t FreeLoopbackPort()
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(socket, reinterpret_cast<sockaddr *>(&address), length);
    getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length);
    close(socket);
    return ntohs(address.sin_port);
}

// The value Prometheus's query API gives for one series, or nullopt while it
// has none.
std::optional<double> QueriedValue(uint16_t prometheus, const std::string &query)
{
    const Answer answer = Get(prometheus, "/api/v1/query?query=" + httplib::detail::encode_query_param(query));
    const std::regex value("\"value\":\\[[0-9.e+]+,\"([^\"]+)\"\\]");
    if (std::smatch found; answer.status == 200 && std::regex_search(answer.body, found, value))
        return std::stod(found[1]);
    return std::nullopt;
}

// Each scrape Prometheus stores is written to its write-ahead log: the
// query is asked again after each such write, until it gives the value.
bool WaitForQueried(uint16_t prometheus, const std::string &storage, const std::string &query, double expected)
{
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    inotify_add_watch(watch, storage.c_str(), IN_CREATE | IN_MODIFY);
    bool walWatched = false;
    const auto deadline = std::chrono::steady_clock::now() + generous;
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < deadline) {
        if (!walWatched && std::filesystem::exists(storage + "/wal"))
            walWatched = inotify_add_watch(watch, (storage + "/wal").c_str(), IN_CREATE | IN_MODIFY) >= 0;
        found = QueriedValue(prometheus, query) == expected;
        pollfd written{watch, POLLIN, 0};
        if (!found && poll(&written, 1, loopback::MillisecondsUntil(deadline)) == 1) {
            char events[4096];
            while (read(watch, events, sizeof events) > 0) {
            }
        }
    }
    close(watch);
    return found;
}

// What the test reads back through Prometheus: a series, its value before
// the requests, and what each request adds to it.
struct Watched {
    const char *query;
    double before;
    double perRequest;
};
constexpr Watched watched{"ostrin_requests_received_total{endpoint=\"ISC1\"}", 0, 1};

TEST(MetricsListener, APrometheusServerScrapesTheHost)
{
    HostProcess host;
    host.WriteConfig(BaseConfig(host, metricsKey));
    host.Start();
    const uint16_t metrics = host.Port("metrics");
    ASSERT_NE(metrics, 0);

    const uint16_t prometheusPort = FreeLoopbackPort();
    const std::string storage = host.Path("tsdb");
    std::filesystem::create_directory(storage);
    std::ofstream(host.Path("prometheus.yml")) << "global:\n  scrape_interval: 1s\n"
                                                  "scrape_configs:\n  - job_name: ostrin\n    static_configs:\n"
                                                  "      - targets: ['127.0.0.1:"
                                               << metrics << "']\n";
    e2e::ChildProcess prometheus;
    std::string error;
    ASSERT_TRUE(prometheus.Start({PROMETHEUS, "--config.file=" + host.Path("prometheus.yml"),
                                  "--storage.tsdb.path=" + storage,
                                  "--web.listen-address=127.0.0.1:" + std::to_string(prometheusPort)},
                                 host.Path("prometheus.out"), host.Path("prometheus.err"), error))
        << error;
    ASSERT_TRUE(WaitForQueried(prometheusPort, storage, watched.query, watched.before))
        << e2e::ReadWholeFile(host.Path("prometheus.err"));

    constexpr int requests = 5;
    const int isc = ConnectTo(host.Port("ISC1"));
    for (int sent = 0; sent < requests; ++sent) {
        const Bytes request = P2PMessage(Text("scraped " + std::to_string(sent)));
        SendAll(isc, request);
        ASSERT_EQ(ReceiveExactly(isc, request.size()), request);
    }
    close(isc);
    EXPECT_TRUE(WaitForQueried(prometheusPort, storage, watched.query, watched.before + watched.perRequest * requests));
}

} // namespace
} // namespace host_test
