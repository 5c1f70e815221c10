// The statistics' summary in ostrin-host's log: on SIGUSR1 while
// conversations run, and at the shutdown, with every connection counted by
// how it ended.
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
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

bool Logged(const std::vector<std::string> &log, const std::string &text)
{
    return std::any_of(log.begin(), log.end(), [&](const std::string &line) { return line.find(text) != line.npos; });
}

// CTG1 holds one conversation at most: one served (a request, then two sent
// in one piece, each counted as it is held whole) and held, one closed over
// max_conversations; ISC1 refuses 127.0.0.1 by its allow list. SIGUSR1 shows
// the live conversation's traffic; the shutdown's summary shows how each
// ended, before the host's last line.
TEST(Statistics, TheSummaryOnSIGUSR1AndAtTheShutdownCountsEveryEnd)
{
    HostProcess host;
    host.WriteConfig(BaseConfig(host, "max_conversations = 1\n", "max_conversations_per_peer = 0\n",
                                "allow = [\"10.0.0.0/8\"]\n"));
    host.Start();
    const Bytes request = CtgPacket(Text("held"));
    const int served = ConnectTo(host.Port("CTG1"));
    SendAll(served, request);
    ASSERT_EQ(ReceiveExactly(served, request.size()), request);
    SendAll(served, Join({request, request}));
    ASSERT_EQ(ReceiveExactly(served, 2 * request.size()), Join({request, request}));
    const int overMost = ConnectTo(host.Port("CTG1"));
    EXPECT_TRUE(WaitClosed(overMost));
    const int refused = ConnectTo(host.Port("ISC1"));
    EXPECT_TRUE(WaitClosed(refused));

    // A reply is counted once it has gone, which may be just after its peer
    // has it: asked again until the count has caught up.
    EXPECT_TRUE(host.WaitUntil([&] {
        host.Signal(SIGUSR1);
        return Logged(host.Log(), "ostrin: statistics of endpoint CTG1: 1 open, 1 accepted, 3 requests, 3 replies, 0 "
                                  "direct sends, 48 bytes in, 48 bytes out, 0 sends timed out; ended: "
                                  "over_max_conversations 1; request 0: none");
    }));
    EXPECT_TRUE(host.WaitForLog("ostrin: statistics: up "));

    close(served);
    EXPECT_TRUE(host.WaitUntil([&] {
        host.Signal(SIGUSR1);
        return Logged(host.Log(), "ostrin: statistics of endpoint CTG1: 0 open");
    })) << "the conversation ends once its peer has closed";
    host.Signal(SIGTERM);
    ASSERT_EQ(host.WaitExit(), 0);
    std::vector<std::string> log = host.Log();
    ASSERT_GE(log.size(), 4u);
    EXPECT_THAT(log.back(), HasSubstr("ostrin: stopped"));
    log.pop_back();
    EXPECT_THAT(log.back(), HasSubstr("ostrin: statistics of endpoint ISC1: 0 open, 0 accepted, 0 requests, 0 "
                                      "replies, 0 direct sends, 0 bytes in, 0 bytes out, 0 sends timed out; ended: "
                                      "refused_by_allow 1; request 0: none"));
    log.pop_back();
    EXPECT_THAT(log.back(), HasSubstr("ostrin: statistics of endpoint CTG1: 0 open, 1 accepted, 3 requests, 3 "
                                      "replies, 0 direct sends, 48 bytes in, 48 bytes out, 0 sends timed out; ended: "
                                      "closed 1, over_max_conversations 1; request 0: OK 1"));
    log.pop_back();
    EXPECT_THAT(log.back(), HasSubstr("ostrin: statistics: up "));
    EXPECT_THAT(log.back(), HasSubstr(" s, 0 reloads applied, 0 failed, 0 request timeouts, 0 requests over "
                                      "max_memory, 0 bytes of buffer memory held"));
    close(overMost);
    close(refused);
}

uint16_t LocalPort(int socket)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    getsockname(socket, reinterpret_cast<sockaddr *>(&local), &length);
    return ntohs(local.sin_port);
}

// One conversation served and closed by its peer, on CTG1; true once its
// line is the access log's last, with its peer's port.
bool ServedAndLogged(HostProcess &host, const std::string &text, size_t lines)
{
    const int socket = ConnectTo(host.Port("CTG1"));
    const Bytes request = CtgPacket(Text(text));
    SendAll(socket, request);
    const bool echoed = ReceiveExactly(socket, request.size()) == request;
    const std::string port = std::to_string(LocalPort(socket));
    close(socket);
    const bool logged = host.WaitUntil([&] { return host.Lines("access.log").size() == lines; });
    if (!echoed || !logged)
        return false;
    const std::regex line("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} endpoint=CTG1 "
                          "peer=127\\.0\\.0\\.1:" + port +
                          " conversation=[0-9]+ requests=1 bytes_in=" + std::to_string(request.size()) +
                          " bytes_out=" + std::to_string(request.size()) + " duration=[0-9]+\\.[0-9]{3} end=closed");
    const std::string last = host.Lines("access.log").back();
    EXPECT_TRUE(std::regex_match(last, line)) << last;
    return std::regex_match(last, line);
}

// A line for each conversation as it ends; SIGHUP after a rotation opens the
// file again by its name, and the rotated file keeps the lines before it.
TEST(AccessLog, ALinePerEndedConversationAndReopenedOnSIGHUP)
{
    HostProcess host;
    host.WriteConfig(BaseConfig(host, "access_log = \"" + host.Path("access.log") + "\"\n"));
    host.Start();
    ASSERT_TRUE(ServedAndLogged(host, "first", 1));
    ASSERT_TRUE(ServedAndLogged(host, "second", 2));
    ASSERT_EQ(std::rename(host.Path("access.log").c_str(), host.Path("access.log.1").c_str()), 0);
    host.Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog("ostrin: re-read the configuration from"));
    ASSERT_TRUE(ServedAndLogged(host, "after the rotation", 1));
    EXPECT_EQ(host.Lines("access.log.1").size(), 2u);
    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitExit(), 0);
    EXPECT_THAT(host.Log(), Not(Contains(HasSubstr("cannot"))));
}

} // namespace
} // namespace host_test
