// ostrin-host with a trace destination that does not take its text: standard
// output piped to a reader that reads nothing, a FIFO that nobody reads, a
// FIFO with no reader at all. No conversation waits for it, the lines past
// what the host holds are left out and counted, a FIFO that gets a reader is
// opened at the next SIGHUP, and the signals end the host whatever the trace
// is doing, with what was traced in the file.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host/host_process.h"

namespace host_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Every packet dumped: a request of 1 KiB traces about 9 KiB.
constexpr char dumpEverything[] = "[endpoint.store.Trace]\ntrace = \"yes\"\ndata-trace = \"dump\"\n";

// As many echoes as asked on one conversation; false at the first that does
// not come back whole.
bool Echoes(int socket, const Bytes &request, int count)
{
    for (int i = 0; i < count; ++i) {
        SendAll(socket, request);
        if (ReceiveExactly(socket, request.size()) != request)
            return false;
    }
    return true;
}

bool Logged(const HostProcess &host, const std::string &text)
{
    const std::vector<std::string> log = host.Log();
    return std::any_of(log.begin(), log.end(), [&](const std::string &line) { return line.find(text) != std::string::npos; });
}

struct StuckTrace {
    const char *name;
    bool onStandardOutput; // else a trace file that is a FIFO, held open by the test and never read
};

class StuckTraceTest : public ::testing::TestWithParam<StuckTrace> {
protected:
    void TearDown() override
    {
        if (fifoReader_ >= 0)
            close(fifoReader_);
    }

    // Starts the host with CTG1's trace going where nothing is read, ISC1
    // untraced; what the log calls that destination.
    std::string StartStuck(HostProcess &host)
    {
        if (GetParam().onStandardOutput) {
            host.WriteConfig(BaseConfig(host, "", dumpEverything));
            host.Start(HostProcess::Output::Pipe);
            return "standard output";
        }
        const std::string fifo = host.Path("trace.fifo");
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        fifoReader_ = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(fifoReader_, 0);
        host.WriteConfig(BaseConfig(host, "", std::string(dumpEverything) + "file = \"" + fifo + "\"\n"));
        host.Start();
        return fifo;
    }

    // 200 traced requests, far more than the destination and the host hold:
    // the traced endpoint keeps answering, and the log says lines are left out.
    void OutrunTheTrace(HostProcess &host, int ctg, const std::string &destination)
    {
        ASSERT_TRUE(Echoes(ctg, CtgPacket(Bytes(1024, 0x5A)), 200)) << "the traced endpoint stopped answering";
        EXPECT_TRUE(host.WaitForLog("ostrin: trace output to " + destination + " does not keep up"));
    }

private:
    int fifoReader_ = -1;
};

TEST_P(StuckTraceTest, EveryEndpointKeepsAnsweringAndTheLinesLeftOutAreCounted)
{
    HostProcess host;
    const std::string destination = StartStuck(host);
    const int ctg = ConnectTo(host.Port("CTG1"));
    OutrunTheTrace(host, ctg, destination);
    const int isc = ConnectTo(host.Port("ISC1"));
    EXPECT_TRUE(Echoes(isc, P2PMessage(Text("untraced")), 20)) << "the untraced endpoint stopped answering";
    close(ctg);
    close(isc);
    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitExit(), 0);
    EXPECT_TRUE(Logged(host, "ostrin: trace output to " + destination + " could not keep up: "));
    EXPECT_THAT(host.Log(), Contains(HasSubstr("ostrin: stopped")));
}

TEST_P(StuckTraceTest, ASecondSigtermExitsOneAtOnceWithAConversationOpen)
{
    HostProcess host;
    const std::string destination = StartStuck(host);
    const int ctg = ConnectTo(host.Port("CTG1"));
    OutrunTheTrace(host, ctg, destination);
    SendAll(ctg, CtgPacket(Text("HOLD")));
    ASSERT_TRUE(host.WaitUntil([&] { return ::testing::Matches(Contains("HOLD"))(host.RegionCalls()); }));
    host.Signal(SIGTERM);
    ASSERT_TRUE(host.WaitForLog("ostrin: shutting down: waiting for 1 conversations to end"));
    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitExit(), 1);
    EXPECT_TRUE(Logged(host, "ostrin: stopped with 1 conversations still running"));
    close(ctg);
}

INSTANTIATE_TEST_SUITE_P(Destinations, StuckTraceTest,
                         ::testing::Values(StuckTrace{"standardOutputPipe", true}, StuckTrace{"fifoFile", false}),
                         [](const auto &info) { return std::string(info.param.name); });

