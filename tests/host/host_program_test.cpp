// ostrin-host as an operator meets it: outbound conversations, tracing that
// follows SIGHUP, peers it refuses, its limits, its exit statuses, and a
// SIGTERM while many conversations are open.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host/host_process.h"

namespace host_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Ends inside an open quote: the caller appends the path, a closing quote and a newline.
constexpr char traceOn[] = "[endpoint.store.Trace]\ntrace = \"yes\"\ndata-trace = \"no\"\nfile = \"";

TEST(HostProgram, AnOutboundConversationOpensWithInitAndTheNetname)
{
    HostProcess host;
    // Made before the configuration, which needs its port, and listening from the start, so that
    // the host's first attempt to connect can succeed.
    OutboundPeer peer;
    // Added behind the text for ISC1; the new [[endpoint]] header ends that table and makes OUT1
    // the third endpoint.
    host.WriteConfig(BaseConfig(host) + "\n[[endpoint]]\nname = \"OUT1\"\ntype = 1\nconnect = \"127.0.0.1:" +
                     std::to_string(peer.Port()) + "\"\n[endpoint.store.ISC]\nnetname = \"NETA\"\n");
    host.Start();
    // The ready file may first appear without OUT1, so it is read again on each change of the
    // directory. WaitReady also renews the ports that Port answers from below.
    ASSERT_TRUE(host.WaitUntil([&] { return host.WaitReady().count("OUT1") != 0; }))
        << "the ready file lists the endpoint once it is connected";
    EXPECT_EQ(host.Port("OUT1"), peer.Port());
    const int socket = peer.Accept();
    ASSERT_GE(socket, 0) << "the host did not connect";
    // "INIT NETA" has 9 characters, and the message puts 4 bytes in front: 13.
    EXPECT_EQ(ReceiveExactly(socket, 13), P2PMessage(Text("INIT NETA")));
    const Bytes request = P2PMessage(Text("over the outbound conversation"));
    SendAll(socket, request);
    EXPECT_EQ(ReceiveExactly(socket, request.size()), request);
    close(socket);
    // The region's close comes some time after the peer's, so it is waited for; the calls made
    // before it are then in the file for the checks below.
    EXPECT_TRUE(host.WaitUntil([&] {
        for (const std::string &call : host.RegionCalls())
            if (call.starts_with("CLOSE"))
                return true;
        return false;
    }));
    EXPECT_THAT(host.RegionCalls(), Contains(HasSubstr(" NETA")));
    EXPECT_THAT(host.RegionCalls(), Contains(HasSubstr("INIT")));
}

// The dump lines of the last packet the conversation received, as xxd -r
// rebuilds them once the conversation prefix ("0001>") is cut off.
Bytes RebuildLastReceivedDump(HostProcess &host, uint32_t conversation)
{
    char prefix[16];
    // Conversation 1 gives "0001>", five characters, which is why the offset of a dump line is
    // looked for at position 5.
    std::snprintf(prefix, sizeof prefix, "%04u>", conversation);
    std::vector<std::string> dump;
    for (const std::string &line : host.Lines("trace.log")) {
        if (!line.starts_with(prefix))
            continue;
        // Offset 0000 begins a new packet. Dropping what was gathered so far leaves only the last
        // packet's lines at the end.
        if (line.compare(5, 6, "0000: ") == 0)
            dump.clear();
        dump.push_back(line.substr(5));
    }
    {
        // The block closes the file before xxd reads it; lines still in the stream's buffer would
        // be missing from the rebuilt packet.
        std::ofstream file(host.Path("dump.txt"));
        for (const std::string &line : dump)
            file << line << '\n';
    }
    const std::string command = "xxd -r '" + host.Path("dump.txt") + "' > '" + host.Path("dump.bin") + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream rebuilt(host.Path("dump.bin"), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(rebuilt)), std::istreambuf_iterator<char>());
}

