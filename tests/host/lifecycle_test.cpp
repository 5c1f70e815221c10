// ostrin-host's conversations from their start to the host's shutdown: an
// outbound endpoint that cannot connect yet, and the conversations a SIGTERM
// still finds running.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host/host_process.h"

namespace host_test {
namespace {

using ::testing::HasSubstr;

// The kernel picks the port of the test's own end at connect, and the host logs that port as its
// peer's, so a log line can be matched to one socket. The socket must still be open when this is
// called.
uint16_t LocalPort(int socket)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// Asks the host afresh on each call, so it can serve as the condition of a WaitUntil in either
// direction.
bool Listed(HostProcess &host, const std::string &endpoint)
{
    return host.WaitReady().count(endpoint) != 0;
}

TEST(Lifecycle, AnOutboundEndpointTriesAgainWithALongerWaitAndIsListedOnceConnected)
{
    HostProcess host;
    // The port is known before anything listens on it, so the configuration can name it while
    // connects are still refused.
    OutboundPeer peer(false);
    const std::string target = "127.0.0.1:" + std::to_string(peer.Port());
    host.WriteConfig(BaseConfig(host) + "\n[[endpoint]]\nname = \"OUT1\"\ntype = 1\nconnect = \"" + target +
                     "\"\n[endpoint.store.ISC]\nnetname = \"NETB\"\n");
    host.Start();
    const std::string refused = "ostrin: endpoint OUT1 cannot connect to " + target + ": Connection refused";
    ASSERT_TRUE(host.WaitForLog(refused + "; next try in 1 s"));
    ASSERT_TRUE(host.WaitForLog(refused + "; next try in 2 s"));
    EXPECT_NE(host.Port("CTG1"), 0);
    EXPECT_FALSE(Listed(host, "OUT1")) << "listed before it is connected";

    // Listening starts only after both refusals are logged; any earlier, the second attempt could
    // succeed and the 2 s line would never come.
    ASSERT_TRUE(peer.Listen());
    const int socket = peer.Accept();
    ASSERT_GE(socket, 0) << "the host did not connect once the peer listened";
    // The 13 bytes are the 9 characters of "INIT NETB", whose second word is the store's netname,
    // and the 4 that P2PMessage adds.
    EXPECT_EQ(ReceiveExactly(socket, 13), P2PMessage(Text("INIT NETB")));
    EXPECT_TRUE(host.WaitUntil([&] { return Listed(host, "OUT1"); }));
    // An outbound endpoint has no listening port of its own: the one listed is the port it
    // connected to.
    EXPECT_EQ(host.Port("OUT1"), peer.Port());
    EXPECT_TRUE(host.WaitForLog("ostrin: endpoint OUT1 connected to " + target));

    close(socket);
    EXPECT_TRUE(host.WaitUntil([&] { return !Listed(host, "OUT1"); })) << "still listed after its conversation ended";
}

TEST(Lifecycle, SigtermNamesEachConversationItWaitsForWithItsPeer)
{
    HostProcess host;
    host.WriteConfig(BaseConfig(host));
    host.Start();
    const int ctg = ConnectTo(host.Port("CTG1"));
    const int isc = ConnectTo(host.Port("ISC1"));
    // A full echo on each socket proves that both conversations are running before the signal;
    // otherwise the count logged could be less than 2.
    for (const auto &[socket, request] : {std::pair{ctg, CtgPacket(Text("idle after this"))},
                                          std::pair{isc, P2PMessage(Text("and this"))}}) {
        SendAll(socket, request);
        ASSERT_EQ(ReceiveExactly(socket, request.size()), request);
    }
    host.Signal(SIGTERM);
    ASSERT_EQ(host.WaitExit(), 0);

    const std::vector<std::string> log = host.Log();
    const auto waiting = std::find_if(log.begin(), log.end(), [](const std::string &line) {
        return line.find("ostrin: shutting down: waiting for 2 conversations to end") != std::string::npos;
    });
    ASSERT_NE(waiting, log.end());
    // The line found and the two after it must exist, or the range copied below would run past the
    // end of the log.
    ASSERT_GE(log.end() - waiting, 3);
    const std::vector<std::string> named(waiting + 1, waiting + 3);
    const std::string still = ": still running after ";
    // The test accepts the two lines in either order.
    EXPECT_THAT(named, ::testing::UnorderedElementsAre(
                           HasSubstr("] conversation from 127.0.0.1:" + std::to_string(LocalPort(ctg)) +
                                     " for listener CTG1" + still),
                           HasSubstr("] conversation from 127.0.0.1:" + std::to_string(LocalPort(isc)) +
                                     " for listener ISC1" + still)));
    close(ctg);
    close(isc);
}

} // namespace
} // namespace host_test
