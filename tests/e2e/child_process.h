// Programs the end-to-end tests start: every wait is on the child itself
// (its pidfd) or on the file it writes, with a generous bound, and a child
// still running when its test ends is killed.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace e2e {

inline constexpr std::chrono::seconds kBound{60};

std::string ReadWholeFile(const std::string &path);

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;
    ~ChildProcess();

    // Starts the program with its output and errors going to the two files;
    // a listening socket given (else -1) is the child's descriptor 3, as a
    // service manager hands one over (the child is told so by LISTEN_FDS).
    bool Start(const std::vector<std::string> &argv, const std::string &outPath, const std::string &errPath,
               std::string &error, int listening = -1);
    // Waits until the child exits or the bound passes; true with its wait status.
    bool Wait(std::chrono::milliseconds bound, int &status);
    void Signal(int signal) const;
    int Pidfd() const { return pidfd_; }
    pid_t Pid() const { return pid_; }
    bool Running() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int pidfd_ = -1;
};

// What a program that ran to its end printed.
struct Finished {
    int exitCode = -1; // -1: killed, or it did not end within the bound
    std::string out;
    std::string err;
};

// Runs the program to its end in the directory's files.
Finished RunToEnd(const std::vector<std::string> &argv, const std::string &directory);

} // namespace e2e
