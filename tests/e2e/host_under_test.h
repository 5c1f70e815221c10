// ostrin-host as the end-to-end tests run it: the shipped connector and the
// sample region on loopback listeners with ports of the system's choosing,
// found through the host's ready file, and stopped as an operator stops it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "tests/e2e/child_process.h"

namespace e2e {

class HostUnderTest {
public:
    // The host is the ostrin-host of the build, or the program given (a copy
    // of it elsewhere).
    HostUnderTest();
    explicit HostUnderTest(std::string program);
    ~HostUnderTest();

    // Starts the host with the configuration text, in which "@DIR@" stands
    // for the host's own directory; true once every listener is bound.
    bool Start(const std::string &configText, std::string &error);
    uint16_t Port(const std::string &endpoint) const;
    // SIGTERM, then the host's exit code; -1 when it did not exit by itself.
    int Stop();
    void Signal(int signal) const { host_.Signal(signal); }
    // The host's exit code once it has ended; -1 when it did not end
    // within the bound.
    int WaitExit();
    // Once the host has ended: starts it again with the configuration of
    // its last start, and true once every listener is bound anew.
    bool Restart(std::string &error);

    pid_t Pid() const { return host_.Pid(); }
    const std::string &Directory() const { return directory_; }
    std::string File(const std::string &name) const { return ReadWholeFile(directory_ + "/" + name); }
    // The file once it holds text past the offset given: the host writes its
    // trace out soon after a line, not at once. What it holds at the bound,
    // or once the host has ended.
    std::string AwaitInFile(const std::string &name, const std::string &text, size_t from = 0);

private:
    bool AwaitReadyFile(std::string &error);
    // Waits, within the bound, until done() holds: woken by the changes in
    // the host's directory and by the host's end.
    bool AwaitInDirectory(const std::function<bool()> &done);

    std::string program_;
    std::string directory_;
    ChildProcess host_;
    std::map<std::string, uint16_t> ports_;
};

// The lines of a configuration with a CTG endpoint "CTG1" and an ISC endpoint
// "ISC1" whose data trace is at the level given, and a CTG endpoint "CTGF"
// whose data trace is at "fmh", each endpoint tracing into its own file.
std::string TestConfig(const std::string &dataTrace = "no");

} // namespace e2e
