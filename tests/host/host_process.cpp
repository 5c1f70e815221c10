// ostrin-host as a child process of the end-to-end tests.
#include "tests/host/host_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/support/packets.h"

// POSIX leaves the declaration of this variable to the program. Start copies its pointers to pass
// the test's environment on to the host.
extern char **environ;

#if defined(__SANITIZE_THREAD__)
// The tests ask the metrics listener with Debian's compiled cpp-httplib,
// which is not built for ThreadSanitizer: checks sent from several threads
// at once meet its thread-safe statics (the patterns it matches a response
// with), set up under a guard the sanitizer cannot see, and read through
// std::regex code compiled into the tests. A race that the library's code
// is part of is left out of the reports; the tests' own stay checked.
extern "C" const char *__tsan_default_suppressions()
{
    // ThreadSanitizer calls this function by its fixed name at start-up. Each suppression takes a
    // line of its own; "race:" limits this one to data races with the library in their stack.
    return "race:libcpp-httplib.so\n";
}
#endif

namespace host_test {

using Clock = std::chrono::steady_clock;
using loopback::MillisecondsUntil;

HostProcess::HostProcess()
{
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and
    // directory_ must be copied from it afterwards.
    std::string pattern = ::testing::TempDir() + "ostrin-host-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    directory_ = pattern;
    // Non-blocking, because WaitUntil empties the queue by reading until nothing is left; a
    // blocking descriptor would hang on the last read.
    watch_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // Set up before a host can start, so no file it creates is missed. IN_MOVED_TO is there for
    // files written aside and renamed into place, which raise no write event under their final
    // name.
    inotify_add_watch(watch_, directory_.c_str(), IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO | IN_CREATE);
}

// A host still running is stopped as an operator stops it, and must end
// cleanly: under the sanitizers that is also the check for leaks and races.
HostProcess::~HostProcess()
{
    // A status already collected means the process has been reaped: its number may by then belong
    // to another process and must not be signalled.
    if (pid_ > 0 && !status_) {
        Signal(SIGTERM);
        const std::optional<int> status = WaitExit();
        if (!status) {
            ADD_FAILURE() << "ostrin-host did not stop after SIGTERM";
            // The kill is followed by a wait, so that no zombie is left behind and stderr is
            // complete when it is read below.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        } else if (*status != 0) {
            ADD_FAILURE() << "ostrin-host exited " << *status << " after SIGTERM";
        }
    }
    // Has to come after the host's end, when the sanitizers have reported, and before the
    // directory with the stderr file is removed.
    for (const std::string &line : Lines("stderr"))
        if (line.find("Sanitizer") != std::string::npos || line.find("runtime error") != std::string::npos)
            ADD_FAILURE() << "ostrin-host: " << line;
    if (pidFile_ >= 0)
        close(pidFile_);
    if (outputPipe_ >= 0)
        close(outputPipe_);
    close(watch_);
    std::filesystem::remove_all(directory_);
}

void HostProcess::WriteConfig(const std::string &text) const
{
    // Written aside and renamed, as an operator's editor would, so a host
    // that re-reads it never sees half of it.
    {
        // The inner block closes the stream, and so flushes it, before the rename; otherwise the
        // host could find a file still missing its end.
        std::ofstream file(Path("host.toml.new"));
        file << text;
    }
    std::filesystem::rename(Path("host.toml.new"), Path("host.toml"));
}

void HostProcess::Start(Output output)
{
    const std::string config = Path("host.toml");
    const std::string ready = Path("ready");
    const std::string out = Path("stdout");
    const std::string err = Path("stderr");
    int pipeEnds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output == Output::Pipe) {
        // Both ends are close-on-exec. The copy dup2 makes on standard output is not, so the host
        // inherits just that one.
        ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0) << "pipe2: " << std::strerror(errno);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
        outputPipe_ = pipeEnds[0];
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Holds pointers, not copies: into environ and into the strings of environment_, both of which
    // must stay unchanged until posix_spawn returns.
    std::vector<const char *> environment;
    for (char **each = environ; *each != nullptr; ++each)
        environment.push_back(*each);
    for (const std::string &entry : environment_)
        environment.push_back(entry.c_str());
    environment.push_back(nullptr);
    // With "WATCHDOG_PID" this reads: export WATCHDOG_PID=$$; exec "$0" "$@". The $$ is the
    // shell's process id, and exec keeps it, so pid_ is the host's own id as well.
    const std::string setPid = "export " + ownPidIn_ + "=$$; exec \"$0\" \"$@\"";
    std::vector<const char *> argv = {OSTRIN_HOST, "--config", config.c_str(), "--ready-file", ready.c_str(), nullptr};
    // After sh -c and its script, the next argument becomes $0, here the host's path, and the rest
    // become "$@". The list that follows therefore stays as it is.
    if (!ownPidIn_.empty())
        argv.insert(argv.begin(), {"/bin/sh", "-c", setPid.c_str()});
    const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char **>(argv.data()),
                                   const_cast<char **>(environment.data()));
    posix_spawn_file_actions_destroy(&actions);
    // The test must not keep the writing end: as long as it is open, a reader of OutputPipe would
    // see no end of file after the host has gone.
    if (pipeEnds[1] >= 0)
        close(pipeEnds[1]);
    // posix_spawn returns its error number instead of setting errno, hence strerror(failed).
    ASSERT_EQ(failed, 0) << "posix_spawn: " << std::strerror(failed);
    // A pidfd turns readable when the process ends, so poll can wait for the exit with a bound,
    // and together with the directory watch.
    pidFile_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    ASSERT_GE(pidFile_, 0) << "pidfd_open: " << std::strerror(errno);
}

