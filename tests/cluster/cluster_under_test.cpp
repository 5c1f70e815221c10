/*
 * Runs a cluster by calling its script through bash, then observes it from outside. Start and
 * StartInForeground share StartArguments, and once the script is ready ReadState takes the mode
 * and the process ids from files under the run folder. Command and Stop run the script again on
 * that same folder. What HAProxy knows comes two ways: Ask puts a command to its socket, and
 * WaitForLine, LogOf and ServerOf read its log. LeftBehind checks the collected ids and the
 * cluster's name against the system, so it has something to check only after a start that reached
 * ReadState.
 */
#include "tests/cluster/cluster_under_test.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tests/e2e/child_process.h"
#include "tests/support/loopback_peer.h"

namespace cluster_test {
namespace {

using Clock = std::chrono::steady_clock;

// Never negative: poll takes a negative time-out as "wait without end", so a deadline already past
// must give 0.
int MillisecondsUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// A /24 of 10.77.0.0/16 that no interface of this machine holds, and that
// no other cluster of tests side by side has taken: each holds a socket
// bound to its subnet's abstract name while it lives (the name goes with
// the process, however it ends, and leaves no file), since two that chose
// at once would both find the subnet free.
std::string FreeSubnet(int &lock)
{
    std::set<unsigned> used;
    ifaddrs *interfaces = nullptr;
    if (getifaddrs(&interfaces) == 0) {
        for (const ifaddrs *at = interfaces; at != nullptr; at = at->ifa_next)
            if (at->ifa_addr != nullptr && at->ifa_addr->sa_family == AF_INET) {
                const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in *>(at->ifa_addr)->sin_addr.s_addr);
                if ((address >> 16) == ((10u << 8) | 77u))
                    used.insert((address >> 8) & 0xff);
            }
        freeifaddrs(interfaces);
    }
    // Starting from the process id keeps tests side by side apart from the first try: process 4321
    // begins at 121. The walk goes up to 250 and wraps to 100, so its 151 tries meet each value
    // from 100 to 250 once.
    unsigned third = 100 + static_cast<unsigned>(getpid()) % 100;
    for (int tried = 0; tried <= 150; ++tried, third = third == 250 ? 100 : third + 1) {
        if (used.count(third) != 0)
            continue;
        const std::string name = "ostrin-cluster-test-10.77." + std::to_string(third);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        name.copy(address.sun_path + 1, sizeof address.sun_path - 2); // sun_path[0] = 0: abstract
        // Close-on-exec keeps the script and what it starts from inheriting the socket; a host
        // that outlived the test would otherwise go on holding the name.
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // An abstract name is as long as the address length says, zero bytes included, so the
        // length passed ends exactly at the name's last character. A bind that fails because
        // another process holds the name moves on to the next subnet.
        if (socket >= 0 && bind(socket, reinterpret_cast<const sockaddr *>(&address),
                                static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())) == 0) {
            // The open socket is the claim on the subnet, so it passes to the caller, who must
            // keep it open as long as the cluster lives.
            lock = socket;
            break;
        }
        if (socket >= 0)
            close(socket);
    }
    return "10.77." + std::to_string(third);
}

std::string Words(const e2e::Finished &finished)
{
    return "exit " + std::to_string(finished.exitCode) + "\n" + finished.out + finished.err;
}

// Text that does not begin with a number gives 0, which LeftBehind passes over.
pid_t ReadPid(const std::string &path)
{
    return static_cast<pid_t>(std::atoi(e2e::ReadWholeFile(path).c_str()));
}

// "2026-12-24T18:47:54.607335+00:00" as a time point.
std::optional<std::chrono::system_clock::time_point> IsoTime(const std::string &text)
{
    std::tm fields{};
    long micros = 0;
    char sign = '+';
    int zoneHours = 0;
    int zoneMinutes = 0;
    // All ten fields must be read, but whatever follows them is ignored, which lets WaitForState
    // hand over a whole log line. The fraction is taken as microseconds as it stands, so it must
    // have six digits.
    if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%ld%c%d:%d", &fields.tm_year, &fields.tm_mon, &fields.tm_mday,
                    &fields.tm_hour, &fields.tm_min, &fields.tm_sec, &micros, &sign, &zoneHours, &zoneMinutes) != 10)
        return std::nullopt;
    fields.tm_year -= 1900;
    fields.tm_mon -= 1;
    // The offset is subtracted to reach UTC: 18:47 at +02:00 gives 7200 seconds and so 16:47.
    // timegm, unlike mktime, does not apply the machine's own time zone.
    const long zone = (sign == '-' ? -1 : 1) * (zoneHours * 3600L + zoneMinutes * 60L);
    return std::chrono::system_clock::from_time_t(timegm(&fields) - zone) + std::chrono::microseconds(micros);
}

} // namespace

