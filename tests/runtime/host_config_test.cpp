// Reading the host's configuration: every key, the defaults, and one clear
// line for each kind of mistake.
#include <arpa/inet.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/ostrin/address_filter.h"
#include "platform/ostrin/host_config.h"
#include "tests/runtime/runtime_fixture.h"

namespace runtime_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;

// One text sets keys in each kind of table: [host], [local.*], [[endpoint]] and the nested store
// tables. A value must pass through parsing, any conversion and the right field before its check
// here passes.
TEST(HostConfig, ReadsEveryKey)
{
    const ostrin::ConfigResult result = ostrin::ParseConfigText(R"(
[host]
log = "host.log"
access_log = "access.log"
max_request = 4096
max_memory = 1048576
send_timeout = 5
max_conversations = 3
drain_seconds = 5
ebcdic = "IBM1047"
connector = "/opt/connector.so"
region = "/opt/region.so"
metrics = "127.0.0.1:9464"
metrics_allow = ["10.0.0.0/8"]
trace_max_size = "64M"
trace_keep = 3
trace_dump_max = 1024

[local.Vandr]
Name = "PROD"

[[endpoint]]
name = "ISC9"
detail = "peers"
type = 1
connect = "[::1]:4000"
allow = ["10.1.0.0/16", "::1"]
max_conversations_per_peer = 7
[endpoint.store.Operation]
timeout = 60
[endpoint.store.Trace]
trace = "yes"
)",
                                                                "good.toml");
    // An assertion and not an expectation, because the next line dereferences config, which is
    // empty when the text was refused. The streamed error then shows the parser's own line.
    ASSERT_TRUE(result.config) << result.error;
    const ostrin::HostConfig &config = *result.config;
    EXPECT_EQ(config.log, "host.log");
    EXPECT_EQ(config.accessLog, "access.log");
    EXPECT_EQ(config.maxRequest, 4096u);
    EXPECT_EQ(config.maxMemory, 1048576u);
    EXPECT_EQ(config.sendTimeout, 5);
    EXPECT_EQ(config.maxConversations, 3u);
    EXPECT_EQ(config.drainSeconds, 5u);
    EXPECT_EQ(config.ebcdic, "IBM1047");
    EXPECT_EQ(config.connector, "/opt/connector.so");
    EXPECT_EQ(config.region, "/opt/region.so");
    EXPECT_EQ(config.metrics, "127.0.0.1:9464");
    ASSERT_EQ(config.metricsAllow.size(), 1u);
    EXPECT_EQ(config.metricsAllow[0].text, "10.0.0.0/8");
    // The suffix counts by 1024, so "64M" becomes 64 * 1024 * 1024 = 67108864 bytes, not 64000000.
    EXPECT_EQ(config.traceMaxSize, 64u * 1024 * 1024);
    EXPECT_EQ(config.traceKeep, 3u);
    EXPECT_EQ(config.traceDumpMax, 1024u);
    // A [local.X] table is flattened: the map's key is the pair of section and item, so
    // [local.Vandr] with Name = "PROD" becomes {Vandr, Name} -> PROD.
    EXPECT_THAT(config.local, ElementsAre(Pair(Pair("Vandr", "Name"), "PROD")));
    ASSERT_EQ(config.endpoints.size(), 1u);
    const ostrin::EndpointConfig &endpoint = config.endpoints[0];
    EXPECT_EQ(endpoint.name, "ISC9");
    EXPECT_EQ(endpoint.detail, "peers");
    EXPECT_EQ(endpoint.type, 1u);
    EXPECT_EQ(endpoint.connect, "[::1]:4000");
    // This endpoint connects, so its listen stays empty. An endpoint has one of the two, and a
    // text that gives neither is refused in the list of mistakes below.
    EXPECT_EQ(endpoint.listen, "");
    ASSERT_EQ(endpoint.allow.size(), 2u);
    EXPECT_EQ(endpoint.allow[0].prefixLength, 16u);
    EXPECT_EQ(endpoint.allow[1].prefixLength, 128u);
    // The endpoint's own 7 wins, and it is not cut down to the host's max_conversations of 3.
    // Without the key the bound would be a quarter of 3, raised to 1.
    EXPECT_EQ(ostrin::PerPeerBound(endpoint, config.maxConversations), 7u);
    // Store values are kept as text whatever their TOML type: timeout = 60 is an integer in the
    // file and comes out as "60". ElementsAre also pins the order in which the map is walked and
    // allows no further entry.
    EXPECT_THAT(endpoint.store,
                ElementsAre(Pair(Pair("Operation", "timeout"), "60"), Pair(Pair("Trace", "trace"), "yes")));
}

