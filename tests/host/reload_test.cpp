// SIGHUP as an operator sends it: logrotate's rotation of the host's log and
// trace files, the settings a reload applies to a running host, the ones it
// names as needing a restart, a bad file that changes nothing, and the
// conversations that go on across it.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host/host_process.h"

namespace host_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char traceOn[] = "[endpoint.store.Trace]\ntrace = \"yes\"\ndata-trace = \"no\"\nfile = \"";
constexpr char reloaded[] = "ostrin: re-read the configuration from ";
constexpr char told[] = "ostrin: told the connector";

size_t Count(const std::vector<std::string> &lines, const std::string &text)
{
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
        return line.find(text) != std::string::npos;
    }));
}

// The index of the first line holding text, or the number of lines.
size_t Find(const std::vector<std::string> &lines, const std::string &text)
{
    return static_cast<size_t>(std::find_if(lines.begin(), lines.end(),
                                            [&](const std::string &line) {
                                                return line.find(text) != std::string::npos;
                                            }) -
                               lines.begin());
}

std::string Replaced(std::string text, const std::string &from, const std::string &to)
{
    text.replace(text.find(from), from.size(), to);
    return text;
}

void Exchange(int socket, const Bytes &request)
{
    SendAll(socket, request);
    EXPECT_EQ(ReceiveExactly(socket, request.size()), request);
}

// Debian's logrotate, as an operator configures it for a daemon that
// reopens its files on SIGHUP: the files renamed, new ones created in their
// place, then the signal.
TEST(Reload, AfterLogrotateTheHostWritesOnInTheNewFilesAndLosesNothing)
{
    HostProcess host;
    const std::string trace = host.Path("trace.log");
    host.WriteConfig(BaseConfig(host, "", traceOn + trace + "\"\n"));
    host.Start();
    const int first = ConnectTo(host.Port("CTG1"));
    Exchange(first, CtgPacket(Text("before the rotation")));
    {
        std::ofstream config(host.Path("logrotate.conf"));
        config << host.Path("host.log") << ' ' << trace << " {\n    rotate 1\n    create\n    sharedscripts\n"
               << "    postrotate\n        kill -HUP " << host.Pid() << "\n    endscript\n}\n";
    }
    const std::string rotate =
        "logrotate -f -s '" + host.Path("logrotate.state") + "' '" + host.Path("logrotate.conf") + "'";
    ASSERT_EQ(std::system(rotate.c_str()), 0) << rotate;
    ASSERT_TRUE(host.WaitForLog(told));

    Exchange(first, CtgPacket(Text("after the rotation")));
    const int second = ConnectTo(host.Port("CTG1"));
    Exchange(second, CtgPacket(Text("a conversation begun after it")));
    const std::string calling = "calling OrvCall(CONVERSE)";
    EXPECT_TRUE(host.WaitUntil([&] { return Count(host.Lines("trace.log"), calling) >= 2; }));

    // Each request's call to the region is traced once, in the file it was
    // traced to: the first before the rotation, the others after.
    const std::vector<std::string> rotatedTrace = host.Lines("trace.log.1");
    const std::vector<std::string> newTrace = host.Lines("trace.log");
    EXPECT_EQ(Count(rotatedTrace, calling), 1u);
    EXPECT_EQ(Count(newTrace, calling), 2u);
    EXPECT_THAT(rotatedTrace, Not(Contains(HasSubstr("[2:"))));
    const std::vector<std::string> rotatedLog = host.Lines("host.log.1");
    EXPECT_THAT(rotatedLog, Contains(HasSubstr("listening on")));
    EXPECT_THAT(rotatedLog, Not(Contains(HasSubstr(reloaded))));
    EXPECT_THAT(host.Log(), Contains(HasSubstr(reloaded)));
    EXPECT_THAT(host.Log(), Not(Contains(HasSubstr("listening on"))));
    EXPECT_THAT(host.Log(), Not(Contains(HasSubstr("cannot"))));
    close(first);
    close(second);
}

