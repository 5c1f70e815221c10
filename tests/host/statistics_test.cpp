// The statistics' summary in ostrin-host's log: on SIGUSR1 while
// conversations run, and at the shutdown, with every connection counted by
// how it ended.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host/host_process.h"

namespace host_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

bool Logged(const std::vector<std::string> &log, const std::string &text)
{
    return std::any_of(log.begin(), log.end(), [&](const std::string &line) { return line.find(text) != line.npos; });
}

// CTG1 holds one conversation at most: one served and held, one closed over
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
    const int overMost = ConnectTo(host.Port("CTG1"));
    EXPECT_TRUE(WaitClosed(overMost));
    const int refused = ConnectTo(host.Port("ISC1"));
    EXPECT_TRUE(WaitClosed(refused));

    host.Signal(SIGUSR1);
    EXPECT_TRUE(host.WaitForLog("ostrin: statistics of endpoint CTG1: 1 open, 1 accepted, 1 requests, 1 replies, 0 "
                                "direct sends, 16 bytes in, 16 bytes out, 0 sends timed out; ended: "
                                "over_max_conversations 1"));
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
                                      "refused_by_allow 1"));
    log.pop_back();
    EXPECT_THAT(log.back(), HasSubstr("ostrin: statistics of endpoint CTG1: 0 open, 1 accepted, 1 requests, 1 "
                                      "replies, 0 direct sends, 16 bytes in, 16 bytes out, 0 sends timed out; ended: "
                                      "closed 1, over_max_conversations 1"));
    log.pop_back();
    EXPECT_THAT(log.back(), HasSubstr("ostrin: statistics: up "));
    EXPECT_THAT(log.back(), HasSubstr(" s, 0 reloads applied, 0 failed, 0 request timeouts, 0 requests over "
                                      "max_memory, 0 bytes of buffer memory held"));
    close(overMost);
    close(refused);
}

} // namespace
} // namespace host_test