// A listener behind a load balancer: off unless asked, believing loopback
// senders only unless told, within 10 s unless told.
TEST(HostConfig, ThePROXYProtocolKeysOfAListenerAndTheirDefaults)
{
    // Three listeners cover the cases: every proxy key given, only the switch given, and none.
    // Each is checked on its own, so values of the first endpoint that leaked into the second
    // would show.
    const ostrin::ConfigResult result = ostrin::ParseConfigText(R"(
[[endpoint]]
name = "BEHIND"
listen = "127.0.0.1:0"
proxy_protocol = true
proxy_allow = ["10.2.0.0/16", "fd00::7"]
proxy_timeout = 3

[[endpoint]]
name = "BEHIND2"
listen = "127.0.0.1:0"
proxy_protocol = true

[[endpoint]]
name = "DIRECT"
listen = "127.0.0.1:0"
)",
                                                                "proxy.toml");
    ASSERT_TRUE(result.config) << result.error;
    // BEHIND2 switches the protocol on and leaves the other two keys out. Relying on their
    // defaults must not count as a likely mistake.
    EXPECT_THAT(result.warnings, IsEmpty());
    const std::vector<ostrin::EndpointConfig> &endpoints = result.config->endpoints;
    ASSERT_EQ(endpoints.size(), 3u);
    EXPECT_TRUE(endpoints[0].proxyProtocol);
    ASSERT_EQ(endpoints[0].proxyAllow.size(), 2u);
    EXPECT_EQ(endpoints[0].proxyAllow[0].text, "10.2.0.0/16");
    EXPECT_EQ(endpoints[0].proxyAllow[1].text, "fd00::7");
    EXPECT_EQ(endpoints[0].proxyTimeout, 3);
    EXPECT_TRUE(endpoints[1].proxyProtocol);
    // The default is filled in while reading, so code that uses proxyAllow finds real ranges and
    // need not treat an absent key as a case of its own.
    ASSERT_EQ(endpoints[1].proxyAllow.size(), 2u) << "loopback only";
    EXPECT_EQ(endpoints[1].proxyAllow[0].text, "127.0.0.0/8");
    EXPECT_EQ(endpoints[1].proxyAllow[1].text, "::1/128");
    EXPECT_EQ(endpoints[1].proxyTimeout, 10);
    EXPECT_FALSE(endpoints[2].proxyProtocol);
}

// A peer address may hold a quarter of max_conversations unless the
// endpoint says otherwise; 0 is no bound, and at least 1 stands otherwise.
TEST(HostConfig, TheBoundPerPeerIsAQuarterOfMaxConversationsUnlessGiven)
{
    // A default-constructed endpoint stands for one whose file left max_conversations_per_peer
    // out.
    ostrin::EndpointConfig endpoint;
    EXPECT_EQ(ostrin::PerPeerBound(endpoint, 1000), 250u);
    // 3 / 4 is 0 in whole numbers, and 0 would mean no bound at all. The quarter is therefore
    // raised to 1, so that a small limit does not turn into none.
    EXPECT_EQ(ostrin::PerPeerBound(endpoint, 3), 1u);
    // A 0 that was given must stay distinct from a key that was left out: the first lifts the
    // bound, the second yields the quarter, 250 for 1000.
    endpoint.maxConversationsPerPeer = 0;
    EXPECT_EQ(ostrin::PerPeerBound(endpoint, 1000), 0u);
}

// These values are what a host runs with when it takes the built-in configuration, so a change to
// a default has to be made here as well. The result has the same type as that of a parsed text,
// which is why warnings can be checked too.
TEST(HostConfig, TheBuiltInConfigurationServesCtgAndIscOnLoopback)
{
    const ostrin::ConfigResult result = ostrin::BuiltInConfig();
    ASSERT_TRUE(result.config) << result.error;
    const ostrin::HostConfig &config = *result.config;
    EXPECT_EQ(config.log, "-");
    // 64 * 1024 * 1024, that is 64 MiB.
    EXPECT_EQ(config.maxRequest, 67108864u);
    EXPECT_EQ(config.sendTimeout, 30);
    EXPECT_EQ(config.maxConversations, 1000u);
    EXPECT_EQ(config.drainSeconds, 0u) << "SIGTERM stops at once";
    EXPECT_EQ(config.ebcdic, "IBM037");
    EXPECT_THAT(config.local, ElementsAre(Pair(Pair("Vandr", "Name"), "DEMO")));
    EXPECT_EQ(config.metrics, "") << "no metrics listener";
    // The ranges are filled in even though no metrics address is set, so an address given later
    // starts out with loopback peers only.
    EXPECT_EQ(config.metricsAllow.size(), 2u) << "loopback only";
    ASSERT_EQ(config.endpoints.size(), 2u);
    EXPECT_EQ(config.endpoints[0].listen, "127.0.0.1:2006");
    EXPECT_EQ(config.endpoints[0].type, 2u);
    EXPECT_EQ(config.endpoints[1].listen, "127.0.0.1:2007");
    EXPECT_EQ(config.endpoints[1].type, 1u);
    for (const ostrin::EndpointConfig &endpoint : config.endpoints) {
        EXPECT_EQ(endpoint.allow.size(), 2u) << "loopback only";
        // at() throws when the item is absent, which fails the test. The built-in endpoints must
        // therefore spell out both items and not lean on the connector's own defaults, which for
        // timeout is 604800 seconds.
        EXPECT_EQ(endpoint.store.at({"Trace", "trace"}), "no");
        EXPECT_EQ(endpoint.store.at({"Operation", "timeout"}), "300") << "an idle peer is let go after five minutes";
    }
    EXPECT_THAT(result.warnings, IsEmpty());
}

