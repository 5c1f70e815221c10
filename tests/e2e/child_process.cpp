/*
 * Starts a program with posix_spawn, its output going to files, and follows it through a pidfd
 * that poll can wait on with a bound. Start sets pid_ and pidfd_, and Wait reaps the child and
 * clears pid_, which Signal and the destructor take as the sign that nothing is left to kill.
 * RunToEnd puts these steps together for a program that ends by itself.
 */
#include "tests/e2e/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>

extern char **environ;

namespace e2e {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadWholeFile(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

ChildProcess::~ChildProcess()
{
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int status;
        // Reaps the killed child, which would otherwise stay a zombie until the test process ends.
        waitpid(pid_, &status, 0);
    }
    if (pidfd_ >= 0)
        close(pidfd_);
}

bool ChildProcess::Start(const std::vector<std::string> &argv, const std::string &outPath, const std::string &errPath,
                         std::string &error, int listening)
{
    // The pointers lead into argv's own strings, which outlive the spawn; the null ends the list.
    // The first entry is used as a path, without a search of PATH.
    std::vector<char *> arguments;
    for (const std::string &argument : argv)
        arguments.push_back(const_cast<char *>(argument.c_str()));
    arguments.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (listening >= 0)
        posix_spawn_file_actions_adddup2(&actions, listening, 3); // open across the exec, unlike the original
    const int status = posix_spawn(&pid_, arguments[0], &actions, nullptr, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno.
    if (status != 0) {
        pid_ = -1;
        error = std::string("cannot start ") + argv[0] + ": " + std::strerror(status);
        return false;
    }
    // The system call itself: the C library of Debian 12 declares
    // pidfd_open without C linkage for C++. A child started again has a
    // new one.
    if (pidfd_ >= 0)
        close(pidfd_);
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    // The child already runs here, and pid_ stays set so that the destructor still kills and reaps
    // it.
    if (pidfd_ < 0) {
        error = std::string("pidfd_open: ") + std::strerror(errno);
        return false;
    }
    return true;
}

// After a passed bound the child is still held and can be waited for again. The status is the raw
// one of waitpid, to be read with WIFEXITED and its kin.
bool ChildProcess::Wait(std::chrono::milliseconds bound, int &status)
{
    if (pid_ <= 0)
        return false;
    pollfd exited{pidfd_, POLLIN, 0};
    int ready;
    do
        ready = poll(&exited, 1, static_cast<int>(bound.count()));
    while (ready < 0 && errno == EINTR);
    if (ready <= 0 || waitpid(pid_, &status, 0) != pid_)
        return false;
    // Once reaped, the number may go to another process, so it must not be signalled again.
    pid_ = -1;
    return true;
}

void ChildProcess::Signal(int signal) const
{
    if (pid_ > 0)
        kill(pid_, signal);
}

Finished RunToEnd(const std::vector<std::string> &argv, const std::string &directory)
{
    static std::atomic<int> runs = 0;
    // The counter gives each run in this process files of its own: run0.out, run0.err, then
    // run1.out.
    const std::string stem = directory + "/run" + std::to_string(runs++);
    Finished finished;
    ChildProcess child;
    int status = 0;
    if (!child.Start(argv, stem + ".out", stem + ".err", finished.err))
        return finished;
    // A child killed by a signal or still running at the bound leaves exitCode at -1; what it
    // wrote until then is read all the same.
    if (child.Wait(kBound, status) && WIFEXITED(status))
        finished.exitCode = WEXITSTATUS(status);
    finished.out = ReadWholeFile(stem + ".out");
    finished.err += ReadWholeFile(stem + ".err");
    return finished;
}

} // namespace e2e
