// ostrin-host told to stop with a drain period: not ready at once, still
// accepting and serving while a load balancer moves new conversations away,
// then the shutdown as without one; a second signal ends the drain at once,
// a reload during it still applies, and without a period the host stops as
// it always has.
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
using ::testing::Not;

std::string DrainConfig(const HostProcess &host, const std::string &drain)
{
    return BaseConfig(host, "metrics = \"127.0.0.1:0\"\ndrain_seconds = " + drain + "\n");
}

// Where the first line holding the text stands in the log; the log's size
// when none does.
size_t LineOf(const std::vector<std::string> &log, const std::string &text)
{
    return static_cast<size_t>(std::find_if(log.begin(), log.end(), [&](const std::string &line) {
                                   return line.find(text) != std::string::npos;
                               }) -
                               log.begin());
}

// The drain is begun long, so that nothing here races its end, and a reload
// during it shortens it to 1 s from its start: the host then ends by itself,
// as without a drain, the conversations still open included.
TEST(Drain, NotReadyAtOnceWhileNewConversationsAreStillServedThenTheHostStops)
{
    HostProcess host;
    host.WriteConfig(DrainConfig(host, "3600"));
    host.Start();
    const uint16_t metrics = host.Port("metrics");
    ASSERT_NE(metrics, 0);
    EXPECT_THAT(Get(metrics, "/metrics").body, HasSubstr("\nostrin_draining 0\n"));
    const int before = ConnectTo(host.Port("CTG1"));
    ASSERT_TRUE(Echoed(before, "before the signal"));

    host.Signal(SIGTERM);
    ASSERT_TRUE(host.WaitForLog(
        "ostrin: draining for 3600 s after SIGTERM: /readyz answers 503, the listeners still accept"));
    const Answer readiness = Get(metrics, "/readyz");
    EXPECT_EQ(readiness.status, 503);
    EXPECT_EQ(readiness.body, "draining\n");
    EXPECT_EQ(Get(metrics, "/healthz").status, 200);
    EXPECT_THAT(Get(metrics, "/metrics").body, HasSubstr("\nostrin_draining 1\n"));
    const int during = ConnectTo(host.Port("CTG1"));
    EXPECT_TRUE(Echoed(during, "a new conversation during the drain"));
    EXPECT_TRUE(Echoed(before, "an older one goes on"));

    host.WriteConfig(DrainConfig(host, "1"));
    host.Signal(SIGHUP);
    // Closed once the host ends them, they need not linger.
    for (const int socket : {before, during}) {
        EXPECT_TRUE(WaitClosed(socket));
        close(socket);
    }
    EXPECT_EQ(host.WaitExit(), 0);
    const std::vector<std::string> log = host.Log();
    const size_t draining = LineOf(log, "ostrin: draining for 3600 s");
    const size_t reread = LineOf(log, "ostrin: re-read the configuration from ");
    const size_t shutting = LineOf(log, "ostrin: shutting down: waiting for 2 conversations to end");
    const size_t stopped = LineOf(log, "ostrin: stopped");
    EXPECT_LT(draining, reread);
    EXPECT_LT(reread, shutting) << "the reload is taken during the drain";
    EXPECT_LT(shutting, stopped);
    EXPECT_LT(stopped, log.size());
    EXPECT_THAT(log, Not(Contains(HasSubstr("cuts the drain short"))));
}

// The second signal, SIGINT after SIGTERM, ends an hour's drain at once: the
// shutdown follows, and the conversation open is ended by it, as ever.
TEST(Drain, ASecondSignalCutsTheDrainShort)
{
    HostProcess host;
    host.WriteConfig(DrainConfig(host, "3600"));
    host.Start();
    const int open = ConnectTo(host.Port("CTG1"));
    ASSERT_TRUE(Echoed(open, "held across the drain"));
    host.Signal(SIGTERM);
    ASSERT_TRUE(host.WaitForLog("ostrin: draining for 3600 s after SIGTERM"));
    host.Signal(SIGINT);
    EXPECT_TRUE(WaitClosed(open));
    close(open);
    EXPECT_EQ(host.WaitExit(), 0);
    const std::vector<std::string> log = host.Log();
    const size_t cut = LineOf(log, "ostrin: a second SIGINT cuts the drain short after ");
    EXPECT_LT(cut, LineOf(log, "ostrin: shutting down: waiting for 1 conversations to end"));
    EXPECT_LT(cut, log.size());
    EXPECT_LT(LineOf(log, "ostrin: stopped"), log.size());
}

// drain_seconds = 0, as when it is absent: SIGTERM stops the host at once,
// not ready from the shutdown's first line, and no drain is logged.
TEST(Drain, NoneWithZeroSeconds)
{
    HostProcess host;
    host.WriteConfig(DrainConfig(host, "0"));
    host.Start();
    const int open = ConnectTo(host.Port("CTG1"));
    ASSERT_TRUE(Echoed(open, "before the signal"));
    host.Signal(SIGTERM);
    EXPECT_TRUE(WaitClosed(open));
    close(open);
    EXPECT_EQ(host.WaitExit(), 0);
    const std::vector<std::string> log = host.Log();
    EXPECT_LT(LineOf(log, "ostrin: shutting down: waiting for 1 conversations to end"), log.size());
    EXPECT_THAT(log, Not(Contains(HasSubstr("draining"))));
}

} // namespace
} // namespace host_test