ClusterUnderTest::ClusterUnderTest()
{
    char folder[] = "/tmp/cluster-test-XXXXXX";
    directory_ = mkdtemp(folder) != nullptr ? folder : "/tmp";
    // A name of its own for each cluster: the kernel may still be tearing
    // down the links of the one before.
    static int clusters = 0;
    // Process 54321's third cluster is 4321 * 100 + 2, "t432102". At most seven characters long,
    // the name leaves room for suffixes such as "-br" and "-v1" within Linux's 15 characters for
    // an interface name.
    name_ = "t" + std::to_string(getpid() % 10000 * 100 + clusters++ % 100);
}

ClusterUnderTest::~ClusterUnderTest()
{
    // Whatever the test left running, the script's own --stop ends.
    std::string error;
    // The state file is looked for as well because Stop and Interrupt clear running_ even when the
    // script left something behind.
    if (running_ || std::filesystem::exists(directory_ + "/run/cluster.state"))
        Stop(error);
    // /tmp itself stands in when mkdtemp fails, and must not be removed.
    if (directory_ != "/tmp")
        std::filesystem::remove_all(directory_);
    // Released after Stop, so that no other test takes the subnet while this cluster's links still
    // carry it.
    if (subnetLock_ >= 0)
        close(subnetLock_);
}

std::vector<std::string> ClusterUnderTest::StartArguments(size_t hosts)
{
    hosts_ = hosts;
    // HAProxy's frontend, on a port that no client's connection can take
    // before HAProxy binds it.
    static std::set<uint16_t> taken;
    port_ = loopback::PortBelowEphemeral(taken);
    // Set before the script is launched, so that a start that fails half way is still stopped by
    // the destructor.
    running_ = true;
    if (subnetLock_ >= 0)
        close(subnetLock_);
    // FreeSubnet writes the descriptor only when it gets a subnet; without this reset the
    // destructor could close the old number a second time.
    subnetLock_ = -1;
    const std::string subnet = FreeSubnet(subnetLock_);
    return {"/bin/bash", CLUSTER_SCRIPT, std::to_string(hosts), "--dir",    directory_ + "/run",
            "--port",    std::to_string(port_), "--name", name_, "--subnet", subnet, "--host", OSTRIN_HOST};
}

void ClusterUnderTest::ReadState()
{
    const std::string state = e2e::ReadWholeFile(directory_ + "/run/cluster.state");
    // The mode is the one the script recorded, which need not be the one Start asked for.
    mode_ = state.find("mode=namespaces") != std::string::npos ? Mode::Namespaces : Mode::Loopback;
    pids_.clear();
    for (size_t host = 1; host <= hosts_; ++host)
        pids_.push_back(ReadPid(directory_ + "/run/host" + std::to_string(host) + "/pid"));
    const size_t haproxy = state.find("haproxy_pid=");
    // 12 is the length of "haproxy_pid="; atoi stops at the first character after the digits.
    if (haproxy != std::string::npos)
        pids_.push_back(static_cast<pid_t>(std::atoi(state.c_str() + haproxy + 12)));
}

bool ClusterUnderTest::Start(size_t hosts, bool loopback, std::string &error)
{
    std::vector<std::string> argv = StartArguments(hosts);
    argv.push_back("--detach");
    if (loopback)
        argv.push_back("--loopback");
    const e2e::Finished started = e2e::RunToEnd(argv, directory_);
    said_ = started.out + started.err;
    if (started.exitCode != 0) {
        error = "scripts/cluster did not start: " + Words(started);
        return false;
    }
    ReadState();
    return true;
}

bool ClusterUnderTest::StartInForeground(size_t hosts, std::string &error)
{
    const std::string out = directory_ + "/foreground.out";
    if (!foreground_.Start(StartArguments(hosts), out, directory_ + "/foreground.err", error))
        return false;
    // The search begins at offset 0 since the output belongs to this run. The ready line has to
    // come before ReadState, which reads the files of a running cluster.
    if (WaitForLine(out, 0, [](const std::string &line) { return line.starts_with("cluster: ready: "); }).empty()) {
        error = "scripts/cluster did not say it was ready:\n" + e2e::ReadWholeFile(out) +
                e2e::ReadWholeFile(directory_ + "/foreground.err");
        return false;
    }
    ReadState();
    return true;
}

