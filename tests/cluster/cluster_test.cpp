// Hosts lost under load behind HAProxy: a host killed (SIGKILL) and a host
// whose link is cut (its process left running). Only the conversations on
// that host end; their clients see the connection end (or, on a cut link,
// silence until their own reply bound), never a wrong or partial reply; new
// conversations go to the other hosts, and every other reply of the run
// comes back whole. A conversation HAProxy hands the killed host in the
// moment it goes ends too, and HAProxy's log must say it went there. Each
// round prints its figures. The suite runs one round with a few
// conversations; --long (scripts/cluster --failover-test --long) loses each
// of the three hosts in turn under more, bringing it back between. And the
// script in the foreground stops all it started at Ctrl-C and at HAProxy's
// end, every run leaving no process, namespace, veth or bridge behind.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>

#include "tests/cluster/cluster_under_test.h"
#include "tests/cluster/echo_load.h"

namespace cluster_test {
namespace {

bool longForm = false;

// How a host is lost, and how it is brought back.
struct Loss {
    const char *what;   // for the figures
    const char *option; // scripts/cluster's command
    const char *back;   // the command that brings it back
    std::chrono::seconds replyBound;
};

constexpr Loss kKill{"killed", "--kill", "--restart", std::chrono::seconds(60)};
// A client of a cut host hears nothing: it gives up after its reply bound,
// well past the slowest reply of a loaded machine and well short of HAProxy's
// idle timeouts.
constexpr Loss kCut{"its link cut", "--cut", "--mend", std::chrono::seconds(8)};

struct Shape {
    size_t conversations;
    uint64_t requestsAfter; // each conversation's answers after the host is marked down
    std::vector<size_t> lost; // the hosts lost, one a round
};

Shape RunShape()
{
    if (longForm)
        return {96, 2000, {2, 1, 3}};
    return {24, 40, {2}};
}

std::string Joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += "\n  " + line;
    return text;
}

void LoseHostsUnderLoad(ClusterUnderTest &cluster, const Loss &loss)
{
    const Shape shape = RunShape();
    EchoLoad load(cluster.Port(), shape.conversations, loss.replyBound);
    // Every conversation has had its first answers before a host is lost.
    ASSERT_TRUE(load.WaitAnswered(std::vector<uint64_t>(shape.conversations, 5), generous)) << Joined(load.Faults());

    std::string error;
    for (const size_t lost : shape.lost) {
        const std::string server = "host" + std::to_string(lost);
        const size_t endedBefore = load.Endings().size();
        const uint64_t lostBefore = load.Lost();
        const uint64_t answeredBefore = load.Answered();

        // Which conversations the lost host holds, by HAProxy's sessions.
        const std::map<uint16_t, std::string> sessions = cluster.SessionsByClientPort();
        const std::vector<uint16_t> ports = load.Ports();
        std::set<size_t> onLost;
        for (size_t client = 0; client < ports.size(); ++client) {
            ASSERT_EQ(sessions.count(ports[client]), 1u) << "HAProxy holds no session of client " << client;
            if (sessions.at(ports[client]) == server)
                onLost.insert(client);
        }

        const size_t logFrom = cluster.LogSize();
        const auto lostAt = std::chrono::system_clock::now();
        ASSERT_TRUE(cluster.Command(loss.option, lost, error)) << error;
        const auto down = cluster.WaitForState(server, "DOWN", logFrom);
        ASSERT_TRUE(down.has_value()) << "HAProxy did not mark " << server << " DOWN";
        EXPECT_EQ(cluster.ServerStatus(server), "DOWN");
        const double detection = std::chrono::duration<double>(*down - lostAt).count();

        // New conversations go to the others, and the others' go on.
        std::vector<uint64_t> least = load.AnsweredEach();
        for (uint64_t &each : least)
            each += shape.requestsAfter;
        ASSERT_TRUE(load.WaitAnswered(least, generous))
            << "not every client was answered again after " << server << " was marked down" << Joined(load.Faults());

        const std::vector<Ending> all = load.Endings();
        const std::vector<Ending> endings(all.begin() + static_cast<std::ptrdiff_t>(endedBefore), all.end());
        // Each conversation that ended was on the lost host: one it held, or
        // one HAProxy sent it in the moment it went (its listener still took
        // the connection, and the end of the process closed it).
        std::set<size_t> endedHeld;
        size_t sentAsItWent = 0;
        for (const Ending &ending : endings) {
            if (onLost.count(ending.client) != 0 && ending.port == ports[ending.client]) {
                endedHeld.insert(ending.client);
                continue;
            }
            EXPECT_EQ(cluster.ServerOf(ending.port), server)
                << "client " << ending.client << "'s conversation from port " << ending.port
                << " ended, and it was not on " << server << ": " << ending.cause << cluster.LogOf(ending.port);
            ++sentAsItWent;
        }
        EXPECT_EQ(endedHeld, onLost) << "a conversation on " << server << " did not see its end";
        EXPECT_TRUE(load.Faults().empty()) << Joined(load.Faults());

        std::printf("%s %s (%s): %zu conversations, %zu of them on %s; %llu requests answered, %llu lost; "
                    "%zu conversations saw an error (%s; %zu it held, %zu sent to it as it went); "
                    "HAProxy marked it DOWN %.3f s after\n",
                    server.c_str(), loss.what,
                    cluster.RunningMode() == Mode::Namespaces ? "network namespaces" : "loopback ports",
                    shape.conversations, onLost.size(), server.c_str(),
                    static_cast<unsigned long long>(load.Answered() - answeredBefore),
                    static_cast<unsigned long long>(load.Lost() - lostBefore), endings.size(),
                    endings.empty() ? "none" : endings.front().cause.c_str(), endedHeld.size(), sentAsItWent,
                    detection);
        std::fflush(stdout);

        // Back for the next round: restarted, or its link mended, and UP.
        const size_t upFrom = cluster.LogSize();
        ASSERT_TRUE(cluster.Command(loss.back, lost, error)) << error;
        ASSERT_TRUE(cluster.WaitForState(server, "UP", upFrom).has_value()) << server << " did not come back UP";
    }
    load.Stop();
    EXPECT_TRUE(load.Faults().empty()) << Joined(load.Faults());
}

// The cluster is stopped, and nothing of it is left.
void StopLeavingNothing(ClusterUnderTest &cluster)
{
    std::string error;
    ASSERT_TRUE(cluster.Stop(error)) << error;
    EXPECT_TRUE(cluster.LeftBehind().empty()) << Joined(cluster.LeftBehind());
}

class Failover : public testing::TestWithParam<bool> {};

TEST_P(Failover, OnlyTheKilledHostsConversationsEnd)
{
    ClusterUnderTest cluster;
    std::string error;
    ASSERT_TRUE(cluster.Start(3, GetParam(), error)) << error;
    LoseHostsUnderLoad(cluster, kKill);
    StopLeavingNothing(cluster);
}

INSTANTIATE_TEST_SUITE_P(Hosts, Failover, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool> &info) {
                             return info.param ? "OnLoopbackPorts" : "InNetworkNamespaces";
                         });