// What a reload changes, seen on the conversation opened before it or on a
// new one: each setting in its own row.
struct Applied {
    const char *name;
    const char *endpoint;
    std::string hostKeys; // the reloaded file's; the running one has none
    std::string ctgKeys;
    bool onNewConversation;
    Bytes probe; // sent, not read
    const char *logged;
};

void PrintTo(const Applied &applied, std::ostream *out)
{
    *out << applied.name;
}

Bytes LargeMessage()
{
    return P2PMessage(Bytes(8u * 1024 * 1024, 0x5a));
}

const Applied appliedCases[] = {
    {"maxRequest", "ISC1", "max_request = 100\n", "", false, Bytes{0, 0, 0, 200},
     "a P2P request of 200 bytes, more than max_request allows (100 bytes)"},
    {"allow", "CTG1", "", "allow = [\"10.0.0.0/8\"]\n", true, {},
     "refused a conversation from 127.0.0.1:"},
    {"maxConversations", "CTG1", "max_conversations = 1\n", "", true, {},
     "for listener CTG1: it already has 1 conversations, max_conversations"},
    {"maxConversationsPerPeer", "CTG1", "", "max_conversations_per_peer = 1\n", true, {},
     "for listener CTG1: 127.0.0.1 already has 1 conversations, max_conversations_per_peer"},
    // The peer reads none of the echo: its send blocks until the time-out,
    // which the running file has as never.
    {"sendTimeout", "ISC1", "send_timeout = 1\n", "", false, LargeMessage(), "SendResponse ("},
    // A count and then nothing: the running file's request_timeout is a
    // minute, beyond the wait.
    {"requestTimeout", "ISC1", "request_timeout = 1\n", "", false, Bytes{0, 0, 0, 200},
     "request_timeout: 4 bytes of a request arrived in"},
};

class ReloadApplies : public ::testing::TestWithParam<Applied> {};

TEST_P(ReloadApplies, TheNewSettingFromTheReloadOn)
{
    const Applied &applied = GetParam();
    HostProcess host;
    host.WriteConfig(BaseConfig(host, "send_timeout = 0\n"));
    host.Start();
    const int before = ConnectTo(host.Port(applied.endpoint));
    const int small = 4096; // the peer's window: a large echo cannot be taken in unread
    setsockopt(before, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const Bytes first = Text("before the reload");
    Exchange(before, std::string(applied.endpoint) == "CTG1" ? CtgPacket(first) : P2PMessage(first));

    host.WriteConfig(BaseConfig(host, applied.hostKeys, applied.ctgKeys));
    host.Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog(reloaded));
    const int probed = applied.onNewConversation ? ConnectTo(host.Port(applied.endpoint)) : before;
    if (!applied.probe.empty())
        SendAll(probed, applied.probe);
    EXPECT_TRUE(host.WaitForLog(applied.logged));
    EXPECT_THAT(host.Log(), Not(Contains(HasSubstr("without a restart"))));
    if (probed != before)
        close(probed);
    close(before);
}