// A text with exactly one fault and the whole line it must produce, in the form file:line: key:
// reason. The test demands a single error, so a text with a second fault fails even when its first
// line is right.
struct BadConfig {
    const char *text;
    const char *error;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of BadConfig. Without it a failing case would be shown as the raw bytes of two pointers.
void PrintTo(const BadConfig &config, std::ostream *out)
{
    *out << config.error;
}

// Adds nothing to the base; it only ties the parameter type to the suite name that TEST_P and
// INSTANTIATE_TEST_SUITE_P share.
class BadConfigTest : public ::testing::TestWithParam<BadConfig> {};

TEST_P(BadConfigTest, NamesTheFileTheLineAndTheKey)
{
    const ostrin::ConfigResult result = ostrin::ParseConfigText(GetParam().text, "bad.toml");
    // A faulty text yields no configuration at all, not one with the bad key left at its default.
    EXPECT_FALSE(result.config);
    EXPECT_EQ(result.error, GetParam().error);
    // error alone could hide follow-on messages. Checking the whole list makes sure that one bad
    // key does not set off complaints about others.
    EXPECT_THAT(result.errors, ElementsAre(GetParam().error)) << "one fault, one line";
}

// An endpoint as it should be, for the cases whose fault lies elsewhere.
#define GOOD_ENDPOINT "[[endpoint]]\nname = \"E\"\nlisten = \"127.0.0.1:0\"\n"
constexpr char endpointLines[] = GOOD_ENDPOINT;

// GOOD_ENDPOINT follows the faulty keys, so it does not shift their line numbers. A wrong value is
// reported at its own line, a missing one at the header of its table, and endpoints are counted
// from 1. Limits are tried just outside: drain_seconds at -1 and 3601, max_memory one byte below
// max_request. "8589934592G" is 2^33 * 2^30 = 2^63, one more than the largest signed 64-bit
// number. Port 0 is refused for connect but accepted for listen, where it lets the system choose a
// port.
INSTANTIATE_TEST_SUITE_P(
    Mistakes, BadConfigTest,
    ::testing::Values(
        BadConfig{"[host]\nmax_request = \"big\"\n" GOOD_ENDPOINT, "bad.toml:2: host.max_request: must be an integer"},
        BadConfig{"[host]\nmax_requests = 5\n" GOOD_ENDPOINT, "bad.toml:2: host.max_requests: unknown key"},
        BadConfig{"[host]\nmax_request = 0\n" GOOD_ENDPOINT,
                  "bad.toml:2: host.max_request: must lie between 1 and 4294967295"},
        BadConfig{"[host]\nmax_request = 4096\nmax_memory = 4095\n" GOOD_ENDPOINT,
                  "bad.toml:3: host.max_memory: must be at least max_request (4096 bytes)"},
        BadConfig{"[host]\nmax_memory = 0\n" GOOD_ENDPOINT,
                  "bad.toml:2: host.max_memory: must lie between 1 and 9223372036854775807"},
        BadConfig{"[host]\nsend_timeout = -1\n" GOOD_ENDPOINT,
                  "bad.toml:2: host.send_timeout: must lie between 0 and 2147483647"},
        BadConfig{"[host]\ndrain_seconds = -1\n" GOOD_ENDPOINT,
                  "bad.toml:2: host.drain_seconds: must lie between 0 and 3600"},
        BadConfig{"[host]\nlog = \"-\"\ndrain_seconds = 3601\n" GOOD_ENDPOINT,
                  "bad.toml:3: host.drain_seconds: must lie between 0 and 3600"},
        BadConfig{"[host]\ndrain_seconds = \"5s\"\n" GOOD_ENDPOINT,
                  "bad.toml:2: host.drain_seconds: must be an integer"},
        BadConfig{"[host]\ndrain_seconds = 2.5\n" GOOD_ENDPOINT,
                  "bad.toml:2: host.drain_seconds: must be an integer"},
        BadConfig{"[host]\nebcdic = \"EBCDIC-NOWHERE\"\n" GOOD_ENDPOINT,
                  "bad.toml:2: host.ebcdic: iconv knows no code page \"EBCDIC-NOWHERE\""},
        BadConfig{"[host]\nlog = 1\n" GOOD_ENDPOINT, "bad.toml:2: host.log: must be a string"},
        BadConfig{"[host]\nuser = \"no-such-user-here\"\n" GOOD_ENDPOINT,
                  "bad.toml:2: host.user: this system has no user \"no-such-user-here\""},
        BadConfig{"[host]\nuser = 0\n" GOOD_ENDPOINT, "bad.toml:2: host.user: must be a string"},
        BadConfig{"[host]\nlog = \"-\"\naccess_log = true\n" GOOD_ENDPOINT,
                  "bad.toml:3: host.access_log: must be a string"},
        BadConfig{"[hosts]\nlog = \"-\"\n" GOOD_ENDPOINT, "bad.toml:1: hosts: unknown key"},
        BadConfig{"[host]\ntrace_max_size = -1\n" GOOD_ENDPOINT,
                  "bad.toml:2: host.trace_max_size: must lie between 0 and 9223372036854775807"},
        BadConfig{"[host]\ntrace_max_size = \"64X\"\n" GOOD_ENDPOINT,
                  "bad.toml:2: host.trace_max_size: \"64X\" is not a size: give bytes, or a number with K, M or G, "
                  "such as \"64K\""},
        BadConfig{"[host]\ntrace_max_size = \"1.5G\"\n" GOOD_ENDPOINT,
                  "bad.toml:2: host.trace_max_size: \"1.5G\" is not a size: give bytes, or a number with K, M or G, "
                  "such as \"64K\""},
        BadConfig{"[host]\ntrace_max_size = \"\"\n" GOOD_ENDPOINT,
                  "bad.toml:2: host.trace_max_size: \"\" is not a size: give bytes, or a number with K, M or G, "
                  "such as \"64K\""},
        BadConfig{"[host]\ntrace_max_size = \"8589934592G\"\n" GOOD_ENDPOINT,
                  "bad.toml:2: host.trace_max_size: \"8589934592G\" is more than 9223372036854775807 bytes"},
        BadConfig{"[host]\ntrace_max_size = true\n" GOOD_ENDPOINT,
                  "bad.toml:2: host.trace_max_size: must be a number of bytes such as 500, or a text such as "
                  "\"64K\", \"256M\" or \"1G\""},
        BadConfig{"[host]\ntrace_dump_max = \"-4K\"\n" GOOD_ENDPOINT,
                  "bad.toml:2: host.trace_dump_max: \"-4K\" is not a size: give bytes, or a number with K, M or G, "
                  "such as \"64K\""},
        BadConfig{"[host]\ntrace_keep = 1001\n" GOOD_ENDPOINT,
                  "bad.toml:2: host.trace_keep: must lie between 0 and 1000"},
        BadConfig{"[host]\ntrace_keep = \"2\"\n" GOOD_ENDPOINT, "bad.toml:2: host.trace_keep: must be an integer"},
        BadConfig{"[host]\nlog = \"-\"\n", "bad.toml:1: endpoint: no [[endpoint]] is configured"},
        BadConfig{"[[endpoint]]\nname = \"E\"\nlisten = \"nowhere\"\n",
                  "bad.toml:3: endpoint[1].listen: \"nowhere\" is not host:port"},
        BadConfig{"[[endpoint]]\nname = \"E\"\nconnect = \"127.0.0.1:0\"\n",
                  "bad.toml:3: endpoint[1].connect: \"127.0.0.1:0\" needs a port other than 0"},
        BadConfig{"[[endpoint]]\nname = \"E\"\nlisten = \"127.0.0.1:70000\"\n",
                  "bad.toml:3: endpoint[1].listen: \"127.0.0.1:70000\": port 70000 is out of range (0 to 65535)"},
        BadConfig{"[[endpoint]]\nname = \"E\"\nconnect = \"[::1]:65536\"\n",
                  "bad.toml:3: endpoint[1].connect: \"[::1]:65536\": port 65536 is out of range (1 to 65535)"},
        BadConfig{"[[endpoint]]\nname = \"E\"\ntype = 3\nlisten = \"127.0.0.1:0\"\n",
                  "bad.toml:3: endpoint[1].type: must be 1 (ISC) or 2 (CTG), not 3"},
        BadConfig{"[[endpoint]]\nname = \"E\"\ntype = 0\nlisten = \"127.0.0.1:0\"\n",
                  "bad.toml:3: endpoint[1].type: must be 1 (ISC) or 2 (CTG), not 0"},
        BadConfig{"", "bad.toml:1: endpoint: the file holds no configuration: at least one [[endpoint]] is needed"},
        BadConfig{"# nothing but a comment\n",
                  "bad.toml:1: endpoint: the file holds no configuration: at least one [[endpoint]] is needed"},
        BadConfig{"[[endpoint]]\nname = \"E\"\n",
                  "bad.toml:1: endpoint[1]: give either listen or connect, not both and not neither"},
        BadConfig{"[[endpoint]]\nlisten = \"127.0.0.1:0\"\n",
                  "bad.toml:1: endpoint[1].name: missing: every endpoint needs a name"},
        BadConfig{"[[endpoint]]\nname = \"E\"\nlisten = \"127.0.0.1:0\"\nallow = [\"10.0.0.0/33\"]\n",
                  "bad.toml:4: endpoint[1].allow: not an address range such as \"127.0.0.0/8\" or \"::1/128\""},
        BadConfig{"[[endpoint]]\nname = \"E\"\nlisten = \"127.0.0.1:0\"\n[endpoint.store.Trace]\ntrace = true\n",
                  "bad.toml:5: endpoint[1].store.Trace.trace: must be a string or an integer"},
        BadConfig{"[[endpoint]]\nname = \"E\"\nlisten = \"127.0.0.1:0\"\n[[endpoint]]\nname = \"E\"\nlisten = "
                  "\"127.0.0.1:0\"\n",
                  "bad.toml:5: endpoint[2].name: \"E\" names another endpoint too"},
        BadConfig{"[local]\nVandr = \"DEMO\"\n" GOOD_ENDPOINT, "bad.toml:2: local.Vandr: must be a table"},
        BadConfig{"[[endpoint]]\nname = \"E\"\nlisten = \"127.0.0.1:0\"\nmax_conversations_per_peer = -1\n",
                  "bad.toml:4: endpoint[1].max_conversations_per_peer: must lie between 0 and 1000000"},
        BadConfig{"[[endpoint]]\nname = \"E\"\nlisten = \"127.0.0.1:0\"\nproxy_protocol = \"yes\"\n",
                  "bad.toml:4: endpoint[1].proxy_protocol: must be true or false"},
        BadConfig{"[[endpoint]]\nname = \"E\"\nlisten = \"127.0.0.1:0\"\nproxy_protocol = true\nproxy_timeout = 0\n",
                  "bad.toml:5: endpoint[1].proxy_timeout: must lie between 1 and 3600"},
        BadConfig{"[[endpoint]]\nname = \"E\"\nlisten = \"127.0.0.1:0\"\nproxy_protocol = true\n"
                  "proxy_allow = [\"balancer\"]\n",
                  "bad.toml:5: endpoint[1].proxy_allow: not an address range such as \"127.0.0.0/8\" or \"::1/128\""},
        BadConfig{"[[endpoint]]\nname = \"E\"\nconnect = \"127.0.0.1:9\"\nproxy_protocol = true\n",
                  "bad.toml:4: endpoint[1].proxy_protocol: only a listener reads a PROXY header: an endpoint that "
                  "connects has no balancer in front"},
        BadConfig{"[host\nlog = \"-\"\n", "bad.toml:1: Error while parsing table header: expected ']', saw '\\n'"}));

// Keys to put under [host] and the three values they must give. A key that is left out is expected
// at its default, so each case checks the defaults of the others too.
struct BoundedFiles {
    const char *keys; // of [host]
    // 0 means no limit on size, whether it was written or comes from the absent key.
    uint64_t maxSize;
    // Kept files when rotating: 1 unless given, and 0 is a valid choice, not a sign that the key
    // is absent.
    uint32_t keep;
    // 0 means that dumps are not shortened.
    uint64_t dumpMax;
};

// Shows a failing case by its keys, which tell the cases apart better than the numbers do.
void PrintTo(const BoundedFiles &files, std::ostream *out)
{
    *out << files.keys;
}

class BoundedFilesTest : public ::testing::TestWithParam<BoundedFiles> {};

// Sizes in bytes, or with K, M or G counted by 1024; absent, the files grow
// without bound, one is kept when they rotate, and dumps show whole packets.
TEST_P(BoundedFilesTest, SizesAreBytesOrKMGOf1024)
{
    // The keys must come before the endpoint lines: after an [[endpoint]] header they would belong
    // to that endpoint and be unknown there. Non-empty keys end in a newline for the same reason,
    // so that the header starts a line of its own.
    const std::string text = std::string("[host]\n") + GetParam().keys + endpointLines;
    const ostrin::ConfigResult result = ostrin::ParseConfigText(text, "sizes.toml");
    ASSERT_TRUE(result.config) << result.error;
    EXPECT_EQ(result.config->traceMaxSize, GetParam().maxSize);
    EXPECT_EQ(result.config->traceKeep, GetParam().keep);
    EXPECT_EQ(result.config->traceDumpMax, GetParam().dumpMax);
}

// "64K" is 64 * 1024 = 65536, and a text without a suffix, "500", counts bytes just like the
// integer 500. "8589934591G" is the largest whole number of G that fits: (2^33 - 1) * 2^30 = 2^63
// - 2^30 = 9223372035781033984. One G more is refused among the mistakes above. trace_keep is
// tried at both of its limits, 0 and 1000.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BoundedFilesTest,
    ::testing::Values(BoundedFiles{"", 0, 1, 0}, BoundedFiles{"trace_max_size = 500\n", 500, 1, 0},
                      BoundedFiles{"trace_max_size = \"500\"\n", 500, 1, 0},
                      BoundedFiles{"trace_max_size = \"64K\"\ntrace_keep = 0\n", 65536, 0, 0},
                      BoundedFiles{"trace_max_size = \"256M\"\ntrace_keep = 1000\n", 268435456, 1000, 0},
                      BoundedFiles{"trace_max_size = \"1G\"\ntrace_dump_max = \"4K\"\n", 1073741824, 1, 4096},
                      BoundedFiles{"trace_max_size = \"8589934591G\"\n", 9223372035781033984u, 1, 0},
                      BoundedFiles{"trace_max_size = 0\ntrace_keep = 2\ntrace_dump_max = 256\n", 0, 2, 256}));

