// Reading the host's configuration: every key, the defaults, and one clear
// line for each kind of mistake.
#include <arpa/inet.h>

#include <fstream>

#include "platform/ostrin/address_filter.h"
#include "platform/ostrin/host_config.h"
#include "tests/runtime/runtime_fixture.h"

namespace runtime_test {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(HostConfig, ReadsEveryKey)
{
    const ostrin::ConfigResult result = ostrin::ParseConfigText(R"(
[host]
log = "host.log"
max_request = 4096
send_timeout = 5
max_conversations = 3
ebcdic = "IBM1047"
connector = "/opt/connector.so"
region = "/opt/region.so"

[local.Vandr]
Name = "PROD"

[[endpoint]]
name = "ISC9"
detail = "peers"
type = 1
connect = "[::1]:4000"
allow = ["10.1.0.0/16", "::1"]
[endpoint.store.Operation]
timeout = 60
[endpoint.store.Trace]
trace = "yes"
)",
                                                                "good.toml");
    ASSERT_TRUE(result.config) << result.error;
    const ostrin::HostConfig &config = *result.config;
    EXPECT_EQ(config.log, "host.log");
    EXPECT_EQ(config.maxRequest, 4096u);
    EXPECT_EQ(config.sendTimeout, 5);
    EXPECT_EQ(config.maxConversations, 3u);
    EXPECT_EQ(config.ebcdic, "IBM1047");
    EXPECT_EQ(config.connector, "/opt/connector.so");
    EXPECT_EQ(config.region, "/opt/region.so");
    EXPECT_THAT(config.local, ElementsAre(Pair(Pair("Vandr", "Name"), "PROD")));
    ASSERT_EQ(config.endpoints.size(), 1u);
    const ostrin::EndpointConfig &endpoint = config.endpoints[0];
    EXPECT_EQ(endpoint.name, "ISC9");
    EXPECT_EQ(endpoint.detail, "peers");
    EXPECT_EQ(endpoint.type, 1u);
    EXPECT_EQ(endpoint.connect, "[::1]:4000");
    EXPECT_EQ(endpoint.listen, "");
    ASSERT_EQ(endpoint.allow.size(), 2u);
    EXPECT_EQ(endpoint.allow[0].prefixLength, 16u);
    EXPECT_EQ(endpoint.allow[1].prefixLength, 128u);
    EXPECT_THAT(endpoint.store,
                ElementsAre(Pair(Pair("Operation", "timeout"), "60"), Pair(Pair("Trace", "trace"), "yes")));
}

TEST(HostConfig, TheBuiltInConfigurationServesCtgAndIscOnLoopback)
{
    const ostrin::ConfigResult result = ostrin::BuiltInConfig();
    ASSERT_TRUE(result.config) << result.error;
    const ostrin::HostConfig &config = *result.config;
    EXPECT_EQ(config.log, "-");
    EXPECT_EQ(config.maxRequest, 67108864u);
    EXPECT_EQ(config.sendTimeout, 30);
    EXPECT_EQ(config.maxConversations, 1000u);
    EXPECT_EQ(config.ebcdic, "IBM037");
    EXPECT_THAT(config.local, ElementsAre(Pair(Pair("Vandr", "Name"), "DEMO")));
    ASSERT_EQ(config.endpoints.size(), 2u);
    EXPECT_EQ(config.endpoints[0].listen, "127.0.0.1:2006");
    EXPECT_EQ(config.endpoints[0].type, 2u);
    EXPECT_EQ(config.endpoints[1].listen, "127.0.0.1:2007");
    EXPECT_EQ(config.endpoints[1].type, 1u);
    for (const ostrin::EndpointConfig &endpoint : config.endpoints) {
        EXPECT_EQ(endpoint.allow.size(), 2u) << "loopback only";
        EXPECT_EQ(endpoint.store.at({"Trace", "trace"}), "no");
    }
}

struct BadConfig {
    const char *text;
    const char *error;
};

void PrintTo(const BadConfig &config, std::ostream *out)
{
    *out << config.error;
}

class BadConfigTest : public ::testing::TestWithParam<BadConfig> {};

TEST_P(BadConfigTest, NamesTheFileTheLineAndTheKey)
{
    const ostrin::ConfigResult result = ostrin::ParseConfigText(GetParam().text, "bad.toml");
    EXPECT_FALSE(result.config);
    EXPECT_EQ(result.error, GetParam().error);
}