// Gives the script's exit code, -1 when a signal ended it, or nullopt when it is still running
// after the generous wait; in that last case running_ stays true and the destructor stops the
// cluster.
std::optional<int> ClusterUnderTest::Interrupt(int signal)
{
    foreground_.Signal(signal);
    int status = 0;
    if (!foreground_.Wait(generous, status))
        return std::nullopt;
    running_ = false;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool ClusterUnderTest::Command(const std::string &option, size_t host, std::string &error)
{
    const e2e::Finished done =
        e2e::RunToEnd({"/bin/bash", CLUSTER_SCRIPT, option, std::to_string(host), "--dir", directory_ + "/run"}, directory_);
    if (done.exitCode != 0) {
        error = "scripts/cluster " + option + " " + std::to_string(host) + ": " + Words(done);
        return false;
    }
    // A restarted host has a new process id. The old one stays in the list, so LeftBehind checks
    // both.
    if (option == "--restart")
        pids_.push_back(ReadPid(directory_ + "/run/host" + std::to_string(host) + "/pid"));
    return true;
}

bool ClusterUnderTest::Stop(std::string &error)
{
    running_ = false;
    const e2e::Finished done = e2e::RunToEnd({"/bin/bash", CLUSTER_SCRIPT, "--stop", "--dir", directory_ + "/run"}, directory_);
    if (done.exitCode != 0) {
        error = "scripts/cluster --stop: " + Words(done);
        return false;
    }
    return true;
}

// One connection carries one command. An empty answer can also mean that the connection or the
// send failed, and callers then find no session or status in it.
std::string ClusterUnderTest::Ask(const std::string &command) const
{
    const int channel = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = directory_ + "/run/haproxy.sock";
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::string answer;
    const std::string line = command + "\n";
    if (connect(channel, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        send(channel, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
        // HAProxy answers a command and closes.
        const Clock::time_point deadline = Clock::now() + generous;
        pollfd readable{channel, POLLIN, 0};
        char block[65536];
        // The deadline covers the whole answer, not each block, so a slow trickle cannot prolong
        // the wait.
        while (poll(&readable, 1, MillisecondsUntil(deadline)) > 0) {
            const ssize_t count = recv(channel, block, sizeof block, 0);
            if (count <= 0)
                break;
            answer.append(block, static_cast<size_t>(count));
        }
    }
    close(channel);
    return answer;
}

std::map<uint16_t, std::string> ClusterUnderTest::SessionsByClientPort() const
{
    // "0x... proto=tcpv4 src=127.0.0.1:41234 fe=ctg be=ostrin_ctg srv=host2 ts=00 ..."
    std::map<uint16_t, std::string> sessions;
    std::istringstream lines(Ask("show sess"));
    for (std::string line; std::getline(lines, line);) {
        const size_t source = line.find(" src=127.0.0.1:");
        const size_t server = line.find(" srv=");
        // Sessions of other frontends, such as the one that carries this very command, are left
        // out.
        if (line.find(" fe=ctg ") == std::string::npos || source == std::string::npos || server == std::string::npos)
            continue;
        const std::string name = line.substr(server + 5, line.find(' ', server + 5) - server - 5);
        sessions[static_cast<uint16_t>(std::atoi(line.c_str() + source + 15))] = name;
    }
    return sessions;
}

std::string ClusterUnderTest::ServerStatus(const std::string &server) const
{
    std::istringstream lines(Ask("show stat"));
    std::string line;
    std::getline(lines, line);
    std::vector<std::string> columns;
    // The header begins with "# ", which is skipped so that the first column is named "pxname".
    // Fields are then found by column name, whatever their position.
    std::istringstream header(line.substr(line.rfind('#', 0) == 0 ? 2 : 0));
    for (std::string column; std::getline(header, column, ',');)
        columns.push_back(column);
    while (std::getline(lines, line)) {
        std::istringstream row(line);
        std::map<std::string, std::string> fields;
        size_t at = 0;
        for (std::string field; at < columns.size() && std::getline(row, field, ','); ++at)
            fields[columns[at]] = field;
        if (fields["pxname"] == "ostrin_ctg" && fields["svname"] == server)
            return fields["status"];
    }
    return "";
}

// Take this offset before giving a command and pass it to WaitForState: the search then skips
// older lines about the same server and cannot miss one written while the command runs.
size_t ClusterUnderTest::LogSize() const
{
    std::error_code failed;
    const auto size = std::filesystem::file_size(directory_ + "/run/haproxy.log", failed);
    return failed ? 0 : static_cast<size_t>(size);
}

std::string ClusterUnderTest::LogOf(uint16_t clientPort) const
{
    // The space after the port keeps 4640 from matching a line of port 46408.
    const std::string client = " 127.0.0.1:" + std::to_string(clientPort) + " ";
    std::istringstream lines(e2e::ReadWholeFile(directory_ + "/run/haproxy.log"));
    std::string found;
    for (std::string line; std::getline(lines, line);)
        if (line.find(client) != std::string::npos)
            found += "\n  " + line;
    return found;
}

std::string ClusterUnderTest::ServerOf(uint16_t clientPort) const
{
    // "... 127.0.0.1:46408 [24/Dec/2026:18:57:30.243] ctg ostrin_ctg/host2 1/0/0 0 SD ..."
    const std::string log = LogOf(clientPort);
    // The last mention counts, so a port used by two connections gives the server of the later
    // one. 12 is the length of " ostrin_ctg/".
    const size_t server = log.rfind(" ostrin_ctg/");
    if (server == std::string::npos)
        return "";
    return log.substr(server + 12, log.find(' ', server + 12) - server - 12);
}

std::string ClusterUnderTest::WaitForLine(const std::string &path, size_t from,
                                          const std::function<bool(const std::string &)> &matches) const
{
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The watch is set before the first read, so a line written between a read and the poll leaves
    // an event waiting. It is on the folder because the file may not exist yet.
    inotify_add_watch(watch, std::filesystem::path(path).parent_path().c_str(), IN_MODIFY | IN_CREATE);
    const Clock::time_point deadline = Clock::now() + generous;
    std::string found;
    for (;;) {
        const std::string written = e2e::ReadWholeFile(path);
        std::istringstream lines(from < written.size() ? written.substr(from) : "");
        // Reaching the end of the text without a newline sets eof: such a line may be half
        // written, and is left for the next pass.
        for (std::string line; found.empty() && std::getline(lines, line);)
            if (!lines.eof() && matches(line))
                found = line;
        pollfd changed{watch, POLLIN, 0};
        if (!found.empty() || poll(&changed, 1, MillisecondsUntil(deadline)) <= 0)
            break;
        char events[4096];
        // Empties the queue before the file is read again, or old events would wake the poll at
        // once. The non-blocking descriptor ends the loop.
        while (read(watch, events, sizeof events) > 0) {
        }
    }
    close(watch);
    return found;
}

std::optional<std::chrono::system_clock::time_point>
ClusterUnderTest::WaitForState(const std::string &server, const std::string &state, size_t from)
{
    // HAProxy's own line, with its ISO time stamp: "2026-...+00:00 Server
    // ostrin_ctg/host2 is DOWN, reason: ..." (its warning on standard error
    // says the same without the time stamp).
    const std::string phrase = " Server ostrin_ctg/" + server + " is " + state + ",";
    const std::string line = WaitForLine(directory_ + "/run/haproxy.log", from, [&](const std::string &text) {
        // A leading digit selects the line with the time stamp, which IsoTime needs.
        return !text.empty() && text[0] >= '0' && text[0] <= '9' && text.find(phrase) != std::string::npos;
    });
    if (line.empty())
        return std::nullopt;
    return IsoTime(line);
}

std::vector<std::string> ClusterUnderTest::LeftBehind() const
{
    std::vector<std::string> left;
    for (const pid_t pid : pids_) {
        const std::string command = e2e::ReadWholeFile("/proc/" + std::to_string(pid) + "/cmdline");
        // The command line is checked too, because the system may have given the id to an
        // unrelated process. Signal 0 sends nothing and just tests that the process exists.
        if (pid > 0 && kill(pid, 0) == 0 &&
            (command.find("ostrin-host") != std::string::npos || command.find("haproxy") != std::string::npos))
            left.push_back("process " + std::to_string(pid) + " (" + command.substr(0, command.find('\0')) + ")");
    }
    const auto exists = [](const std::string &path) { return std::filesystem::exists(path); };
    for (size_t host = 1; host <= hosts_; ++host) {
        const std::string number = std::to_string(host);
        if (exists("/run/netns/" + name_ + "-h" + number))
            left.push_back("namespace " + name_ + "-h" + number);
        if (exists("/sys/class/net/" + name_ + "-v" + number))
            left.push_back("veth " + name_ + "-v" + number);
    }
    if (exists("/sys/class/net/" + name_ + "-br"))
        left.push_back("bridge " + name_ + "-br");
    return left;
}

} // namespace cluster_test
