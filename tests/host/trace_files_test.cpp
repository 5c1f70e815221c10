// ostrin-host with many conversations tracing into one endpoint's trace
// file: each conversation's lines whole and in the order it met them, all
// in the file once the host has stopped; and a reader that follows the file
// sees a line while the host runs, with nothing else happening.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host/host_process.h"

namespace host_test {
namespace {

using ::testing::Each;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::MatchesRegex;

std::string TracedToFile(const std::string &file)
{
    return "[endpoint.store.Trace]\ntrace = \"yes\"\ndata-trace = \"header\"\nfile = \"" + file + "\"\n";
}

// The steps of one request, as its conversation meets them.
const char *const requestSteps[] = {"receiving CTG header", "Receive CTG Header", "calling OrvCall",
                                    "Send CTG Header"};

// The lines of each conversation, by the id that begins its "[id:peer]".
std::map<int, std::vector<std::string>> LinesByConversation(const std::vector<std::string> &lines)
{
    std::map<int, std::vector<std::string>> conversations;
    const std::regex id(R"(^[0-9-]+ [0-9:]+ \[([0-9]+):)");
    for (const std::string &line : lines) {
        std::smatch found;
        conversations[std::regex_search(line, found, id) ? std::stoi(found[1]) : -1].push_back(line);
    }
    return conversations;
}

// Sixteen conversations at once, a few echoes each, into one trace file:
// once the host has stopped, each conversation's lines are whole, and its
// steps come in the order it met them, to its end.
TEST(TraceFiles, ManyConversationsTraceIntoOneFileEachWholeAndInOrder)
{
    constexpr int conversations = 16;
    constexpr int requests = 5;
    HostProcess host;
    const std::string trace = host.Path("trace.log");
    host.WriteConfig(BaseConfig(host, "", TracedToFile(trace)));
    host.Start();
    const uint16_t port = host.Port("CTG1");
    ASSERT_NE(port, 0) << "the host did not get ready";
    std::vector<std::thread> peers;
    for (int c = 0; c < conversations; ++c)
        peers.emplace_back([&, c] {
            const int socket = ConnectTo(port);
            for (int r = 0; r < requests; ++r) {
                const Bytes request = CtgPacket(Text("conversation " + std::to_string(c) + " request " +
                                                     std::to_string(r)));
                SendAll(socket, request);
                EXPECT_EQ(ReceiveExactly(socket, request.size()), request) << c << " " << r;
            }
            close(socket);
        });
    for (std::thread &peer : peers)
        peer.join();
    host.Signal(SIGTERM);
    ASSERT_EQ(host.WaitExit(), 0);

    const std::map<int, std::vector<std::string>> traced = LinesByConversation(host.Lines("trace.log"));
    EXPECT_EQ(traced.count(-1), 0u) << "lines of no conversation: " << ::testing::PrintToString(traced.at(-1));
    ASSERT_EQ(traced.size(), static_cast<size_t>(conversations));
    std::vector<std::string> expected;
    for (int r = 0; r < requests; ++r)
        expected.insert(expected.end(), std::begin(requestSteps), std::end(requestSteps));
    expected.push_back(requestSteps[0]); // the one that meets the peer's close
    for (const auto &[id, lines] : traced) {
        SCOPED_TRACE("conversation " + std::to_string(id));
        const std::string form = R"([0-9]{4}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9] \[)" +
                                 std::to_string(id) + R"(:127\.0\.0\.1:[0-9]+\] [^\[].*)";
        EXPECT_THAT(lines, Each(MatchesRegex(form)));
        std::vector<std::string> steps;
        for (const std::string &line : lines)
            for (const char *step : requestSteps)
                if (line.find(std::string("] ") + step) != std::string::npos)
                    steps.emplace_back(step);
        EXPECT_THAT(steps, ElementsAreArray(expected));
        EXPECT_THAT(lines.back(), EndsWith("] closing ORV TCA"));
    }
}

// One echo on a conversation that stays open: its lines reach the file
// while the host runs, without anything asking for them.
TEST(TraceFiles, AReaderFollowingTheFileSeesALineWhileTheHostRuns)
{
    HostProcess host;
    const std::string trace = host.Path("trace.log");
    host.WriteConfig(BaseConfig(host, "", TracedToFile(trace)));
    host.Start();
    const int socket = ConnectTo(host.Port("CTG1"));
    const Bytes request = CtgPacket(Text("followed"));
    SendAll(socket, request);
    ASSERT_EQ(ReceiveExactly(socket, request.size()), request);
    EXPECT_TRUE(host.WaitUntil([&] {
        const std::vector<std::string> lines = host.Lines("trace.log");
        return std::any_of(lines.begin(), lines.end(),
                           [](const std::string &line) { return line.find("] Send CTG Header") != std::string::npos; });
    })) << "the echo's lines did not reach the file while its conversation was open";
    close(socket);
    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitExit(), 0);
}

} // namespace
} // namespace host_test
