// A rolling restart behind a real HAProxy: three ostrin-hosts on loopback,
// each with its CTG listener and its metrics port, and one HAProxy in TCP
// mode in front of them that sends conversations only to the hosts whose
// /readyz answers 200. Clients keep opening new conversations of a few ECHO
// requests each through HAProxy, every reply checked, while each host in turn
// is told to stop (SIGTERM, with a drain), ends, and is started again on the
// same ports; the next one goes only once HAProxy has the last one up again.
// Not one request may fail.
//
// HAProxy's settings are short so the run is: a check every 200 ms, a host
// out after 2 failed checks and back after 2 good ones, so HAProxy stops
// sending to a draining host within about 0.4 s on a quiet machine (a
// check's answer is given 30 s, so a slow one under a sanitizer on a
// loaded machine, whose metrics listener runs nicer than everything else
// there, is no failure, and there the two checks take seconds). The hosts
// drain for longer than HAProxy could take to see it, and the test ends each
// drain as an operator who watches the balancer does: once HAProxy has the
// host down and holds no conversation with it, a second SIGTERM. A drain
// that ended on a clock shorter than the checks took would cut the
// conversations HAProxy sent just before it saw the 503. HAProxy tries a
// connection once (retries 0) and never elsewhere (no redispatch), and
// leaves the sessions of a host marked down alone (no on-marked-down
// shutdown-sessions): a host that stopped accepting too soon, or cut a
// conversation, is a failed request here, not one HAProxy hid.
#include <netinet/in.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/child_process.h"
#include "tests/e2e/host_under_test.h"
#include "tests/soak/soak_client.h"
#include "tests/support/loopback_peer.h"

namespace e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kHosts = 3;
constexpr int kClients = 4;
constexpr int kRequestsPerConversation = 5;
// Longer than HAProxy can take to see a drain (two checks of up to 30 s
// each); the test ends each drain itself once HAProxy has let the host go.
constexpr int kDrainSeconds = 120;

// A listening socket on a loopback port of the system's choosing, handed to
// HAProxy as its descriptor 3: it accepts from the first moment, so clients
// need not wait for HAProxy to bind.
int ListeningSocket(uint16_t &port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(socket, reinterpret_cast<sockaddr *>(&address), length) != 0 || listen(socket, SOMAXCONN) != 0 ||
        getsockname(socket, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        close(socket);
        return -1;
    }
    port = ntohs(address.sin_port);
    return socket;
}

struct HostPorts {
    uint16_t ctg = 0;
    uint16_t metrics = 0;
};

std::string HostConfig(const HostPorts &ports)
{
    return "[host]\n"
           "log = \"@DIR@/host.log\"\n"
           "metrics = \"127.0.0.1:" + std::to_string(ports.metrics) + "\"\n"
           "drain_seconds = " + std::to_string(kDrainSeconds) + "\n"
           "[local.Vandr]\n"
           "Name = \"DEMO\"\n"
           "[[endpoint]]\n"
           "name = \"CTG1\"\n"
           "detail = \"behind HAProxy\"\n"
           "type = 2\n"
           "listen = \"127.0.0.1:" + std::to_string(ports.ctg) + "\"\n"
           // Every conversation comes from HAProxy's address.
           "max_conversations_per_peer = 0\n";
}

std::string HaproxyConfig(const std::vector<HostPorts> &hosts, const std::string &statsSocket)
{
    std::string config = "global\n"
                         "    log stdout format raw local0 notice\n"
                         "    stats socket " + statsSocket + " mode 600 level user\n"
                         "defaults\n"
                         "    mode tcp\n"
                         "    log global\n"
                         "    timeout connect 5s\n"
                         "    timeout client 60s\n"
                         "    timeout server 60s\n"
                         // A check answered slowly (a sanitizer's build on
                         // a loaded machine) is no failed one.
                         "    timeout check 30s\n"
                         "    retries 0\n"
                         "frontend ctg\n"
                         "    bind fd@3\n"
                         "    default_backend hosts\n"
                         "backend hosts\n"
                         "    balance roundrobin\n"
                         "    option httpchk GET /readyz\n"
                         "    http-check expect status 200\n";
    for (size_t index = 0; index < hosts.size(); ++index)
        config += "    server host" + std::to_string(index + 1) + " 127.0.0.1:" + std::to_string(hosts[index].ctg) +
                  " check port " + std::to_string(hosts[index].metrics) + " inter 200ms fall 2 rise 2\n";
    return config;
}

