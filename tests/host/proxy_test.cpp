// ostrin-host behind a load balancer: a listener with proxy_protocol = true
// behind a real HAProxy sending the header in either form, where the
// client's own address is what allow, the access log and the log see; and
// the bad headers a peer of the test's own writes by hand, each ending its
// conversation with one line while good ones beside it are served.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host/haproxy.h"
#include "tests/host/host_process.h"

namespace host_test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

uint16_t LocalPort(int socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

std::vector<std::string> Containing(const std::vector<std::string> &lines, const std::string &text)
{
    std::vector<std::string> found;
    for (const std::string &line : lines)
        if (line.find(text) != std::string::npos)
            found.push_back(line);
    return found;
}

struct Form {
    const char *name;
    const char *serverOptions;
};

void PrintTo(const Form &form, std::ostream *out)
{
    *out << form.name;
}

class BehindHaproxy : public ::testing::TestWithParam<Form> {};

// A client from 127.0.0.5 is served through HAProxy (whose connections come
// from 127.0.0.2) and the access log shows the client with the balancer
// beside it; a client from 127.0.0.6 is refused by allow although the
// balancer's own address is allowed.
TEST_P(BehindHaproxy, TheClientsAddressIsThePeersForTheAccessLogAndAllow)
{
    HostProcess host;
    host.WriteConfig(BaseConfig(host, "access_log = \"" + host.Path("access.log") + "\"\n",
                                "proxy_protocol = true\nproxy_allow = [\"127.0.0.2/32\"]\n"
                                "allow = [\"127.0.0.5/32\", \"127.0.0.2/32\"]\n"));
    host.Start();
    Haproxy haproxy(host, host.Port("CTG1"), GetParam().serverOptions);
    const int client = ConnectFrom("127.0.0.5", haproxy.Port());
    EXPECT_TRUE(Echoed(client, "through the balancer"));
    const std::string clientPort = std::to_string(LocalPort(client));
    close(client);
    EXPECT_TRUE(host.WaitUntil([&] { return !Containing(host.Lines("access.log"), "peer=127.0.0.5:").empty(); }));
    EXPECT_THAT(host.Lines("access.log"),
                Contains(AllOf(HasSubstr("endpoint=CTG1 peer=127.0.0.5:" + clientPort + " "), HasSubstr(" requests=1 "),
                               HasSubstr(" end=closed via=127.0.0.2:"))));

    const int stranger = ConnectFrom("127.0.0.6", haproxy.Port());
    EXPECT_TRUE(WaitClosed(stranger));
    const std::string strangerPort = std::to_string(LocalPort(stranger));
    close(stranger);
    EXPECT_TRUE(host.WaitForLog("ostrin: refused a conversation from 127.0.0.6:" + strangerPort + " via 127.0.0.2:"));
    EXPECT_THAT(host.Log(), Contains(AllOf(HasSubstr("ostrin: refused a conversation from 127.0.0.6:" + strangerPort),
                                           HasSubstr(" for listener CTG1: peer not authorised"))));
    EXPECT_THAT(host.Log(), Not(Contains(HasSubstr("conversation from 127.0.0.2:"))));

    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitExit(), 0);
    EXPECT_THAT(host.Log(), Contains(HasSubstr("ostrin: PROXY statistics of endpoint CTG1: headers 2 ok")));
    EXPECT_THAT(host.Log(), Contains(AllOf(HasSubstr("ostrin: statistics of endpoint CTG1: "),
                                           HasSubstr("1 accepted"), HasSubstr("refused_by_allow 1"))));
    EXPECT_THAT(host.Lines("access.log"), Not(Contains(HasSubstr("peer=127.0.0.6:"))))
        << "a connection refused is not served";
}

INSTANTIATE_TEST_SUITE_P(Forms, BehindHaproxy,
                         ::testing::Values(Form{"version1", "send-proxy"}, Form{"version2", "send-proxy-v2"}),
                         [](const auto &info) { return std::string(info.param.name); });

// proxy_allow changes at a reload: a sender refused before it is believed
// after, its header taken and its conversation served.
TEST(ProxyHeader, ProxyAllowAppliesAtAReload)
{
    HostProcess host;
    const auto config = [&](const char *senders) {
        return BaseConfig(host, "", std::string("proxy_protocol = true\nproxy_allow = [\"") + senders + "\"]\n");
    };
    host.WriteConfig(config("127.0.0.9/32"));
    host.Start();
    const Bytes header = Text("PROXY TCP4 127.0.0.8 127.0.0.1 4000 2006\r\n");
    const int before = ConnectTo(host.Port("CTG1"));
    SendAll(before, header);
    EXPECT_TRUE(WaitClosed(before));
    close(before);
    EXPECT_TRUE(host.WaitForLog("for listener CTG1: PROXY header refused: the sender is not in proxy_allow"));
    host.WriteConfig(config("127.0.0.1/32"));
    host.Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog("ostrin: re-read the configuration from "));
    const int after = ConnectTo(host.Port("CTG1"));
    SendAll(after, header);
    EXPECT_TRUE(Echoed(after, "believed after the reload"));
    close(after);
}