// Names under .invalid are reserved never to exist, so the lookup fails on any properly set up
// machine, with or without a network. The name is resolved while the text is read, which is how
// the fault can carry a line number.
TEST(HostConfig, AnAddressThatDoesNotResolveIsAFaultOfTheFileWithTheResolversReason)
{
    const ostrin::ConfigResult result =
        ostrin::ParseConfigText("[[endpoint]]\nname = \"E\"\nlisten = \"nowhere.invalid:2006\"\n", "bad.toml");
    EXPECT_FALSE(result.config);
    // Only the beginning is compared, because the wording after it comes from the system's
    // resolver and differs between systems.
    ASSERT_THAT(result.errors, ElementsAre(StartsWith("bad.toml:3: endpoint[1].listen: cannot resolve "
                                                      "nowhere.invalid:2006: ")));
    // The message must be strictly longer than the fixed beginning; otherwise the line would end
    // at the colon and give no reason.
    EXPECT_GT(result.error.size(), std::string_view("bad.toml:3: endpoint[1].listen: cannot resolve "
                                                    "nowhere.invalid:2006: ")
                                       .size())
        << "the resolver's reason follows";
}

// A fault in one key must not stop the reading of the rest, so that a user can mend the whole file
// in one go. This works for faults that do not depend on each other, as all of these are.
TEST(HostConfig, EveryFaultOfIndependentKeysAndEndpointsIsReportedInFileOrder)
{
    const ostrin::ConfigResult result = ostrin::ParseConfigText(R"([host]
max_request = 0
ebcdic = "EBCDIC-NOWHERE"
[[endpoint]]
name = "A"
type = 3
listen = "127.0.0.1:70000"
[[endpoint]]
name = "B"
connect = "127.0.0.1:0"
allow = ["10.0.0.0/33", "::1", "nowhere"]
[endpoint.store.Trace]
trace = true
[[endpoint]]
name = "A"
listen = "127.0.0.1:0"
)",
                                                                "bad.toml");
    EXPECT_FALSE(result.config);
    EXPECT_THAT(result.errors,
                ElementsAre("bad.toml:2: host.max_request: must lie between 1 and 4294967295",
                            "bad.toml:3: host.ebcdic: iconv knows no code page \"EBCDIC-NOWHERE\"",
                            "bad.toml:6: endpoint[1].type: must be 1 (ISC) or 2 (CTG), not 3",
                            "bad.toml:7: endpoint[1].listen: \"127.0.0.1:70000\": port 70000 is out of range "
                            "(0 to 65535)",
                            "bad.toml:10: endpoint[2].connect: \"127.0.0.1:0\" needs a port other than 0",
                            "bad.toml:11: endpoint[2].allow: not an address range such as \"127.0.0.0/8\" or "
                            "\"::1/128\"",
                            "bad.toml:11: endpoint[2].allow: not an address range such as \"127.0.0.0/8\" or "
                            "\"::1/128\"",
                            "bad.toml:13: endpoint[2].store.Trace.trace: must be a string or an integer",
                            "bad.toml:15: endpoint[3].name: \"A\" names another endpoint too"));
    // error is a shortcut to the first entry of errors, which in file order is the topmost fault.
    EXPECT_EQ(result.error, result.errors.front());
}