// HAProxy in the foreground, its log on its standard output, in a file
// watched for the lines the test waits on.
class Haproxy {
public:
    Haproxy()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "ostrin-haproxy-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            directory_ = pattern;
    }
    ~Haproxy()
    {
        process_.Signal(SIGTERM);
        int status = 0;
        process_.Wait(kBound, status);
        if (!directory_.empty() && std::getenv("E2E_KEEP") == nullptr)
            std::filesystem::remove_all(directory_);
    }

    bool Start(const std::string &config, int listening, std::string &error)
    {
        const std::string path = directory_ + "/haproxy.cfg";
        std::ofstream(path) << config;
        return process_.Start({HAPROXY, "-db", "-f", path}, Log(), directory_ + "/haproxy.err", error, listening);
    }

    std::string Log() const { return directory_ + "/haproxy.log"; }
    std::string StatsSocket() const { return directory_ + "/haproxy.sock"; }

    // The conversations HAProxy holds with a server of the backend now, from
    // its statistics; nullopt when it does not answer.
    std::optional<unsigned long> Sessions(const std::string &server) const
    {
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = StatsSocket();
        if (socket < 0 || path.size() >= sizeof address.sun_path)
            return std::nullopt;
        path.copy(address.sun_path, path.size());
        std::string answer;
        constexpr char command[] = "show stat\n";
        if (connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            send(socket, command, sizeof command - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof command - 1)) {
            char bytes[4096];
            pollfd readable{socket, POLLIN, 0};
            while (poll(&readable, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) == 1) {
                const ssize_t got = recv(socket, bytes, sizeof bytes, 0);
                if (got <= 0)
                    break;
                answer.append(bytes, static_cast<size_t>(got));
            }
        }
        close(socket);
        // CSV under a header line "# pxname,svname,qcur,qmax,scur,...".
        std::istringstream lines(answer);
        std::vector<std::string> header;
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> fields;
            std::istringstream cells(line.rfind("# ", 0) == 0 ? line.substr(2) : line);
            for (std::string cell; std::getline(cells, cell, ',');)
                fields.push_back(cell);
            if (line.rfind("# ", 0) == 0) {
                header = fields;
                continue;
            }
            const auto column = std::find(header.begin(), header.end(), "scur");
            const auto at = static_cast<size_t>(column - header.begin());
            if (column != header.end() && fields.size() > at && fields[0] == "hosts" && fields[1] == server)
                return std::stoul(fields[at]);
        }
        return std::nullopt;
    }
    // Where the log ends now, for a wait on what comes after.
    size_t Mark() const { return ReadWholeFile(Log()).size(); }

    // True once the log holds the text past the mark, woken by the file's
    // changes and by HAProxy's end, within the bound.
    bool AwaitInLog(const std::string &text, size_t mark = 0) const
    {
        const auto found = [&] { return ReadWholeFile(Log()).find(text, mark) != std::string::npos; };
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        inotify_add_watch(watch, directory_.c_str(), IN_MODIFY | IN_CLOSE_WRITE);
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        bool seen = false;
        while (!(seen = found())) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd events[2] = {{watch, POLLIN, 0}, {process_.Pidfd(), POLLIN, 0}};
            if (left.count() <= 0 || poll(events, 2, static_cast<int>(left.count())) <= 0 || events[1].revents != 0)
                break;
            char drained[4096];
            while (read(watch, drained, sizeof drained) > 0) {
            }
        }
        close(watch);
        return seen || found();
    }

    std::string Errors() const { return ReadWholeFile(directory_ + "/haproxy.err"); }

private:
    std::string directory_;
    ChildProcess process_;
};

// The clients: each opens conversation after conversation through HAProxy,
// each of a few ECHO requests whose replies are checked, until told to stop.
class Load {
public:
    explicit Load(uint16_t port) : port_(port)
    {
        for (int client = 0; client < kClients; ++client)
            threads_.emplace_back([this, client] { Converse(client); });
    }
    ~Load() { Stop(); }