std::map<std::string, uint16_t> HostProcess::WaitReady()
{
    // The result is not looked at: if the host ended or the bound passed, the file has no lines
    // and the map stays empty.
    WaitUntil([&] { return std::filesystem::exists(Path("ready")); });
    ports_.clear();
    for (const std::string &line : Lines("ready")) {
        std::istringstream fields(line);
        std::string name;
        unsigned port = 0;
        if (fields >> name >> port)
            ports_[name] = static_cast<uint16_t>(port);
    }
    return ports_;
}

// Waits only while no ports are known, then answers from the map of the last WaitReady; a test
// that expects the ready file to change must call WaitReady again. 0 stands for an endpoint that
// is not listed.
uint16_t HostProcess::Port(const std::string &endpoint)
{
    if (ports_.empty())
        WaitReady();
    return ports_.count(endpoint) != 0 ? ports_.at(endpoint) : 0;
}

// Needs a host that was started and is not yet reaped. Before Start pid_ is -1, which kill takes
// as every process it may signal.
void HostProcess::Signal(int signal) const
{
    kill(pid_, signal);
}

std::optional<int> HostProcess::WaitExit(std::chrono::seconds bound)
{
    // A process can be reaped only once, so the status is kept for later calls, the destructor's
    // among them.
    if (status_)
        return status_;
    pollfd ended{pidFile_, POLLIN, 0};
    if (poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(bound).count())) != 1)
        return std::nullopt;
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_)
        return std::nullopt;
    // A death by signal is reported as a shell does, 128 plus the signal's number: SIGKILL, 9,
    // gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

// Checks the condition, then sleeps until the directory changes, the host ends or the bound
// passes. The condition is looked at once more before giving up, so a change at the last moment
// still counts.
bool HostProcess::WaitUntil(const std::function<bool()> &condition, std::chrono::seconds bound)
{
    const Clock::time_point deadline = Clock::now() + bound;
    for (;;) {
        if (condition())
            return true;
        pollfd watched[2] = {{watch_, POLLIN, 0}, {pidFile_, POLLIN, 0}};
        // Before Start there is no pidfd, and only the first entry is polled; the second keeps its
        // revents of 0, so the test below stays false.
        const int ready = poll(watched, pidFile_ >= 0 ? 2 : 1, MillisecondsUntil(deadline));
        if (ready <= 0)
            return condition();
        if ((watched[1].revents & POLLIN) != 0)
            return condition(); // the host has ended: nothing more will change
        // The queue is emptied before the condition is checked again. A change that comes after
        // the last read leaves a new event and wakes the next poll, so none is lost in between.
        char events[4096];
        while (read(watch_, events, sizeof events) > 0) {
        }
    }
}