// Keys added to an endpoint that is otherwise in order, and the one warning they must cause.
struct WarnedConfig {
    const char *keys; // of one listening endpoint, after its name and address
    // An empty text stands for no warning at all.
    const char *warning;
};

void PrintTo(const WarnedConfig &config, std::ostream *out)
{
    *out << config.keys;
}

class WarnedConfigTest : public ::testing::TestWithParam<WarnedConfig> {};

// A configuration that runs, but likely not as meant: it reads, with a line
// that says why.
TEST_P(WarnedConfigTest, ReadsAndSaysWhatIsLikelyNotMeant)
{
    const std::string text = std::string(endpointLines) + GetParam().keys;
    const ostrin::ConfigResult result = ostrin::ParseConfigText(text, "warn.toml");
    EXPECT_TRUE(result.config) << result.error;
    // ElementsAre with an empty text would ask for one empty warning, so the cases without any
    // need a check of their own.
    if (*GetParam().warning == '\0')
        EXPECT_THAT(result.warnings, IsEmpty());
    else
        EXPECT_THAT(result.warnings, ElementsAre(GetParam().warning));
}

INSTANTIATE_TEST_SUITE_P(
    Warnings, WarnedConfigTest,
    ::testing::Values(
        WarnedConfig{"allow = []\n", "warn.toml:4: endpoint[1].allow: admits no peer: every connection to the "
                                     "endpoint is refused"},
        WarnedConfig{"allow = [\"::1\", \"127.0.0.1/8\"]\n",
                     "warn.toml:4: endpoint[1].allow: \"127.0.0.1/8\" has bits set past its prefix: it admits all of "
                     "127.0.0.0/8"},
        WarnedConfig{"allow = [\"fd00::1/8\"]\n",
                     "warn.toml:4: endpoint[1].allow: \"fd00::1/8\" has bits set past its prefix: it admits all of "
                     "fd00::/8"},
        WarnedConfig{"[host]\ndrain_seconds = 5\n",
                     "warn.toml:5: host.drain_seconds: no metrics listener answers /readyz, so no load balancer sees "
                     "the drain: give metrics too"},
        WarnedConfig{"[host]\ndrain_seconds = 5\nmetrics = \"127.0.0.1:0\"\n", ""},
        WarnedConfig{"[endpoint.store.Trace]\ntrace = \"on\"\n",
                     "warn.toml:5: endpoint[1].store.Trace.trace: the connector takes \"on\" as no and leaves the "
                     "trace off: give \"yes\" or \"no\""},
        WarnedConfig{"[endpoint.store.Trace]\ndata-trace = \"bogus\"\n",
                     "warn.toml:5: endpoint[1].store.Trace.data-trace: the connector does not recognise \"bogus\" and "
                     "leaves the data trace off: give no, header, fmh, structure, all or dump"},
        WarnedConfig{"[endpoint.store.Trace]\nallmax = \"lots\"\n",
                     "warn.toml:5: endpoint[1].store.Trace.allmax: the connector does not recognise \"lots\" and "
                     "takes 0: give a whole number"},
        WarnedConfig{"[endpoint.store.Trace]\nlevel = \"3\"\n",
                     "warn.toml:5: endpoint[1].store.Trace.level: the connector reads no item \"level\" in Trace (it "
                     "reads trace, data-trace, file and allmax)"},
        WarnedConfig{"[endpoint.store.Operation]\ntimeout = \"5m\"\n",
                     "warn.toml:5: endpoint[1].store.Operation.timeout: the connector does not recognise \"5m\" and "
                     "keeps its default of 604800 seconds (seven days): give whole seconds"},
        WarnedConfig{"[endpoint.store.Operation]\ntimeout = 4294967296\n",
                     "warn.toml:5: endpoint[1].store.Operation.timeout: the connector does not recognise "
                     "\"4294967296\" and keeps its default of 604800 seconds (seven days): give whole seconds"},
        WarnedConfig{"[endpoint.store.ISC]\nnet-name = \"NETA\"\n",
                     "warn.toml:5: endpoint[1].store.ISC.net-name: the connector reads no item \"net-name\" in ISC (it "
                     "reads netname)"},
        WarnedConfig{"[endpoint.store.trace]\ntrace = \"yes\"\n",
                     "warn.toml:4: endpoint[1].store.trace: the connector reads no section \"trace\" (it reads Trace, "
                     "Operation and ISC)"},
        WarnedConfig{"proxy_allow = [\"10.1.0.0/16\"]\n",
                     "warn.toml:4: endpoint[1].proxy_allow: has no effect while proxy_protocol is not true"},
        WarnedConfig{"proxy_protocol = true\nproxy_allow = []\n",
                     "warn.toml:5: endpoint[1].proxy_allow: admits no peer: every connection to the endpoint is "
                     "refused"},
        // What the connector reads as given: no line.
        WarnedConfig{"allow = [\"10.0.0.0/8\", \"::1\", \"0.0.0.0/0\"]\n[endpoint.store.Trace]\ntrace = \"Y\"\n"
                     "data-trace = \"FMH\"\nallmax = 4096\nfile = \"\"\n[endpoint.store.Operation]\ntimeout = -1\n"
                     "[endpoint.store.ISC]\nnetname = \"NETA\"\n",
                     ""}));