Bytes V2(uint8_t command, uint8_t family, const Bytes &block, int length = -1)
{
    Bytes bytes = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, command, family};
    const size_t announced = length < 0 ? block.size() : static_cast<size_t>(length);
    bytes.push_back(static_cast<uint8_t>(announced >> 8));
    bytes.push_back(static_cast<uint8_t>(announced));
    bytes.insert(bytes.end(), block.begin(), block.end());
    return bytes;
}

// 127.0.0.8:4000 to 127.0.0.1:2006.
const Bytes inetBlock = {127, 0, 0, 8, 127, 0, 0, 1, 0x0F, 0xA0, 0x07, 0xD6};

struct BadInput {
    const char *name;
    Bytes bytes;
    bool endStream; // the peer closes its side after the bytes
    const char *result; // as the PROXY statistics count it
    const char *line;   // after "PROXY header refused: "
};

// Each kind a listener that expects a header refuses, and what its line says.
const std::vector<BadInput> badInputs = {
    {"noHeader", CtgPacket(Text("no header")), false, "missing",
     "the connection does not begin with one (its first byte is 0x00)"},
    {"v1WithoutCrlf", Text("PROXY TCP4 " + std::string(96, '1')), false, "malformed",
     "version 1 has no CRLF within 107 bytes"},
    {"v1AddressThatDoesNotParse", Text("PROXY TCP4 127.0.0.300 127.0.0.1 4000 2006\r\n"), false, "malformed",
     "version 1 TCP4 addresses that are not IPv4 addresses"},
    {"v1PortOutOfRange", Text("PROXY TCP4 127.0.0.8 127.0.0.1 99999 2006\r\n"), false, "malformed",
     "version 1 ports that are not 0 to 65535"},
    {"v2BadVersion", V2(0x31, 0x11, inetBlock), false, "malformed", "version 3 after the version 2 signature"},
    {"v2BadCommand", V2(0x2F, 0x11, inetBlock), false, "malformed", "version 2 command 15 is neither LOCAL nor PROXY"},
    {"v2LyingLength", V2(0x21, 0x21, inetBlock), false, "malformed",
     "version 2 length 12 is less than the 36 bytes of its IPv6 addresses"},
    {"v1CutShort", Text("PROXY TCP4 127.0.0.8"), true, "closed", "the peer closed the connection after 20 bytes of it"},
    {"v2CutInsideItsFields", V2(0x21, 0x11, inetBlock, 100), true, "closed",
     "the peer closed the connection after 28 bytes of it"},
    {"stalled", Text("PROXY TCP4 127."), false, "timeout",
     "no whole header within proxy_timeout (1 s), 15 bytes of it came"},
};

// The summary's words for the counts of each result, in its order.
std::string ProxySummary(std::map<std::string, int> counts)
{
    std::string text = "headers " + std::to_string(counts["ok"]) + " ok";
    for (const char *result : {"local", "missing", "malformed", "timeout", "closed", "refused_sender"})
        if (counts[result] != 0)
            text += ", " + std::to_string(counts[result]) + " " + result;
    return text;
}

// CTG1 expects a header, within 1 s, and holds each client address to one
// conversation; ISC1 expects one from 127.0.0.9 alone; CTG2 and ISC2 expect
// none.
std::string BadInputConfig(const HostProcess &host)
{
    return BaseConfig(host, "access_log = \"" + host.Path("access.log") + "\"\n",
                      "proxy_protocol = true\nproxy_timeout = 1\nmax_conversations_per_peer = 1\n",
                      "proxy_protocol = true\nproxy_allow = [\"127.0.0.9/32\"]\n") +
           "\n[[endpoint]]\nname = \"CTG2\"\ntype = 2\nlisten = \"127.0.0.1:0\"\n"
           "\n[[endpoint]]\nname = \"ISC2\"\ntype = 1\nlisten = \"127.0.0.1:0\"\n";
}

