// ostrin-host as the end-to-end tests run it: a child process with a
// configuration of the test's own, in a directory of the test's own, and the
// peer's side of its conversations on loopback.
//
// Nothing here sleeps: waiting for the ready file, a log line or the host's
// exit watches the directory (inotify) and the process (pidfd), each wait
// bounded generously.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/loopback_peer.h"

namespace host_test {

using loopback::Bytes;
using loopback::ConnectTo;
using loopback::generous;
using loopback::Join;
using loopback::ReceiveExactly;
using loopback::SendAll;
using loopback::Text;
using loopback::WaitClosed;

class HostProcess {
public:
    HostProcess();
    ~HostProcess(); // kills a host still running, removes the directory

    const std::string &Directory() const { return directory_; }
    std::string Path(const std::string &name) const { return directory_ + "/" + name; }
    void WriteConfig(const std::string &text) const; // host.toml

    // Starts ostrin-host --config host.toml --ready-file ready; its standard
    // output and error go to files in the directory, or its standard output
    // into a pipe whose reading end the test holds (OutputPipe).
    enum class Output { File, Pipe };
    void Start(Output output = Output::File);
    // Variables the host starts with beside the test's own ("NAME=value");
    // the one named to OwnPidIn gets the host's own process id, as systemd
    // gives WATCHDOG_PID (a shell sets it and becomes the host).
    void AddEnvironment(std::string entry) { environment_.push_back(std::move(entry)); }
    void OwnPidIn(std::string name) { ownPidIn_ = std::move(name); }
    int OutputPipe() const { return outputPipe_; }
    // The ports of the ready file, once it is there; empty when the host
    // ended before writing it.
    std::map<std::string, uint16_t> WaitReady();
    uint16_t Port(const std::string &endpoint);

    void Signal(int signal) const;
    pid_t Pid() const { return pid_; } // for a tool that signals the host itself (logrotate)
    // The exit status, or nullopt when the host is still running at the bound.
    std::optional<int> WaitExit(std::chrono::seconds bound = generous);
    bool WaitUntil(const std::function<bool()> &condition, std::chrono::seconds bound = generous);
    bool WaitForLog(const std::string &text);

    std::vector<std::string> Lines(const std::string &name) const;
    std::vector<std::string> Log() const { return Lines("host.log"); }
    std::vector<std::string> RegionCalls() const { return Lines("calls"); }

private:
    std::string directory_;
    int watch_ = -1;
    pid_t pid_ = -1;
    int pidFile_ = -1;
    int outputPipe_ = -1;
    std::optional<int> status_;
    std::map<std::string, uint16_t> ports_;
    std::vector<std::string> environment_;
    std::string ownPidIn_;
};

// A loopback listener of the test's own, for the host's outbound
// conversations. Bound from the start, so no one else takes its port; one
// made not listening refuses connections until Listen().
class OutboundPeer {
public:
    explicit OutboundPeer(bool listening = true);
    OutboundPeer(const OutboundPeer &) = delete;
    OutboundPeer &operator=(const OutboundPeer &) = delete;
    ~OutboundPeer();
    uint16_t Port() const { return port_; }
    bool Listen() const;
    // The host's connection, or -1 when none came within the bound.
    int Accept() const;

private:
    int socket_ = -1;
    uint16_t port_ = 0;
};

// The configuration the tests start from: CTG1 and ISC1 on ephemeral ports,
// the echo region, log and region calls in the directory. The extra text is
// added to it as it stands (more endpoints, store sections).
std::string BaseConfig(const HostProcess &host, const std::string &hostKeys = "", const std::string &ctgKeys = "",
                       const std::string &iscKeys = "");

// What the host's metrics listener answered one request.
struct Answer {
    int status = 0; // 0: no answer
    std::string contentType;
    std::string body;
};

// One request on a connection of its own, every wait bounded generously.
Answer Ask(uint16_t port, const std::string &method, const std::string &path);
Answer Get(uint16_t port, const std::string &path);

Bytes CtgPacket(const Bytes &body, uint32_t totalLength = 0); // 0: 12 + body
// One ECHO there and back on a CTG conversation: true when the echo
// region's answer is the request itself.
bool Echoed(int socket, const std::string &text);
Bytes P2PMessage(const Bytes &body);

} // namespace host_test