TEST(HostConfig, RelativePathsAreTakenFromTheFilesFolder)
{
    // mkdtemp replaces the six X in place and creates the folder, so the string must be writable
    // and is passed through data(). A name of its own keeps parallel runs apart.
    std::string folder = ::testing::TempDir() + "host-config-XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string path = folder + "/host.toml";
    // The stream is a temporary: it is destroyed at the end of this statement, which flushes and
    // closes the file before LoadConfigFile opens it.
    std::ofstream(path) << "[host]\nlog = \"logs/host.log\"\nconnector = \"../lib/connector.so\"\n"
                           "region = \"/opt/region.so\"\n"
                           "[[endpoint]]\nname = \"E\"\nlisten = \"127.0.0.1:0\"\n"
                           "[endpoint.store.Trace]\nfile = \"./e-trace.log\"\n"
                           "[[endpoint]]\nname = \"F\"\nlisten = \"127.0.0.1:0\"\n"
                           "[endpoint.store.Trace]\nfile = \"\"\n";
    const ostrin::ConfigResult result = ostrin::LoadConfigFile(path);
    ASSERT_TRUE(result.config) << result.error;
    // "../lib" climbs out of the file's folder and the result is expected in shortened form. With
    // the folder /tmp/host-config-abc123, "../lib/connector.so" becomes /tmp/lib/connector.so.
    const std::string parent = std::filesystem::path(folder).parent_path().string();
    // Neither this folder nor the libraries are created by the test: paths are worked out as text,
    // and reading the configuration does not need them to exist.
    EXPECT_EQ(result.config->log, folder + "/logs/host.log");
    EXPECT_EQ(result.config->connector, parent + "/lib/connector.so");
    EXPECT_EQ(result.config->region, "/opt/region.so");
    // The trace file is rewritten too, although the store otherwise hands its items on as given.
    // The leading "./" is dropped.
    EXPECT_EQ(result.config->endpoints.at(0).store.at({"Trace", "file"}), folder + "/e-trace.log");
    EXPECT_EQ(result.config->endpoints.at(1).store.at({"Trace", "file"}), "") << "no file stays no file";

    // Text without a file, as the built-in configuration is, keeps them as
    // they are: from the working directory.
    const ostrin::ConfigResult text = ostrin::ParseConfigText(
        "[host]\nlog = \"host.log\"\n[[endpoint]]\nname = \"E\"\nlisten = \"127.0.0.1:0\"\n", "text");
    ASSERT_TRUE(text.config) << text.error;
    EXPECT_EQ(text.config->log, "host.log");
    std::filesystem::remove_all(folder);
}

