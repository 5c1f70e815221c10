/*
 * Writes the host's configuration text, then judges the running host from outside: by /proc, its
 * exit status and the files it writes. The log is read as a list of lines, and the search
 * functions work on such a snapshot and keep no state between calls. A run turns a peer's address
 * and port into a conversation number, gathers that number's lines, and at the end hands the
 * numbers it expects to fail to StopCleanly, which stops the host.
 */
#include "tests/soak/host_checks.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>

namespace soak {
namespace {

// A closing newline adds no empty line, and a last line without one is still returned, so a line
// half written comes back as it stands.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

std::string Endpoint(const std::string &name, int type, const std::string &storeKeys, const std::string &dataTrace)
{
    const std::string trace = dataTrace.empty() ? "trace = \"no\"\n"
                                                : "trace = \"yes\"\ndata-trace = \"" + dataTrace +
                                                      "\"\nfile = \"@DIR@/" + name + "-trace.log\"\n";
    // storeKeys come last, so they may open a table of their own, such as
    // [endpoint.store.Operation]; bare keys would land in the Trace table.
    return "[[endpoint]]\n"
           "name = \"" + name + "\"\n"
           "type = " + std::to_string(type) + "\n"
           "listen = \"127.0.0.1:0\"\n"
           "[endpoint.store.Trace]\n" +
           trace + storeKeys;
}

} // namespace

std::string HostConfig(const std::string &hostKeys, const std::string &storeKeys, const std::string &dataTrace)
{
    // hostKeys may set max_conversations in place of the runs' own.
    const bool ownMost = hostKeys.find("max_conversations =") == std::string::npos;
    // hostKeys must end with a newline and open no table, since what follows them starts the next
    // one.
    return "[host]\n"
           "log = \"@DIR@/host.log\"\n" +
           std::string(ownMost ? "max_conversations = 5000\n" : "") + hostKeys + "[local.Vandr]\nName = \"DEMO\"\n" + Endpoint("CTG1", 2, storeKeys, dataTrace) +
           Endpoint("ISC1", 1, storeKeys, dataTrace);
}

long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    return 0;
}

std::vector<std::string> HostLog(const e2e::HostUnderTest &host)
{
    return Lines(host.File("host.log"));
}

bool AwaitLogLines(const e2e::HostUnderTest &host, const std::string &text, size_t count,
                   std::chrono::seconds bound)
{
    const auto found = [&] {
        size_t lines = 0;
        for (const std::string &line : HostLog(host))
            lines += line.find(text) != std::string::npos ? 1 : 0;
        return lines >= count;
    };
    const int watch = inotify_init1(IN_CLOEXEC);
    // The watch is set before the first look at the log, so a line written between a look and the
    // poll still wakes it.
    inotify_add_watch(watch, host.Directory().c_str(), IN_MODIFY);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    bool seen = false;
    while (!(seen = found())) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd events{watch, POLLIN, 0};
        // The deadline is fixed, so writes to other files in the directory cause another look but
        // never extend the wait.
        if (left.count() <= 0 || poll(&events, 1, static_cast<int>(left.count())) <= 0)
            break;
        // Events left unread would make the next poll return at once.
        char drained[4096];
        if (read(watch, drained, sizeof drained) < 0)
            break;
    }
    close(watch);
    // A line may have come after the last look, just as the bound passed.
    return seen || found();
}

std::optional<unsigned long> ConversationFrom(const std::vector<std::string> &log, const std::string &address,
                                              uint16_t localPort, const std::string &listener)
{
    // The closing space keeps listener CTG1 from matching CTG10.
    const std::string peer = " from " + address + ":" + std::to_string(localPort) + " for listener " + listener + " ";
    const std::regex number("Conversation ([0-9]+) from ");
    std::smatch found;
    for (const std::string &line : log)
        if (line.find(peer) != std::string::npos && std::regex_search(line, found, number))
            return std::stoul(found[1].str());
    return std::nullopt;
}

std::vector<unsigned long> ConversationsFrom(const std::vector<std::string> &log, const std::string &address)
{
    const std::string announced = " from " + address + ":";
    const std::regex number("Conversation ([0-9]+) from ");
    std::vector<unsigned long> conversations;
    std::smatch found;
    for (const std::string &line : log)
        if (line.find(announced) != std::string::npos && std::regex_search(line, found, number))
            conversations.push_back(std::stoul(found[1].str()));
    return conversations;
}

std::vector<std::string> LinesOf(const std::vector<std::string> &log, unsigned long conversation)
{
    // With its brackets, 12 does not match [123].
    const std::string number = "[" + std::to_string(conversation) + "]";
    std::vector<std::string> lines;
    for (const std::string &line : log)
        if (line.find(number) != std::string::npos)
            lines.push_back(line);
    return lines;
}

std::string StopCleanly(e2e::HostUnderTest &host, const std::set<unsigned long> &failing)
{
    std::string problems;
    // Stopping comes first, so that what the host writes while it ends is judged too.
    if (const int status = host.Stop(); status != 0)
        problems += "ostrin-host exited " + std::to_string(status) + " after SIGTERM; ";
    for (const std::string &line : Lines(host.File("host.err")))
        if (line.find("Sanitizer") != std::string::npos || line.find("runtime error") != std::string::npos) {
            problems += "ostrin-host: " + line + "; ";
            break;
        }
    const std::regex numbered("ISC connector: \\[([0-9]+)\\]");
    std::smatch found;
    // Only the first unexpected failure is told; with failing = {7}, a line "ISC connector: [7]"
    // passes and one with [8] is reported.
    for (const std::string &line : HostLog(host))
        if (std::regex_search(line, found, numbered) && failing.count(std::stoul(found[1].str())) == 0) {
            problems += "a conversation failed: " + line + "; ";
            break;
        }
    return problems;
}

} // namespace soak
