// ostrin-host as systemd runs it, and as root without systemd: the notices
// it sends on the notify socket (ready once it listens, reloading and ready
// around SIGHUP, stopping at SIGTERM or a drain's start, the watchdog's
// keep-alive), its log in the journal's form, and the user it becomes once
// its listeners are bound.
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/child_process.h"
#include "tests/host/host_process.h"

namespace host_test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// The service manager's end of the notify socket: a datagram socket in the
// test's directory, whose datagrams are the host's notices.
class NotifySocket {
public:
    explicit NotifySocket(const std::string &path)
    {
        socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (bind(socket_, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
            ADD_FAILURE() << "bind " << path << ": " << std::strerror(errno);
    }
    NotifySocket(const NotifySocket &) = delete;
    NotifySocket &operator=(const NotifySocket &) = delete;
    ~NotifySocket() { close(socket_); }

    // The next notice holding the line (such as "READY=1"), after those
    // that do not; empty when none came within the bound.
    std::string WaitFor(const std::string &line)
    {
        const auto deadline = std::chrono::steady_clock::now() + generous;
        for (;;) {
            pollfd readable{socket_, POLLIN, 0};
            if (poll(&readable, 1, loopback::MillisecondsUntil(deadline)) != 1)
                return {};
            char datagram[4096];
            const ssize_t length = recv(socket_, datagram, sizeof datagram, 0);
            if (length <= 0)
                return {};
            const std::string notice(datagram, static_cast<size_t>(length));
            std::istringstream lines(notice);
            for (std::string each; std::getline(lines, each);)
                if (each == line)
                    return notice;
        }
    }

    // What came and was not read yet, every notice of it: once the host
    // has ended, all it sent.
    std::string Pending()
    {
        std::string notices;
        char datagram[4096];
        for (ssize_t length = 0; (length = recv(socket_, datagram, sizeof datagram, MSG_DONTWAIT)) > 0;)
            notices.append(datagram, static_cast<size_t>(length)).append("\n");
        return notices;
    }

private:
    int socket_ = -1;
};

class ServiceNoticeTest : public ::testing::Test {
protected:
    ServiceNoticeTest() : notify_(host_.Path("notify"))
    {
        host_.AddEnvironment("NOTIFY_SOCKET=" + host_.Path("notify"));
    }

    HostProcess host_;
    NotifySocket notify_;
};

TEST_F(ServiceNoticeTest, ReadyOnceListeningReloadingAroundSighupStoppingAtSigterm)
{
    host_.WriteConfig(BaseConfig(host_));
    host_.Start();
    const std::string ready = notify_.WaitFor("READY=1");
    EXPECT_THAT(ready, HasSubstr("STATUS=serving 2 endpoints"));
    // Ready means listening: the listener takes a conversation at once.
    const int ctg = ConnectTo(host_.Port("CTG1"));
    ASSERT_GE(ctg, 0);
    close(ctg);

    host_.Signal(SIGHUP);
    const std::string reloading = notify_.WaitFor("RELOADING=1");
    EXPECT_THAT(reloading, HasSubstr("MONOTONIC_USEC="));
    EXPECT_THAT(notify_.WaitFor("READY=1"), HasSubstr("STATUS=serving 2 endpoints")) << "ready again after the reload";
    EXPECT_TRUE(host_.WaitForLog("re-read the configuration"));

    // The conversation closed above may or may not have ended by now.
    host_.Signal(SIGTERM);
    EXPECT_THAT(notify_.WaitFor("STOPPING=1"),
                ContainsRegex("STATUS=stopping: waiting for [01] conversations to end"));
    EXPECT_EQ(host_.WaitExit(), 0);
}

TEST_F(ServiceNoticeTest, StoppingFromTheDrainsStartWithItsLength)
{
    host_.WriteConfig(BaseConfig(host_, "metrics = \"127.0.0.1:0\"\ndrain_seconds = 600\n"));
    host_.Start();
    ASSERT_FALSE(notify_.WaitFor("READY=1").empty());
    host_.Signal(SIGTERM);
    EXPECT_THAT(notify_.WaitFor("STOPPING=1"), HasSubstr("STATUS=draining for 600 s after SIGTERM"));
    // A reload during the drain says nothing of being ready.
    host_.Signal(SIGHUP);
    ASSERT_TRUE(host_.WaitForLog("re-read the configuration"));
    host_.Signal(SIGTERM);
    EXPECT_EQ(host_.WaitExit(), 0);
    // What the host sent since, up to its end: no READY=1 nor RELOADING=1.
    const std::string after = notify_.Pending();
    EXPECT_THAT(after, AllOf(Not(HasSubstr("READY=1")), Not(HasSubstr("RELOADING=1"))));
}

TEST_F(ServiceNoticeTest, FeedsTheWatchdogWhenItIsThisProcesss)
{
    host_.AddEnvironment("WATCHDOG_USEC=200000");
    host_.OwnPidIn("WATCHDOG_PID");
    host_.WriteConfig(BaseConfig(host_));
    host_.Start();
    ASSERT_FALSE(notify_.WaitFor("READY=1").empty());
    EXPECT_FALSE(notify_.WaitFor("WATCHDOG=1").empty());
    EXPECT_FALSE(notify_.WaitFor("WATCHDOG=1").empty()) << "again, every half period";
    host_.Signal(SIGTERM);
    EXPECT_EQ(host_.WaitExit(), 0);
}

TEST(JournalLog, EveryLineOnStandardErrorBeginsWithItsPriorityAndNoTimeStamp)
{
    HostProcess host;
    // A warning at start (a PROXY key without the protocol) and an error
    // at the reload (a file that does not read).
    std::string config = BaseConfig(host, "", "proxy_timeout = 5\n");
    const std::string fileLog = "log = \"" + host.Path("host.log") + "\"";
    config.replace(config.find(fileLog), fileLog.size(), "log = \"journal\"");
    host.WriteConfig(config);
    host.Start();
    const int ctg = ConnectTo(host.Port("CTG1"));
    ASSERT_GE(ctg, 0);
    EXPECT_TRUE(Echoed(ctg, "through the journal"));
    close(ctg);
    host.WriteConfig("[host\n");
    host.Signal(SIGHUP);
    auto logged = [&](const std::string &text) {
        return host.WaitUntil([&] {
            for (const std::string &line : host.Lines("stderr"))
                if (line.find(text) != std::string::npos)
                    return true;
            return false;
        });
    };
    ASSERT_TRUE(logged("keeping the running configuration"));
    EXPECT_FALSE(std::filesystem::exists(host.Path("journal"))) << "journal is no file's name";

    const std::vector<std::string> lines = host.Lines("stderr");
    const std::regex form("<[0-7]>[^<].*");
    const std::regex stamp(".*[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}.*");
    for (const std::string &line : lines) {
        EXPECT_TRUE(std::regex_match(line, form)) << line;
        EXPECT_FALSE(std::regex_match(line, stamp)) << line;
    }
    EXPECT_THAT(lines, Contains(HasSubstr("<6>ostrin: endpoint CTG1 (CTG clients) listening on")));
    EXPECT_THAT(lines, Contains(HasSubstr("<4>ostrin: warning: ")));
    EXPECT_THAT(lines, Contains(HasSubstr("<3>ostrin: keeping the running configuration: ")));
}

// The Uid: or Gid: line of /proc/PID/status: real, effective, saved, file
// system.
std::string StatusLine(pid_t pid, const std::string &field)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":"))
            return line;
    return {};
}