// The host writes its trace out soon after, not at once: the dump is waited
// for until it is whole.
Bytes AwaitLastReceivedDump(HostProcess &host, uint32_t conversation, const Bytes &expected)
{
    Bytes rebuilt;
    // A dump only partly written rebuilds to fewer bytes and compares unequal, so the wait goes
    // on. The last attempt is kept outside the condition and returned even when the bound passes,
    // so that the caller's EXPECT_EQ can show what was there.
    host.WaitUntil([&] { return (rebuilt = RebuildLastReceivedDump(host, conversation)) == expected; });
    return rebuilt;
}

TEST(HostProgram, TracesToTheFileAndDumpsAfterSighupSwitchesTheDataTrace)
{
    HostProcess host;
    const std::string trace = host.Path("trace.log");
    host.WriteConfig(BaseConfig(host, "", traceOn + trace + "\"\n"));
    host.Start();
    const int socket = ConnectTo(host.Port("CTG1"));
    const Bytes first = CtgPacket(Text("traced"));
    SendAll(socket, first);
    ASSERT_EQ(ReceiveExactly(socket, first.size()), first);
    // The bracket holds the conversation's number and the peer's address and port; the port is the
    // client's ephemeral one, so any digits match.
    const auto calling = Contains(::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                                          "\\[1:127\\.0\\.0\\.1:[0-9]+\\] "
                                                          "calling OrvCall\\(CONVERSE\\)"));
    // The result is left aside on purpose: the check after it fails with the trace's lines
    // printed, which says more than a bare false.
    host.WaitUntil([&] { return ::testing::Matches(calling)(host.Lines("trace.log")); });
    EXPECT_THAT(host.Lines("trace.log"), calling);
    // While data-trace is "no", the calls are traced but no dump line may appear for conversation
    // 1.
    EXPECT_THAT(host.Lines("trace.log"), Not(Contains(HasSubstr("0001>"))));

    std::string dumping = traceOn + trace + "\"\n";
    // 17 is the length of the text replaced: 10 for data-trace, 3 for the equals sign with its
    // blanks, 4 for "no" with its quotes.
    dumping.replace(dumping.find("data-trace = \"no\""), 17, "data-trace = \"dump\"");
    host.WriteConfig(BaseConfig(host, "", dumping));
    host.Signal(SIGHUP);
    // A signal returns at once, long before the host has acted on it; without this wait the next
    // request could still meet the old settings.
    ASSERT_TRUE(host.WaitForLog("told the connector"));

    // The settings are re-read when the conversation's next pass begins: the
    // pass that waits for the next request began before the signal.
    const Bytes second = CtgPacket(Text("ends the pass"));
    SendAll(socket, second);
    ASSERT_EQ(ReceiveExactly(socket, second.size()), second);
    // 312 bytes: 300 behind a header of 12. The loop starts at 12 to leave the header intact and
    // fills the body with changing values, 12 * 13 = 156 for the first byte and 20 * 13 = 260, cut
    // to 4, for the ninth. A dump line lost or out of place then shows in the comparison.
    Bytes third = CtgPacket(Bytes(300, 0));
    for (size_t i = 12; i < third.size(); ++i)
        third[i] = static_cast<uint8_t>(i * 13);
    SendAll(socket, third);
    ASSERT_EQ(ReceiveExactly(socket, third.size()), third);
    EXPECT_EQ(AwaitLastReceivedDump(host, 1, third), third);

    // The first conversation is still open, and this one is traced under number 2.
    const int fresh = ConnectTo(host.Port("CTG1"));
    SendAll(fresh, first);
    ASSERT_EQ(ReceiveExactly(fresh, first.size()), first);
    EXPECT_EQ(AwaitLastReceivedDump(host, 2, first), first) << "a new conversation dumps from its first request";
    close(fresh);
    close(socket);
}

TEST(HostProgram, APeerOutsideAllowIsRefusedBeforeAnyRegionCall)
{
    HostProcess host;
    host.WriteConfig(BaseConfig(host, "", "allow = [\"10.0.0.0/8\"]\n"));
    host.Start();
    const int socket = ConnectTo(host.Port("CTG1"));
    SendAll(socket, CtgPacket(Text("let me in")));
    EXPECT_TRUE(WaitClosed(socket));
    close(socket);
    EXPECT_TRUE(host.WaitForLog("refused a conversation from 127.0.0.1:"));
    EXPECT_THAT(host.Log(), Contains(HasSubstr("for listener CTG1: peer not authorised")));
    // ElementsAre takes the list as complete: the two GATE calls and nothing more, so a call made
    // for the refused peer would fail the test.
    EXPECT_THAT(host.RegionCalls(), ElementsAre("GATE DEMO", "GATE DEMO"));
}

