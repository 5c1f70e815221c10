/*
 * Runs one host process in a temporary directory of its own and follows it through the files it
 * writes there. Start writes the configuration, launches the program and waits for the ready file,
 * which fills the port map; before that, Port has nothing to give. The waits for readiness and for
 * text in a file share one loop, woken by directory changes and by the end of the process. Restart
 * reuses the configuration on disk and needs the earlier process to have ended.
 */
#include "tests/e2e/host_under_test.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>
#include <sys/wait.h>

namespace e2e {
namespace {

std::string Replace(std::string text, const std::string &from, const std::string &to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string Endpoint(const std::string &name, int type, const std::string &dataTrace)
{
    // In TOML, [endpoint.store.Trace] belongs to the latest [[endpoint]], so the two must stay
    // together in this order.
    return "[[endpoint]]\n"
           "name = \"" + name + "\"\n"
           "detail = \"end-to-end\"\n"
           "type = " + std::to_string(type) + "\n"
           "listen = \"127.0.0.1:0\"\n"
           "[endpoint.store.Trace]\n"
           "trace = \"no\"\n"
           "data-trace = \"" + dataTrace + "\"\n"
           "file = \"@DIR@/" + name + "-trace.log\"\n";
}

} // namespace

std::string TestConfig(const std::string &dataTrace)
{
    return "[host]\n"
           "log = \"@DIR@/host.log\"\n"
           "[local.Vandr]\n"
           "Name = \"DEMO\"\n" +
           Endpoint("CTG1", 2, dataTrace) + Endpoint("ISC1", 1, dataTrace) + Endpoint("CTGF", 2, "fmh");
}

HostUnderTest::HostUnderTest() : HostUnderTest(OSTRIN_HOST) {}

HostUnderTest::HostUnderTest(std::string program) : program_(std::move(program))
{
    std::string pattern = (std::filesystem::temp_directory_path() / "ostrin-e2e-XXXXXX").string();
    // On failure directory_ stays empty, which Start reports, as a constructor has no error to
    // return.
    if (mkdtemp(pattern.data()) != nullptr)
        directory_ = pattern;
}

HostUnderTest::~HostUnderTest()
{
    // The host must end before its directory goes, since its logs and traces lie there. Setting
    // E2E_KEEP, to whatever value, keeps them for inspection.
    if (host_.Running())
        Stop();
    if (!directory_.empty() && std::getenv("E2E_KEEP") == nullptr)
        std::filesystem::remove_all(directory_);
}

bool HostUnderTest::Start(const std::string &configText, std::string &error)
{
    if (directory_.empty()) {
        error = "no directory for the host";
        return false;
    }
    const std::string configPath = directory_ + "/host.toml";
    // The unnamed stream closes at the end of this statement, so the file is complete before the
    // host reads it.
    std::ofstream(configPath) << Replace(configText, "@DIR@", directory_);
    if (!host_.Start({program_, "--config", configPath, "--ready-file", directory_ + "/ready"},
                     directory_ + "/host.out", directory_ + "/host.err", error))
        return false;
    return AwaitReadyFile(error);
}

bool HostUnderTest::Restart(std::string &error)
{
    const std::string configPath = directory_ + "/host.toml";
    // A ready file left from the last start would end the wait at once and bring back the old
    // ports.
    std::filesystem::remove(directory_ + "/ready");
    ports_.clear();
    if (!host_.Start({program_, "--config", configPath, "--ready-file", directory_ + "/ready"},
                     directory_ + "/host.out", directory_ + "/host.err", error))
        return false;
    return AwaitReadyFile(error);
}

bool HostUnderTest::AwaitInDirectory(const std::function<bool()> &done)
{
    const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    // The watch is in place before done() is first asked, so a change between that check and poll
    // still wakes the loop.
    inotify_add_watch(watch, directory_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY);
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    bool reached = false;
    while (!(reached = done())) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        // A pidfd turns readable when its process ends.
        pollfd events[2] = {{watch, POLLIN, 0}, {host_.Pidfd(), POLLIN, 0}};
        if (poll(events, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
            break;
        if (events[1].revents != 0) {
            // The host may have written what is awaited just before it ended, so done() is asked
            // once more.
            reached = done();
            break;
        }
        char drained[4096];
        // Unread events would make the next poll return at once; the non-blocking read fails when
        // none are left.
        while (read(watch, drained, sizeof drained) > 0) {
        }
    }
    close(watch);
    return reached;
}

// The host writes the ready file aside and renames it into place: its
// arrival is the event waited for, and the host's exit ends the wait too.
bool HostUnderTest::AwaitReadyFile(std::string &error)
{
    const std::string readyPath = directory_ + "/ready";
    if (!AwaitInDirectory([&] { return std::filesystem::exists(readyPath); })) {
        error = "ostrin-host did not become ready: " + File("host.err") + File("host.log");
        return false;
    }
    std::istringstream lines(File("ready"));
    std::string name;
    uint16_t port;
    // A line "CTG1 40123" gives ports_["CTG1"] = 40123.
    while (lines >> name >> port)
        ports_[name] = port;
    return true;
}

std::string HostUnderTest::AwaitInFile(const std::string &name, const std::string &text, size_t from)
{
    std::string content;
    // The content of the last check is returned even if the text never came, so callers must look
    // for it themselves.
    AwaitInDirectory([&] { return (content = File(name)).find(text, from) != std::string::npos; });
    return content;
}

uint16_t HostUnderTest::Port(const std::string &endpoint) const
{
    const auto found = ports_.find(endpoint);
    return found == ports_.end() ? 0 : found->second;
}

int HostUnderTest::Stop()
{
    host_.Signal(SIGTERM);
    return WaitExit();
}

int HostUnderTest::WaitExit()
{
    int status = 0;
    // Death by a signal gives -1, just as running past the bound does.
    if (!host_.Wait(kBound, status) || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace e2e