TEST(HostUser, StartedAsRootTheHostBecomesTheUserOnceListeningAndStillServesAndReloads)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "becoming another user needs the tests run as root";
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "Debian has the user nobody";
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    HostProcess host;
    // The user writes in the directory (the ready file, the region's calls)
    // and reopens the log at the reload, as the log folder is the service
    // user's.
    ASSERT_EQ(chmod(host.Directory().c_str(), 0777), 0);
    std::ofstream(host.Path("host.log")).close();
    ASSERT_EQ(chown(host.Path("host.log").c_str(), uid, gid), 0);
    host.WriteConfig(BaseConfig(host, "user = \"nobody\"\n"));
    host.Start();
    ASSERT_NE(host.Port("CTG1"), 0) << "the host did not get ready";
    const std::string ids = std::to_string(uid) + "\t" + std::to_string(uid) + "\t" + std::to_string(uid) + "\t" +
                            std::to_string(uid);
    EXPECT_EQ(StatusLine(host.Pid(), "Uid"), "Uid:\t" + ids);
    const std::string groups = std::to_string(gid) + "\t" + std::to_string(gid) + "\t" + std::to_string(gid) + "\t" +
                               std::to_string(gid);
    EXPECT_EQ(StatusLine(host.Pid(), "Gid"), "Gid:\t" + groups);
    EXPECT_THAT(StatusLine(host.Pid(), "Groups"), Not(HasSubstr("\t0"))) << "root's groups are left too";
    EXPECT_TRUE(host.WaitForLog("ostrin: running as user nobody (uid " + std::to_string(uid) + ", gid " +
                                std::to_string(gid) + ")"));

    const int ctg = ConnectTo(host.Port("CTG1"));
    ASSERT_GE(ctg, 0);
    EXPECT_TRUE(Echoed(ctg, "served as nobody"));
    close(ctg);

    host.Signal(SIGHUP);
    EXPECT_TRUE(host.WaitForLog("re-read the configuration"));
    EXPECT_THAT(host.Log(), Not(Contains(HasSubstr("cannot reopen the log"))));
}

