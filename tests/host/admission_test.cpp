// Who ostrin-host serves when peers crowd it: the bound on conversations per
// peer address, the connections reset before they were served, and the log
// lines a flood of refused connections gets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host/host_process.h"

namespace host_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// A connection from the given loopback address (any of 127.0.0.0/8 reaches
// the host's 127.0.0.1).
int ConnectFrom(const char *from, uint16_t port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in host{};
    host.sin_family = AF_INET;
    host.sin_port = htons(port);
    host.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(socket, reinterpret_cast<const sockaddr *>(&local), sizeof local), 0);
    EXPECT_EQ(connect(socket, reinterpret_cast<const sockaddr *>(&host), sizeof host), 0);
    return socket;
}

size_t Count(const std::vector<std::string> &lines, const std::string &text)
{
    size_t count = 0;
    for (const std::string &line : lines)
        count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

struct PerPeer {
    const char *name;
    std::string hostKeys;
    std::string ctgKeys;
    bool thirdServed; // a third conversation from 127.0.0.1
};

void PrintTo(const PerPeer &bound, std::ostream *out)
{
    *out << bound.name;
}

class PerPeerBound : public ::testing::TestWithParam<PerPeer> {};

// Two conversations from 127.0.0.1 are held; a third from there is closed at
// once under a bound of 2 while 127.0.0.2 is still served, and once one of
// the two has ended its address may open another.
TEST_P(PerPeerBound, AThirdConversationFromOneAddress)
{
    const PerPeer &bound = GetParam();
    HostProcess host;
    host.WriteConfig(BaseConfig(host, bound.hostKeys, bound.ctgKeys));
    host.Start();
    const uint16_t port = host.Port("CTG1");
    std::vector<int> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(ConnectFrom("127.0.0.1", port));
        ASSERT_TRUE(Echoed(held.back(), "held"));
    }
    const int third = ConnectFrom("127.0.0.1", port);
    const int other = ConnectFrom("127.0.0.2", port);
    EXPECT_TRUE(Echoed(other, "from another address"));
    if (bound.thirdServed) {
        EXPECT_TRUE(Echoed(third, "no bound"));
    } else {
        EXPECT_TRUE(WaitClosed(third));
        EXPECT_TRUE(host.WaitForLog("for listener CTG1: 127.0.0.1 already has 2 conversations, "
                                    "max_conversations_per_peer"));
        close(held.front());
        held.erase(held.begin());
        EXPECT_TRUE(host.WaitUntil([&] {
            const int again = ConnectFrom("127.0.0.1", port);
            const bool served = Echoed(again, "after one ended");
            close(again);
            return served;
        })) << "the ended conversation no longer counts";
    }
    for (int socket : held)
        close(socket);
    close(third);
    close(other);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, PerPeerBound,
    ::testing::Values(PerPeer{"configured", "", "max_conversations_per_peer = 2\n", false},
                      PerPeer{"aQuarterOfMaxConversations", "max_conversations = 8\n", "", false},
                      PerPeer{"zeroIsNone", "max_conversations = 8\n", "max_conversations_per_peer = 0\n", true}),
    [](const auto &info) { return std::string(info.param.name); });

// The lines "left out" say how many; with the ones written they account for
// every refused connection.
uint64_t RefusalsLogged(const std::vector<std::string> &log)
{
    static const std::regex leftOut("and ([0-9]+) more like it in the last second");
    uint64_t count = Count(log, "ostrin: refused a conversation from 127.0.0.1:");
    for (const std::string &line : log)
        if (std::smatch match; std::regex_search(line, match, leftOut))
            count += std::stoull(match[1]);
    return count;
}

TEST(Admission, AFloodOfRefusedConnectionsGetsAFewLinesAndACount)
{
    HostProcess host;
    host.WriteConfig(BaseConfig(host, "", "allow = [\"10.0.0.0/8\"]\n"));
    host.Start();
    for (int i = 0; i < 50; ++i) {
        const int socket = ConnectTo(host.Port("CTG1"));
        EXPECT_TRUE(WaitClosed(socket));
        close(socket);
    }
    EXPECT_TRUE(host.WaitUntil([&] { return RefusalsLogged(host.Log()) == 50; })) << RefusalsLogged(host.Log());
    const std::vector<std::string> log = host.Log();
    EXPECT_EQ(Count(log, "ostrin: refused a conversation from 127.0.0.1:"), 5u);
    EXPECT_THAT(log, Contains(HasSubstr("ostrin: refused a conversation for listener CTG1: peer not authorised ... "
                                        "and ")));
    EXPECT_LE(Count(log, "more like it in the last second"), 3u) << "one a second";
    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitExit(), 0);
    EXPECT_THAT(host.Log(), Contains(HasSubstr("ostrin: connections not served: 50 refused by allow, 0 over "
                                               "max_conversations, 0 over max_conversations_per_peer, 0 gone")));
}

// Peers that reset their connections at once (SO_LINGER 0) are gone before
// the host serves them: counted, not reported as peers it refused.
TEST(Admission, ConnectionsResetAtOnceEndQuietly)
{
    HostProcess host;
    host.WriteConfig(BaseConfig(host));
    host.Start();
    for (int i = 0; i < 20; ++i) {
        const int socket = ConnectTo(host.Port("CTG1"));
        const linger reset{1, 0};
        setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(socket);
    }
    const int after = ConnectTo(host.Port("CTG1"));
    EXPECT_TRUE(Echoed(after, "after the resets"));
    close(after);
    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitExit(), 0);
    const std::vector<std::string> log = host.Log();
    EXPECT_THAT(log, Not(Contains(HasSubstr("not authorised"))));
    EXPECT_THAT(log, Not(Contains(HasSubstr("from :"))));
    EXPECT_THAT(log, Not(Contains(HasSubstr("error"))));
    EXPECT_THAT(log, Contains(HasSubstr(", 20 gone before they were served")));
}

} // namespace
} // namespace host_test