    void Stop()
    {
        stop_.store(true);
        for (std::thread &thread : threads_)
            if (thread.joinable())
                thread.join();
    }

    uint64_t Conversations() const { return conversations_.load(); }
    uint64_t Answered() const { return answered_.load(); }
    uint64_t Failed() const { return failed_.load(); }
    std::string FirstFailure()
    {
        std::lock_guard guard(lock_);
        return firstFailure_;
    }

    // True once done() holds, asked at once and again at each conversation's
    // end (they end every few milliseconds while any host serves), or false
    // at the bound.
    bool AwaitUntil(const std::function<bool()> &done)
    {
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        while (!done()) {
            std::unique_lock guard(lock_);
            const uint64_t ended = conversations_.load() + failed_.load();
            if (!ended_.wait_until(guard, deadline, [&] { return conversations_.load() + failed_.load() != ended; }))
                return done();
        }
        return true;
    }

    // True once this many more conversations than now have ended well, or
    // false at the bound.
    bool AwaitMore(uint64_t more)
    {
        std::unique_lock guard(lock_);
        const uint64_t wanted = conversations_.load() + more;
        return ended_.wait_for(guard, kBound, [&] { return conversations_.load() >= wanted || failed_.load() != 0; }) &&
               conversations_.load() >= wanted;
    }

private:
    void Converse(int client)
    {
        for (uint32_t number = 0; !stop_.load(); ++number) {
            std::string error;
            const uint32_t session = static_cast<uint32_t>(client) * 1000000u + number + 1;
            std::unique_ptr<soak::Client> conversation = soak::Client::Open(port_, false, session, error);
            bool well = conversation != nullptr;
            for (int request = 0; well && request < kRequestsPerConversation; ++request) {
                const std::string data = "client " + std::to_string(client) + " conversation " +
                                         std::to_string(number) + " request " + std::to_string(request);
                well = conversation->Call("ECHO", data, error);
                if (well)
                    answered_.fetch_add(1);
            }
            std::lock_guard guard(lock_);
            if (well) {
                conversations_.fetch_add(1);
            } else {
                failed_.fetch_add(1);
                if (firstFailure_.empty())
                    firstFailure_ = "client " + std::to_string(client) + " conversation " + std::to_string(number) +
                                    ": " + error;
            }
            ended_.notify_all();
        }
    }

    uint16_t port_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> conversations_{0};
    std::atomic<uint64_t> answered_{0};
    std::atomic<uint64_t> failed_{0};
    std::mutex lock_;
    std::condition_variable ended_;
    std::string firstFailure_;
    std::vector<std::thread> threads_;
};

// What the sanitizers may have said on the host's standard error.
void ExpectNoSanitizerReport(const HostUnderTest &host)
{
    const std::string errors = host.File("host.err");
    EXPECT_THAT(errors, Not(HasSubstr("Sanitizer")));
    EXPECT_THAT(errors, Not(HasSubstr("runtime error")));
}

// The conversations each run of the host accepted, from the summaries its
// shutdowns wrote.
std::vector<unsigned long> AcceptedPerRun(const HostUnderTest &host)
{
    const std::string log = host.File("host.log");
    const std::regex summary("statistics of endpoint CTG1: [0-9]+ open, ([0-9]+) accepted");
    std::vector<unsigned long> accepted;
    for (auto found = std::sregex_iterator(log.begin(), log.end(), summary); found != std::sregex_iterator(); ++found)
        accepted.push_back(std::stoul((*found)[1]));
    return accepted;
}