// "journal" is the journal's form of standard error, never a file beside
// the configuration; the user is one the system knows, and where the file
// names it is kept for the start's refusal.
TEST(HostConfig, TheJournalIsNoFileAndTheUserIsKeptWithItsPlace)
{
    std::string folder = ::testing::TempDir() + "host-config-XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string path = folder + "/host.toml";
    std::ofstream(path) << "[host]\nlog = \"journal\"\nuser = \"root\"\n"
                           "[[endpoint]]\nname = \"E\"\nlisten = \"127.0.0.1:0\"\n";
    const ostrin::ConfigResult result = ostrin::LoadConfigFile(path);
    ASSERT_TRUE(result.config) << result.error;
    // Treated as a relative path, this would have become the folder followed by /journal.
    EXPECT_EQ(result.config->log, "journal");
    // root serves as the user here because it is found on practically every Unix system, and an
    // unknown name would be refused.
    EXPECT_EQ(result.config->user, "root");
    EXPECT_EQ(result.config->userAt, path + ":3: host.user");
    std::filesystem::remove_all(folder);
}

TEST(HostConfig, AnEmptyFileAndAFolderAreFaultsOfTheFile)
{
    std::string folder = ::testing::TempDir() + "host-config-XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    // Opening for writing creates the file, and closing it at once leaves it with no bytes.
    std::ofstream(folder + "/empty.toml").close();
    EXPECT_EQ(ostrin::LoadConfigFile(folder + "/empty.toml").error,
              folder + "/empty.toml:1: endpoint: the file holds no configuration: at least one [[endpoint]] is needed");
    // A folder has no text to parse, so the message carries the system's reason and no line
    // number, unlike that of the empty file.
    EXPECT_EQ(ostrin::LoadConfigFile(folder).error, folder + ": cannot read the file: Is a directory");
    std::filesystem::remove_all(folder);
}