TEST(HostProgram, ConversationsBeyondMaxConversationsAreClosedAtOnce)
{
    HostProcess host;
    host.WriteConfig(BaseConfig(host, "max_conversations = 1\n"));
    host.Start();
    const int first = ConnectTo(host.Port("CTG1"));
    const Bytes request = CtgPacket(Text("the one allowed"));
    SendAll(first, request);
    // The echo proves that the first conversation is established and counted before the second one
    // connects; without it the two could race for the single place.
    ASSERT_EQ(ReceiveExactly(first, request.size()), request);
    const int second = ConnectTo(host.Port("CTG1"));
    EXPECT_TRUE(WaitClosed(second));
    EXPECT_TRUE(host.WaitForLog("for listener CTG1: it already has 1 conversations, max_conversations"));
    // The limit stands in [host] but is counted for each listener, so ISC1 still has its place
    // free while CTG1 is full.
    const int isc = ConnectTo(host.Port("ISC1"));
    const Bytes message = P2PMessage(Text("another listener counts its own"));
    SendAll(isc, message);
    EXPECT_EQ(ReceiveExactly(isc, message.size()), message);
    for (int socket : {first, second, isc})
        close(socket);
}

TEST(HostProgram, SigtermDuringManyOpenConversationsEndsThemAllAndExitsZero)
{
    HostProcess host;
    host.WriteConfig(BaseConfig(host));
    host.Start();
    std::vector<int> sockets;
    // Even numbers go to CTG1 and odd ones to ISC1, 25 each. The echo on each makes sure the
    // conversation is really open before the signal; a connection still in the backlog could be
    // missing from the 50 the log must name.
    for (int i = 0; i < 50; ++i) {
        sockets.push_back(ConnectTo(host.Port(i % 2 == 0 ? "CTG1" : "ISC1")));
        const Bytes request = i % 2 == 0 ? CtgPacket(Text("open")) : P2PMessage(Text("open"));
        SendAll(sockets.back(), request);
        ASSERT_EQ(ReceiveExactly(sockets.back(), request.size()), request);
    }
    host.Signal(SIGTERM);
    // A tighter bound than the usual one. A host still running after it gives nullopt, which is
    // not equal to 0 and fails the check.
    EXPECT_EQ(host.WaitExit(std::chrono::seconds(10)), 0);
    for (int socket : sockets) {
        EXPECT_TRUE(WaitClosed(socket));
        close(socket);
    }
    EXPECT_THAT(host.Log(), Contains(HasSubstr("ostrin: shutting down: waiting for 50 conversations to end")));
    EXPECT_THAT(host.Log(), Contains(HasSubstr("ostrin: stopped")));
    EXPECT_THAT(host.Lines("stderr"), IsEmpty()) << "the sanitizers found something";
}