INSTANTIATE_TEST_SUITE_P(Settings, ReloadApplies, ::testing::ValuesIn(appliedCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A listener's address needs a restart: one line says so, the listener stays
// where it is, and the rest of the file applies. The reload's lines come in
// the order of what happened.
TEST(Reload, AListenChangeIsNamedOnceAndTheRestStillApplies)
{
    HostProcess host;
    host.WriteConfig(BaseConfig(host));
    host.Start();
    const uint16_t port = host.Port("CTG1");
    host.WriteConfig(Replaced(BaseConfig(host, "", "allow = [\"10.0.0.0/8\"]\n"), "listen = \"127.0.0.1:0\"",
                              "listen = \"127.0.0.2:0\""));
    host.Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog(told));
    const int refused = ConnectTo(port);
    EXPECT_TRUE(WaitClosed(refused)) << "the old listener, under the new allow list";
    close(refused);
    EXPECT_TRUE(host.WaitForLog("refused a conversation from 127.0.0.1:"));

    const std::vector<std::string> log = host.Log();
    const std::string restart = "ostrin: the reload cannot change endpoint CTG1's listen address (127.0.0.1:0 -> "
                                "127.0.0.2:0) without a restart";
    EXPECT_EQ(Count(log, "without a restart"), 1u);
    EXPECT_EQ(Count(log, restart), 1u);
    EXPECT_LT(Find(log, restart), Find(log, reloaded));
    EXPECT_LT(Find(log, reloaded), Find(log, told));
    EXPECT_LT(Find(log, told), Find(log, "refused a conversation"));
}

// trace_max_size from a reload bounds the log from its next line: the log
// as it stood, already past 100 bytes, goes to host.log.2, and each line of
// the reload (each longer than 100) has a file of its own; a third is kept
// by no one.
TEST(Reload, ATraceMaxSizeBoundsTheLogFromTheReloadOn)
{
    HostProcess host;
    host.WriteConfig(BaseConfig(host));
    host.Start();
    host.WaitReady();
    const std::vector<std::string> before = host.Log();
    host.WriteConfig(BaseConfig(host, "trace_max_size = 100\ntrace_keep = 2\n"));
    host.Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog(told));
    EXPECT_EQ(host.Lines("host.log.2"), before);
    const std::vector<std::string> reloadLines = host.Lines("host.log.1");
    ASSERT_EQ(reloadLines.size(), 1u);
    EXPECT_NE(reloadLines[0].find(reloaded), std::string::npos);
    ASSERT_EQ(host.Log().size(), 1u);
    EXPECT_NE(host.Log()[0].find(told), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(host.Path("host.log.3")));
}

struct BadReload {
    const char *name;
    const char *hostKeys; // beside max_conversations = 1, which must not apply
    const char *logPath;  // in the test's directory
    const char *logged;   // after "keeping the running configuration: "
};

void PrintTo(const BadReload &bad, std::ostream *out)
{
    *out << bad.name;
}

class ReloadRefuses : public ::testing::TestWithParam<BadReload> {};

TEST_P(ReloadRefuses, ABadFileKeepsTheRunningConfiguration)
{
    HostProcess host;
    host.WriteConfig(BaseConfig(host));
    host.Start();
    const int before = ConnectTo(host.Port("CTG1"));
    Exchange(before, CtgPacket(Text("before")));
    host.WriteConfig(Replaced(BaseConfig(host, std::string("max_conversations = 1\n") + GetParam().hostKeys),
                              host.Path("host.log"), host.Path(GetParam().logPath)));
    host.Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog("ostrin: keeping the running configuration: "));
    EXPECT_THAT(host.Log(), Contains(HasSubstr(GetParam().logged)));
    const int after = ConnectTo(host.Port("CTG1"));
    Exchange(after, CtgPacket(Text("a second conversation, as max_conversations still allows")));
    Exchange(before, CtgPacket(Text("the first goes on")));
    EXPECT_THAT(host.Log(), Not(Contains(HasSubstr(reloaded))));
    close(before);
    close(after);
}

INSTANTIATE_TEST_SUITE_P(
    Files, ReloadRefuses,
    ::testing::Values(BadReload{"unknownKey", "bogus = 1\n", "host.log", "host.bogus: unknown key"},
                      BadReload{"logCannotBeOpened", "", "none/host.log",
                                "/none/host.log: No such file or directory"}),
    [](const auto &info) { return std::string(info.param.name); });

// A reply on its way to a peer that reads it slowly is not cut by a reload,
// and the conversation goes on after it.
TEST(Reload, AReplyInFlightArrivesWhole)
{
    HostProcess host;
    const std::string trace = host.Path("trace.log");
    host.WriteConfig(BaseConfig(host, "", "", traceOn + trace + "\"\n"));
    host.Start();
    const int socket = ConnectTo(host.Port("ISC1"));
    const Bytes large = LargeMessage();
    SendAll(socket, large);
    const Bytes head = ReceiveExactly(socket, 1024 * 1024);
    host.Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog(told));
    Bytes whole = head;
    const Bytes rest = ReceiveExactly(socket, large.size() - head.size());
    whole.insert(whole.end(), rest.begin(), rest.end());
    EXPECT_TRUE(whole == large) << "the reply that was on its way when the host reloaded";
    Exchange(socket, P2PMessage(Text("and the next one")));
    close(socket);
}

} // namespace
} // namespace host_test