// What arrives at the reading end until it holds text, within the bound.
bool ReadUntil(int reader, const std::string &text)
{
    const auto deadline = std::chrono::steady_clock::now() + generous;
    std::string received;
    while (received.find(text) == std::string::npos) {
        pollfd readable{reader, POLLIN, 0};
        if (poll(&readable, 1, loopback::MillisecondsUntil(deadline)) != 1)
            return false;
        char bytes[4096];
        const ssize_t count = read(reader, bytes, sizeof bytes);
        if (count > 0)
            received.append(bytes, static_cast<size_t>(count));
    }
    return true;
}

// A FIFO without a reader is a trace file that cannot be opened: logged
// once, the conversations go on, and the next SIGHUP tries it again.
TEST(TraceOutput, AFifoWithoutAReaderIsOpenedAtTheSighupAfterItHasOne)
{
    HostProcess host;
    const std::string fifo = host.Path("trace.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    host.WriteConfig(BaseConfig(host, "",
                                "[endpoint.store.Trace]\ntrace = \"yes\"\ndata-trace = \"no\"\nfile = \"" + fifo + "\"\n"));
    host.Start();
    const int ctg = ConnectTo(host.Port("CTG1"));
    const Bytes request = CtgPacket(Text("traced"));
    ASSERT_TRUE(Echoes(ctg, request, 5)) << "the traced endpoint stopped answering";
    const std::string cannotOpen = "ostrin: cannot open trace file " + fifo + ": No such device or address";
    ASSERT_TRUE(host.WaitForLog(cannotOpen));

    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    host.Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog("re-read the configuration"));
    ASSERT_TRUE(Echoes(ctg, request, 2));
    EXPECT_TRUE(ReadUntil(reader, "calling OrvCall(CONVERSE)")) << "nothing traced into the FIFO after the SIGHUP";
    const std::vector<std::string> log = host.Log();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [&](const std::string &line) { return line.find(cannotOpen) != std::string::npos; }),
              1);
    close(ctg);
    host.Signal(SIGTERM);
    EXPECT_EQ(host.WaitExit(), 0);
    close(reader);
}

// However the host is told to stop, what was traced is in the file after it
// has gone: requests answered just before the signal, still gathered when it
// came, and with a second SIGTERM the line of a request the region holds.
struct Stopping {
    const char *name;
    int signal;
    bool holdingOne; // a conversation still in the region, ended by a second SIGTERM
};

class TracedStopTest : public ::testing::TestWithParam<Stopping> {};

TEST_P(TracedStopTest, EverythingTracedIsInTheFileOnceTheHostHasGone)
{
    constexpr int echoes = 300;
    HostProcess host;
    const std::string trace = host.Path("ctg-trace.log");
    host.WriteConfig(BaseConfig(
        host, "", "[endpoint.store.Trace]\ntrace = \"yes\"\ndata-trace = \"header\"\nfile = \"" + trace + "\"\n"));
    host.Start();
    const int ctg = ConnectTo(host.Port("CTG1"));
    ASSERT_TRUE(Echoes(ctg, CtgPacket(Bytes(256, 0x41)), echoes));
    if (GetParam().holdingOne) {
        SendAll(ctg, CtgPacket(Text("HOLD")));
        ASSERT_TRUE(host.WaitUntil([&] { return ::testing::Matches(Contains("HOLD"))(host.RegionCalls()); }));
    }
    host.Signal(GetParam().signal);
    if (GetParam().holdingOne) {
        ASSERT_TRUE(host.WaitForLog("ostrin: shutting down: waiting for 1 conversations to end"));
        host.Signal(SIGTERM);
        EXPECT_EQ(host.WaitExit(), 1);
    } else {
        EXPECT_EQ(host.WaitExit(), 0);
    }
    const std::vector<std::string> lines = host.Lines("ctg-trace.log");
    const auto count = [&](const std::string &text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string &line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("Send CTG Header"), echoes);
    EXPECT_EQ(count("calling OrvCall(CONVERSE)"), echoes + (GetParam().holdingOne ? 1 : 0));
    close(ctg);
}

INSTANTIATE_TEST_SUITE_P(Signals, TracedStopTest,
                         ::testing::Values(Stopping{"sigterm", SIGTERM, false}, Stopping{"sigint", SIGINT, false},
                                           Stopping{"aSecondSigterm", SIGTERM, true}),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace host_test