TEST(RollingRestart, BehindHaproxyEveryRequestIsAnsweredWhileEachHostInTurnDrainsAndComesBack)
{
    std::set<uint16_t> taken;
    std::vector<HostPorts> ports(kHosts);
    for (HostPorts &each : ports) {
        each = {loopback::PortBelowEphemeral(taken), loopback::PortBelowEphemeral(taken)};
        ASSERT_NE(each.ctg, 0) << "no free port below the ephemeral range";
        ASSERT_NE(each.metrics, 0) << "no free port below the ephemeral range";
    }
    std::vector<std::unique_ptr<HostUnderTest>> hosts;
    for (const HostPorts &each : ports) {
        hosts.push_back(std::make_unique<HostUnderTest>());
        std::string error;
        ASSERT_TRUE(hosts.back()->Start(HostConfig(each), error)) << error;
    }
    uint16_t front = 0;
    const int listening = ListeningSocket(front);
    ASSERT_GE(listening, 0);
    Haproxy haproxy;
    std::string error;
    ASSERT_TRUE(haproxy.Start(HaproxyConfig(ports, haproxy.StatsSocket()), listening, error)) << error;
    close(listening);

    Load load(front);
    ASSERT_TRUE(load.AwaitMore(50)) << load.FirstFailure() << haproxy.Errors();
    for (int index = 0; index < kHosts; ++index) {
        HostUnderTest &host = *hosts[index];
        const std::string name = "host" + std::to_string(index + 1);
        const std::string server = "Server hosts/" + name;
        const uint64_t before = load.Conversations();
        const size_t mark = haproxy.Mark();
        host.Signal(SIGTERM);
        // Seen by its readiness, while the host still runs and accepts.
        EXPECT_TRUE(haproxy.AwaitInLog(server + " is DOWN, reason: Layer7 wrong status, code: 503", mark))
            << ReadWholeFile(haproxy.Log());
        // HAProxy sends it no more; the conversations it sent before end
        // as their clients end them, and then the drain has done its work.
        EXPECT_TRUE(load.AwaitUntil([&] { return haproxy.Sessions(name) == 0ul; }))
            << "HAProxy still holds " << haproxy.Sessions(name).value_or(0) << " conversations with " << name;
        host.Signal(SIGTERM);
        ASSERT_EQ(host.WaitExit(), 0) << host.File("host.log");
        EXPECT_THAT(host.File("host.log"),
                    HasSubstr("ostrin: draining for " + std::to_string(kDrainSeconds) +
                              " s after SIGTERM: /readyz answers 503, the listeners still accept"));
        EXPECT_THAT(host.File("host.log"), HasSubstr("ostrin: a second SIGTERM cuts the drain short after "));
        ExpectNoSanitizerReport(host);
        ASSERT_TRUE(host.Restart(error)) << error;
        ASSERT_TRUE(haproxy.AwaitInLog(server + " is UP", mark)) << ReadWholeFile(haproxy.Log());
        EXPECT_GT(load.Conversations(), before) << "conversations went on while host " << index + 1 << " was away";
        ASSERT_TRUE(load.AwaitMore(50)) << load.FirstFailure();
    }
    load.Stop();

    EXPECT_EQ(load.Failed(), 0u) << load.FirstFailure();
    EXPECT_EQ(load.Answered(), load.Conversations() * kRequestsPerConversation);
    std::printf("rolling restart: %llu conversations, %llu requests answered, %llu conversations failed\n",
                static_cast<unsigned long long>(load.Conversations()), static_cast<unsigned long long>(load.Answered()),
                static_cast<unsigned long long>(load.Failed()));
    // Told at once, the hosts drain side by side, and with no client left a
    // second signal to each, once it drains, ends it. Each run of each host
    // served conversations.
    std::vector<size_t> logged;
    for (auto &host : hosts) {
        logged.push_back(host->File("host.log").size());
        host->Signal(SIGTERM);
    }
    for (size_t index = 0; index < hosts.size(); ++index) {
        const std::string log = hosts[index]->AwaitInFile("host.log", "ostrin: draining for ", logged[index]);
        EXPECT_NE(log.find("ostrin: draining for ", logged[index]), std::string::npos) << log;
        hosts[index]->Signal(SIGTERM);
    }
    for (auto &host : hosts) {
        EXPECT_EQ(host->WaitExit(), 0);
        ExpectNoSanitizerReport(*host);
        const std::vector<unsigned long> accepted = AcceptedPerRun(*host);
        ASSERT_EQ(accepted.size(), 2u) << host->File("host.log");
        EXPECT_GT(accepted[0], 0u) << "before its restart";
        EXPECT_GT(accepted[1], 0u) << "after its restart";
    }
}

} // namespace
} // namespace e2e