constexpr char endpointLines[] = "[[endpoint]]\nname = \"E\"\nlisten = \"127.0.0.1:0\"\n";

INSTANTIATE_TEST_SUITE_P(
    Mistakes, BadConfigTest,
    ::testing::Values(
        BadConfig{"[host]\nmax_request = \"big\"\n", "bad.toml:2: host.max_request: must be an integer"},
        BadConfig{"[host]\nmax_requests = 5\n", "bad.toml:2: host.max_requests: unknown key"},
        BadConfig{"[host]\nmax_request = 0\n", "bad.toml:2: host.max_request: must lie between 1 and 4294967295"},
        BadConfig{"[host]\nsend_timeout = -1\n", "bad.toml:2: host.send_timeout: must lie between 0 and 2147483647"},
        BadConfig{"[host]\nebcdic = \"EBCDIC-NOWHERE\"\n",
                  "bad.toml:2: host.ebcdic: iconv knows no code page \"EBCDIC-NOWHERE\""},
        BadConfig{"[host]\nlog = 1\n", "bad.toml:2: host.log: must be a string"},
        BadConfig{"[hosts]\nlog = \"-\"\n", "bad.toml:1: hosts: unknown key"},
        BadConfig{"[host]\nlog = \"-\"\n", "bad.toml:1: endpoint: no [[endpoint]] is configured"},
        BadConfig{"[[endpoint]]\nname = \"E\"\nlisten = \"nowhere\"\n",
                  "bad.toml:3: endpoint[1].listen: \"nowhere\" is not host:port"},
        BadConfig{"[[endpoint]]\nname = \"E\"\nconnect = \"127.0.0.1:0\"\n",
                  "bad.toml:3: endpoint[1].connect: \"127.0.0.1:0\" needs a port other than 0"},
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
        BadConfig{"[local]\nVandr = \"DEMO\"\n", "bad.toml:2: local.Vandr: must be a table"},
        BadConfig{"[host\nlog = \"-\"\n", "bad.toml:1: Error while parsing table header: expected ']', saw '\\n'"}));

TEST(HostConfig, TheReadmesExampleIsAConfigurationThatReads)
{
    std::ifstream readme(README_FILE);
    const std::string text((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
    const size_t begin = text.find("```toml\n");
    ASSERT_NE(begin, std::string::npos);
    const size_t end = text.find("```", begin + 8);
    const ostrin::ConfigResult result = ostrin::ParseConfigText(text.substr(begin + 8, end - begin - 8), "README.md");
    ASSERT_TRUE(result.config) << result.error;
    EXPECT_EQ(result.config->endpoints.at(0).store.at({"Trace", "data-trace"}), "dump");
}

TEST(HostConfig, AFileThatCannotBeReadIsNamed)
{
    const ostrin::ConfigResult result = ostrin::LoadConfigFile("/nonexistent/host.toml");
    EXPECT_FALSE(result.config);
    EXPECT_EQ(result.error, "/nonexistent/host.toml: cannot read the file: No such file or directory");
}

TEST(HostConfig, SplitsHostAndPort)
{
    EXPECT_EQ(ostrin::SplitHostPort("127.0.0.1:2006"), std::make_pair(std::string("127.0.0.1"), uint16_t{2006}));
    EXPECT_EQ(ostrin::SplitHostPort("[::1]:0"), std::make_pair(std::string("::1"), uint16_t{0}));
    EXPECT_EQ(ostrin::SplitHostPort("localhost:80"), std::make_pair(std::string("localhost"), uint16_t{80}));
    for (const char *bad : {"127.0.0.1", ":80", "host:", "host:65536", "::1:80", "[::1]80", "h:8x"})
        EXPECT_FALSE(ostrin::SplitHostPort(bad)) << bad;
}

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
    EXPECT_TRUE(ostrin::PeerAllowed({*ostrin::ParseAddressRange("0.0.0.0/0")}, Peer("192.0.2.1")));
    for (const char *bad : {"10.0.0.0/", "10.0.0.0/x", "::1/129", "10.0.0", "localhost"})
        EXPECT_FALSE(ostrin::ParseAddressRange(bad)) << bad;
}

} // namespace
} // namespace runtime_test