// What the region does to a conversation by itself, through AsyncAction and
// the host's services, as the connector and the host carry it out.
TEST(HostProgram, TheRegionPushesOutputAsksForAnAsyncCloseAndSignals)
{
    HostProcess host;
    host.WriteConfig(BaseConfig(host));
    host.Start();
    const int isc = ConnectTo(host.Port("ISC1"));
    const Bytes push = P2PMessage(Text("PUSH"));
    SendAll(isc, push);
    // "pushed" has 6 characters and 4 bytes in front, 10 in all. The pushed message must arrive
    // before the echo of the request that caused it.
    EXPECT_EQ(ReceiveExactly(isc, 10 + push.size()), Join({P2PMessage(Text("pushed")), push}));

    const int ctg = ConnectTo(host.Port("CTG1"));
    const Bytes asyncClose = CtgPacket(Text("ASYNC-CLOSE"));
    SendAll(ctg, asyncClose);
    EXPECT_EQ(ReceiveExactly(ctg, asyncClose.size()), asyncClose);
    // The [2] is the conversation's number: the ISC one, opened first, has 1.
    EXPECT_TRUE(host.WaitForLog("ISC connector: [2] Async close request received"));
    // A second exchange on the same socket shows that the request for an asynchronous close did
    // not end the conversation.
    const Bytes after = CtgPacket(Text("the conversation goes on"));
    SendAll(ctg, after);
    EXPECT_EQ(ReceiveExactly(ctg, after.size()), after);

    const Bytes signal = CtgPacket(Text("SIGNAL"));
    SendAll(ctg, signal);
    EXPECT_EQ(ReceiveExactly(ctg, signal.size()), signal);
    EXPECT_TRUE(WaitClosed(ctg)) << "a signal ends the waiting receive with 18, and the conversation with it";
    // Neither the order nor the other calls in the file matter here, only that each of the three
    // commands returned 0. The file is read after the connection has closed, when the last of them
    // is done.
    EXPECT_THAT(host.RegionCalls(),
                ::testing::IsSupersetOf({"PUSH returned 0", "ASYNC-CLOSE returned 0", "SIGNAL returned 0"}));
    close(isc);
    close(ctg);
}

// A configuration that cannot lead to a running host, the status it must end with, and the file in
// the test's directory that must hold the reason.
struct FailedStart {
    const char *name;
    const char *config; // "%s" stands for the test's directory
    int status;
    const char *file; // where the line is
    const char *line;
};

// Lets googletest print the case's name instead of the struct's bytes; it is found through the
// namespace of FailedStart.
void PrintTo(const FailedStart &start, std::ostream *out)
{
    *out << start.name;
}

class FailedStartTest : public ::testing::TestWithParam<FailedStart> {};

TEST_P(FailedStartTest, SaysWhyInOneLineAndExitsWithItsStatus)
{
    HostProcess host;
    std::string config = GetParam().config;
    // Replaces each "%s", since a configuration may name the directory twice. The search starts
    // again from the beginning every time, so the directory's own path must not contain "%s", or
    // the loop would not end.
    for (size_t at; (at = config.find("%s")) != std::string::npos;)
        config.replace(at, 2, host.Directory());
    host.WriteConfig(config);
    host.Start();
    // The exit is awaited before the file is read, so the reason has been written by then.
    EXPECT_EQ(host.WaitExit(), GetParam().status);
    std::string line = GetParam().line;
    for (size_t at; (at = line.find("%s")) != std::string::npos;)
        line.replace(at, 2, host.Directory());
    // Contains and not an exact list, because the log may hold other lines besides this one.
    EXPECT_THAT(host.Lines(GetParam().file), Contains(HasSubstr(line)));
}

// A bad value is found while the configuration is read: status 2, reason on stderr. The other two
// pass that stage and fail while starting: status 1, reason in the log. In noRegionName both
// modules are given, but the [local.Vandr] table that BaseConfig writes is left out, and endpoint
// E fails to start.
INSTANTIATE_TEST_SUITE_P(
    Starts, FailedStartTest,
    ::testing::Values(FailedStart{"badValue", "[host]\nmax_request = \"lots\"\n", 2, "stderr",
                                  "ostrin-host: %s/host.toml:2: host.max_request: must be an integer"},
                      FailedStart{"noRegion",
                                  "[host]\nlog = \"%s/host.log\"\nregion = \"%s/none.so\"\n[[endpoint]]\nname = \"E\"\n"
                                  "listen = \"127.0.0.1:0\"\n",
                                  1, "host.log", "ostrin: cannot load the region: %s/none.so"},
                      FailedStart{"noRegionName",
                                  "[host]\nlog = \"%s/host.log\"\nregion = \"" ECHO_REGION
                                  "\"\nconnector = \"" CONNECTOR_MODULE
                                  "\"\n[[endpoint]]\nname = \"E\"\nlisten = \"127.0.0.1:0\"\n",
                                  1, "host.log", "ostrin: start-up of endpoint E failed: (4) not found"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace host_test