bool HostProcess::WaitForLog(const std::string &text)
{
    // Searches the whole log on each wake, so a line written before the call satisfies it at once.
    return WaitUntil([&] {
        for (const std::string &line : Log())
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    });
}

std::vector<std::string> HostProcess::Lines(const std::string &name) const
{
    return loopback::FileLines(Path(name));
}

std::string BaseConfig(const HostProcess &host, const std::string &hostKeys, const std::string &ctgKeys,
                       const std::string &iscKeys)
{
    // A key belongs to the table header before it, so the order matters: hostKeys fall under
    // [host], ctgKeys under CTG1, iscKeys under ISC1. Within such a text, plain keys must come
    // before a section of its own. Port 0 lets the system choose; the ready file tells which port
    // it was.
    return "[host]\n"
           "log = \"" +
           host.Path("host.log") +
           "\"\n"
           "connector = \"" CONNECTOR_MODULE "\"\n"
           "region = \"" ECHO_REGION "\"\n" +
           hostKeys +
           "\n[local.Vandr]\nName = \"DEMO\"\n"
           "[local.TestRegion]\ncalls = \"" +
           host.Path("calls") +
           "\"\n"
           "\n[[endpoint]]\nname = \"CTG1\"\ndetail = \"CTG clients\"\ntype = 2\nlisten = \"127.0.0.1:0\"\n" +
           ctgKeys + "\n[[endpoint]]\nname = \"ISC1\"\ndetail = \"ISC peers\"\ntype = 1\nlisten = \"127.0.0.1:0\"\n" +
           iscKeys;
}

Answer Ask(uint16_t port, const std::string &method, const std::string &path)
{
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(generous);
    client.set_read_timeout(generous);
    client.set_write_timeout(generous);
    // A method not named here is sent as OPTIONS. POST, PUT and PATCH carry a one-byte body.
    httplib::Result result = method == "GET"      ? client.Get(path.c_str())
                             : method == "POST"   ? client.Post(path.c_str(), "x", "text/plain")
                             : method == "PUT"    ? client.Put(path.c_str(), "x", "text/plain")
                             : method == "PATCH"  ? client.Patch(path.c_str(), "x", "text/plain")
                             : method == "DELETE" ? client.Delete(path.c_str())
                                                  : client.Options(path.c_str());
    if (!result)
        return {};
    return {result->status, result->get_header_value("Content-Type"), result->body};
}

Answer Get(uint16_t port, const std::string &path)
{
    return Ask(port, "GET", path);
}

Bytes CtgPacket(const Bytes &body, uint32_t totalLength)
{
    // Without a totalLength the true one is declared: "traced" has 6 bytes, with the 12 of the
    // header 18. Another value goes in as given, whatever the body holds, so a test can declare a
    // length that does not fit.
    const uint32_t length = totalLength != 0 ? totalLength : static_cast<uint32_t>(wire::kCtgHeaderLength + body.size());
    return packets::CtgPacket(
        {.totalLength = length, .session = 1, .role = wire::kCtgRoleClient, .type = wire::kCtgTypeAttach}, body);
}

bool Echoed(int socket, const std::string &text)
{
    const Bytes request = CtgPacket(Text(text));
    SendAll(socket, request);
    return ReceiveExactly(socket, request.size()) == request;
}

Bytes P2PMessage(const Bytes &body)
{
    return packets::P2PMessage(body);
}

OutboundPeer::OutboundPeer(bool listening)
{
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port was left at 0 by the initialiser, so bind picks a free one and getsockname reads it
    // back.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address);
    getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (listening)
        Listen();
}

OutboundPeer::~OutboundPeer()
{
    close(socket_);
}

bool OutboundPeer::Listen() const
{
    return listen(socket_, 1) == 0;
}

int OutboundPeer::Accept() const
{
    pollfd waiting{socket_, POLLIN, 0};
    // A listening socket turns readable when a connection waits in its backlog, so accept4 does
    // not block after this. The descriptor returned belongs to the caller, who closes it.
    if (poll(&waiting, 1, static_cast<int>(std::chrono::milliseconds(generous).count())) != 1)
        return -1;
    return accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
}

} // namespace host_test