// Keeps the documentation honest: the first toml block of the README is parsed as it stands, so a
// renamed key or a stricter check that breaks the example fails here.
TEST(HostConfig, TheReadmesExampleIsAConfigurationThatReads)
{
    std::ifstream readme(README_FILE);
    // The extra parentheses around the first iterator keep this from being parsed as the
    // declaration of a function.
    const std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
    const size_t begin = text.find("```toml\n");
    // This also catches a README that could not be opened: the text is then empty and holds no
    // block.
    ASSERT_NE(begin, std::string::npos);
    // 8 is the length of the opening fence with its line break. The search starts behind it, or it
    // would find the opening fence again and not the closing one.
    const size_t end = text.find("```", begin + 8);
    // With begin at 100 and end at 400 this takes the 292 characters from 108 on. Line numbers in
    // an error therefore count from the start of the block, not of the README.
    const ostrin::ConfigResult result = ostrin::ParseConfigText(text.substr(begin + 8, end - begin - 8), "README.md");
    ASSERT_TRUE(result.config) << result.error;
    EXPECT_THAT(result.warnings, IsEmpty());
    EXPECT_EQ(result.config->endpoints.at(0).store.at({"Trace", "data-trace"}), "dump");
    EXPECT_EQ(result.config->connector, "") << "a placeholder is commented out, so the example runs as pasted";
    EXPECT_EQ(result.config->region, "");
}

// The reason is the system's text for a missing file, and as with a folder there is no line to
// name.
TEST(HostConfig, AFileThatCannotBeReadIsNamed)
{
    const ostrin::ConfigResult result = ostrin::LoadConfigFile("/nonexistent/host.toml");
    EXPECT_FALSE(result.config);
    EXPECT_EQ(result.error, "/nonexistent/host.toml: cannot read the file: No such file or directory");
}

TEST(HostConfig, SplitsHostAndPort)
{
    // The result is compared directly with a pair; an empty result equals no pair, so a refusal
    // fails here as well.
    EXPECT_EQ(ostrin::SplitHostPort("127.0.0.1:2006"), std::make_pair(std::string("127.0.0.1"), uint16_t{2006}));
    // The brackets only mark where an IPv6 address ends and are not part of the host that is
    // returned. Port 0 passes, since whether it is allowed depends on listen or connect and is
    // decided elsewhere.
    EXPECT_EQ(ostrin::SplitHostPort("[::1]:0"), std::make_pair(std::string("::1"), uint16_t{0}));
    EXPECT_EQ(ostrin::SplitHostPort("localhost:80"), std::make_pair(std::string("localhost"), uint16_t{80}));
    // These lack a port, a host or a bracket's colon, or have a port that is too large for 16 bits
    // or followed by other characters. "::1:80" is refused because without brackets the last group
    // could belong to the address.
    for (const char *bad : {"127.0.0.1", ":80", "host:", "host:65536", "::1:80", "[::1]80", "h:8x"})
        EXPECT_FALSE(ostrin::SplitHostPort(bad)) << bad;
}

// Builds the socket address of a peer from its text, as PeerAllowed expects it, without opening a
// connection.
sockaddr_storage Peer(const char *address)
{
    sockaddr_storage peer{};
    if (inet_pton(AF_INET, address, &reinterpret_cast<sockaddr_in &>(peer).sin_addr) == 1) {
        peer.ss_family = AF_INET;
    } else {
        inet_pton(AF_INET6, address, &reinterpret_cast<sockaddr_in6 &>(peer).sin6_addr);
        peer.ss_family = AF_INET6;
    }
    return peer;
}

TEST(AddressFilter, AdmitsPeersInsideTheRangesOnly)
{
    // A prefix of 17 ends inside the third byte, so the filter has to compare single bits and not
    // just whole bytes. With /8 or /16 alone a mistake there would go unnoticed.
    const std::vector<ostrin::AddressRange> ranges = {*ostrin::ParseAddressRange("10.1.0.0/17"),
                                                      *ostrin::ParseAddressRange("fd00::/8")};
    const std::pair<const char *, bool> cases[] = {
        {"10.1.127.255", true}, {"10.1.128.0", false}, {"10.2.0.1", false},  {"::ffff:10.1.0.9", true},
        {"fdab::1", true},      {"fe80::1", false},    {"127.0.0.1", false},
    };
    for (const auto &[address, allowed] : cases)
        EXPECT_EQ(ostrin::PeerAllowed(ranges, Peer(address)), allowed) << address;
    EXPECT_TRUE(ostrin::PeerAllowed(ostrin::LoopbackRanges(), Peer("127.8.9.10")));
    EXPECT_TRUE(ostrin::PeerAllowed(ostrin::LoopbackRanges(), Peer("::1")));
    // A prefix of 0 compares no bits, so any IPv4 peer is admitted.
    EXPECT_TRUE(ostrin::PeerAllowed({*ostrin::ParseAddressRange("0.0.0.0/0")}, Peer("192.0.2.1")));
    // A slash needs a number behind it, no larger than the address has bits: 128 for IPv6. A range
    // also takes no host names, so "localhost" is refused here although SplitHostPort accepts it.
    for (const char *bad : {"10.0.0.0/", "10.0.0.0/x", "::1/129", "10.0.0", "localhost"})
        EXPECT_FALSE(ostrin::ParseAddressRange(bad)) << bad;
}

} // namespace
} // namespace runtime_test