TEST(ProxyHeader, EachBadInputEndsItsConversationWithOneLineAndOthersAreServed)
{
    HostProcess host;
    host.WriteConfig(BadInputConfig(host));
    host.Start();
    const uint16_t port = host.Port("CTG1");

    // The header and the first request in one segment: the request stays
    // for the receive. The same client address again is over its bound,
    // although every connection here comes from 127.0.0.1.
    const int held = ConnectTo(port);
    SendAll(held, Join({Text("PROXY TCP4 127.0.0.7 127.0.0.1 4000 2006\r\n"), CtgPacket(Text("first"))}));
    EXPECT_EQ(ReceiveExactly(held, CtgPacket(Text("first")).size()), CtgPacket(Text("first")));
    const int again = ConnectTo(port);
    SendAll(again, Text("PROXY TCP4 127.0.0.7 127.0.0.1 4001 2006\r\n"));
    EXPECT_TRUE(WaitClosed(again));
    EXPECT_TRUE(host.WaitForLog("ostrin: closed a conversation from 127.0.0.7:4001 via 127.0.0.1:" +
                                std::to_string(LocalPort(again)) +
                                " for listener CTG1: 127.0.0.7 already has 1 conversations, "
                                "max_conversations_per_peer"));
    close(again);
    // A binary header with fields behind its addresses, sent a byte at a
    // time; and the balancer's health check (LOCAL), which keeps its own
    // address.
    const int binary = ConnectTo(port);
    for (const uint8_t byte : V2(0x21, 0x11, Join({inetBlock, Bytes{0x04, 0x00, 0x02, 0xAA, 0xBB}})))
        SendAll(binary, {byte});
    EXPECT_TRUE(Echoed(binary, "binary"));
    const int local = ConnectTo(port);
    SendAll(local, Join({V2(0x20, 0x00, {}), CtgPacket(Text("health"))}));
    EXPECT_EQ(ReceiveExactly(local, CtgPacket(Text("health")).size()), CtgPacket(Text("health")));
    const std::string localPort = std::to_string(LocalPort(local));
    close(local);

    std::map<std::string, int> counts = {{"ok", 3}, {"local", 1}};
    for (const BadInput &input : badInputs) {
        SCOPED_TRACE(input.name);
        const int socket = ConnectTo(port);
        const std::string peer = "127.0.0.1:" + std::to_string(LocalPort(socket)) + " ";
        SendAll(socket, input.bytes);
        if (input.endStream)
            shutdown(socket, SHUT_WR);
        EXPECT_TRUE(WaitClosed(socket));
        close(socket);
        const std::string line = "conversation from " + peer + "for listener CTG1: PROXY header refused: " + input.line;
        EXPECT_TRUE(host.WaitForLog(line));
        EXPECT_EQ(Containing(host.Log(), peer).size(), 1u) << "one line, and nothing from the connector";
        ++counts[input.result];
    }

    // A balancer's TCP check: it connects and goes without a byte.
    const int check = ConnectTo(port);
    const std::string checkPeer = "127.0.0.1:" + std::to_string(LocalPort(check)) + " ";
    close(check);
    EXPECT_TRUE(host.WaitUntil([&] { return !Containing(host.Lines("access.log"), "peer=" + checkPeer).empty(); }));
    ++counts["closed"];

    const int stranger = ConnectTo(host.Port("ISC1"));
    SendAll(stranger, Text("PROXY TCP4 127.0.0.8 127.0.0.1 4000 2007\r\n"));
    EXPECT_TRUE(WaitClosed(stranger));
    EXPECT_TRUE(host.WaitForLog("ostrin: refused a conversation from 127.0.0.1:" + std::to_string(LocalPort(stranger)) +
                                " for listener ISC1: PROXY header refused: the sender is not in proxy_allow"));
    close(stranger);
    struct Plain {
        const char *endpoint;
        Bytes bytes;
        const char *where;
    };
    for (const Plain &plain : {Plain{"CTG2", Text("PROXY TCP4 127.0.0.8 127.0.0.1 4000 2006\r\n"), "a CTG header"},
                               Plain{"ISC2", V2(0x21, 0x11, inetBlock), "a P2P message's count"}}) {
        const int socket = ConnectTo(host.Port(plain.endpoint));
        SendAll(socket, plain.bytes);
        EXPECT_TRUE(WaitClosed(socket));
        close(socket);
        EXPECT_TRUE(host.WaitForLog(std::string(" for listener ") + plain.endpoint +
                                    ": the peer sends a PROXY header, and the listener does not expect one: a PROXY "
                                    "protocol header came where " +
                                    plain.where + " belongs"));
    }

    EXPECT_TRUE(Echoed(held, "still served"));
    EXPECT_TRUE(Echoed(binary, "binary still served"));
    close(held);
    close(binary);
    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitExit(), 0);
    EXPECT_THAT(host.Log(), Contains(HasSubstr("ostrin: PROXY statistics of endpoint CTG1: " + ProxySummary(counts))));
    EXPECT_THAT(host.Log(), Contains(HasSubstr("ostrin: PROXY statistics of endpoint ISC1: headers 0 ok, 1 "
                                               "refused_sender")));
    EXPECT_THAT(host.Log(), Not(Contains(HasSubstr("PROXY statistics of endpoint CTG2"))));
    const std::vector<std::string> access = host.Lines("access.log");
    EXPECT_THAT(access, Contains(AllOf(HasSubstr("peer=127.0.0.7:4000 "), HasSubstr(" requests=2 "),
                                       HasSubstr(" via=127.0.0.1:"))));
    EXPECT_THAT(access, Contains(AllOf(HasSubstr("peer=127.0.0.8:4000 "), HasSubstr(" via=127.0.0.1:"))));
    EXPECT_THAT(access, Contains(AllOf(HasSubstr("peer=127.0.0.1:" + localPort + " "), Not(HasSubstr("via=")))));
    EXPECT_THAT(access, Contains(HasSubstr(" end=proxy_header")));
    EXPECT_THAT(access, Contains(AllOf(HasSubstr("peer=" + checkPeer), HasSubstr(" end=closed"))));
    EXPECT_THAT(Containing(host.Log(), checkPeer), ::testing::IsEmpty()) << "a check that sent nothing has no line";
}

} // namespace
} // namespace host_test