TEST(LinkCut, OnlyTheCutHostsConversationsEnd)
{
    ClusterUnderTest cluster;
    std::string error;
    ASSERT_TRUE(cluster.Start(3, false, error)) << error;
    if (cluster.RunningMode() != Mode::Namespaces) {
        StopLeavingNothing(cluster);
        GTEST_SKIP() << "no link to cut: the hosts share 127.0.0.1 here. scripts/cluster said:\n" << cluster.Said();
    }
    LoseHostsUnderLoad(cluster, kCut);
    StopLeavingNothing(cluster);
}

// Ctrl-C in the terminal of a cluster in the foreground stops all it
// started; so does the end of its HAProxy (an operator's --stop from another
// terminal, or HAProxy's own end).
TEST(ClusterScript, InTheForegroundStopsAllItStartedAtCtrlCAndAtHaproxysEnd)
{
    for (const bool interrupted : {true, false}) {
        SCOPED_TRACE(interrupted ? "Ctrl-C" : "HAProxy's end");
        ClusterUnderTest cluster;
        std::string error;
        ASSERT_TRUE(cluster.StartInForeground(2, error)) << error;
        if (!interrupted) {
            ASSERT_TRUE(cluster.Stop(error)) << error;
        }
        EXPECT_EQ(cluster.Interrupt(interrupted ? SIGINT : 0), 0);
        EXPECT_TRUE(cluster.LeftBehind().empty()) << Joined(cluster.LeftBehind());
    }
}

} // namespace
} // namespace cluster_test

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    for (int at = 1; at < argc; ++at)
        if (std::strcmp(argv[at], "--long") == 0)
            cluster_test::longForm = true;
    return RUN_ALL_TESTS();
}
