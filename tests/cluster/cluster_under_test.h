// A cluster as scripts/cluster runs it: hosts behind HAProxy, started in a
// folder of the test's own, each host in a network namespace of its own where
// namespaces can be made, else on loopback ports. The test drives it through
// the script's own commands (--kill, --cut, --mend, --restart, --stop) and
// reads HAProxy's view of it from its stats socket and its log.
//
// No wait sleeps: the script returns once HAProxy sees every host UP, and a
// change of a host's state is awaited as HAProxy's log line (inotify on the
// folder), each wait bounded generously.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/child_process.h"

namespace cluster_test {

inline constexpr std::chrono::seconds generous{60};

enum class Mode { Namespaces, Loopback };

class ClusterUnderTest {
public:
    ClusterUnderTest();
    ~ClusterUnderTest(); // stops what still runs, removes the folder

    // Starts N hosts behind HAProxy (--loopback forces the loopback mode);
    // false, with the script's words, when it did not come up.
    bool Start(size_t hosts, bool loopback, std::string &error);
    Mode RunningMode() const { return mode_; }
    uint16_t Port() const { return port_; }
    const std::string &Said() const { return said_; } // what the script printed at the start
    // Runs the script in the foreground, as an operator does, until it says
    // it is ready; Interrupt signals it (SIGINT: Ctrl-C; 0: none) and waits
    // for its end, with its exit status.
    bool StartInForeground(size_t hosts, std::string &error);
    std::optional<int> Interrupt(int signal);

    // The script's commands on host I; false, with its words, when it failed.
    bool Command(const std::string &option, size_t host, std::string &error);
    bool Stop(std::string &error);

    // HAProxy's sessions of the CTG frontend: each client's port on
    // 127.0.0.1, and the server ("host2") it was sent to.
    std::map<uint16_t, std::string> SessionsByClientPort() const;
    // The server's status ("UP", "DOWN", "UP 1/3") in HAProxy's statistics.
    std::string ServerStatus(const std::string &server) const;
    // Waits for HAProxy's log line that the server is now UP or DOWN, written
    // after the log's first `from` bytes; the time stamp HAProxy gave it.
    std::optional<std::chrono::system_clock::time_point> WaitForState(const std::string &server,
                                                                       const std::string &state, size_t from);
    size_t LogSize() const;
    // HAProxy's log lines of the conversations from the client's port, and
    // the server ("host2") its last line names.
    std::string LogOf(uint16_t clientPort) const;
    std::string ServerOf(uint16_t clientPort) const;

    // What must be gone once the cluster has stopped: host and HAProxy
    // processes, namespaces, the bridge. Empty when nothing is left.
    std::vector<std::string> LeftBehind() const;

private:
    std::vector<std::string> StartArguments(size_t hosts);
    void ReadState();
    std::string Ask(const std::string &command) const; // one stats socket command
    // The first whole line of the file, past its first `from` bytes, that
    // matches, once the file has it; empty when it has not within the bound.
    std::string WaitForLine(const std::string &path, size_t from,
                            const std::function<bool(const std::string &)> &matches) const;
    std::string directory_;
    std::string name_;
    uint16_t port_ = 0;
    Mode mode_ = Mode::Loopback;
    std::string said_;
    size_t hosts_ = 0;
    std::vector<pid_t> pids_; // the hosts' and HAProxy's, as they were last started
    bool running_ = false;
    int subnetLock_ = -1; // held while the cluster may stand on its subnet
    e2e::ChildProcess foreground_;
};

} // namespace cluster_test