// Started as a user other than root (as root, the test starts it as
// nobody), a host told to become another user refuses at start; the check
// of the file cannot know who will start the host, and lets it be.
TEST(HostUser, WithoutRootTheHostRefusesToStartAsAnotherUser)
{
    HostProcess host;
    ASSERT_EQ(chmod(host.Directory().c_str(), 0755), 0);
    host.WriteConfig(BaseConfig(host, "user = \"root\"\n"));
    std::vector<std::string> asUser;
    if (geteuid() == 0) {
        const passwd *nobody = getpwnam("nobody");
        ASSERT_NE(nobody, nullptr) << "Debian has the user nobody";
        asUser = {"/usr/bin/setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                  "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups"};
    }
    auto withUser = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), asUser.begin(), asUser.end());
        return argv;
    };
    // A build in a folder only root may enter (a fresh clone in a private
    // temporary folder) is no program nobody can run.
    if (const e2e::Finished help = e2e::RunToEnd(withUser({OSTRIN_HOST, "--help"}), host.Directory());
        help.exitCode != 0)
        GTEST_SKIP() << "nobody cannot run " << OSTRIN_HOST << " from where it is built: " << help.err;
    const e2e::Finished checked =
        e2e::RunToEnd(withUser({OSTRIN_HOST, "--check-config", host.Path("host.toml")}), host.Directory());
    EXPECT_EQ(checked.exitCode, 0) << checked.err;
    const e2e::Finished started =
        e2e::RunToEnd(withUser({OSTRIN_HOST, "--config", host.Path("host.toml")}), host.Directory());
    EXPECT_EQ(started.exitCode, 2);
    EXPECT_THAT(started.err, HasSubstr("ostrin-host: " + host.Path("host.toml") +
                                       ":5: host.user: user = root needs the host started as root"));
}

// The user the host runs as already: nothing to do, it serves.
TEST(HostUser, NamingTheUserItIsIsNothingToDo)
{
    const passwd *self = getpwuid(geteuid());
    ASSERT_NE(self, nullptr);
    HostProcess host;
    host.WriteConfig(BaseConfig(host, std::string("user = \"") + self->pw_name + "\"\n"));
    host.Start();
    const int ctg = ConnectTo(host.Port("CTG1"));
    ASSERT_GE(ctg, 0);
    EXPECT_TRUE(Echoed(ctg, "served as ever"));
    close(ctg);
    EXPECT_THAT(host.Log(), Not(Contains(HasSubstr("running as user"))));
}

TEST(HostUser, AUserTheSystemDoesNotKnowIsAFaultOfTheFileTheCheckNames)
{
    HostProcess host;
    host.WriteConfig(BaseConfig(host, "user = \"no-such-user-here\"\n"));
    const e2e::Finished checked =
        e2e::RunToEnd({OSTRIN_HOST, "--check-config", host.Path("host.toml")}, host.Directory());
    EXPECT_EQ(checked.exitCode, 2);
    EXPECT_THAT(checked.err, HasSubstr(host.Path("host.toml") +
                                       ":5: host.user: this system has no user \"no-such-user-here\""));
}

} // namespace
} // namespace host_test
