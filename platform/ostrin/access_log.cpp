// The access log's destination and its lines.
#include "platform/ostrin/access_log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "platform/ostrin/host_log.h"
#include "platform/ostrin/host_runtime.h"

namespace ostrin {

namespace {

// Lines held that the destination has not taken: many conversations' worth.
constexpr size_t accessHeldBound = 256 * 1024;
constexpr std::chrono::milliseconds patienceAtTheEnd{1000};

struct AccessLog {
    std::mutex lock;
    std::atomic<bool> on{false}; // read without the lock: an access log that is off costs nothing
    AccessLogTarget target;
    HeldText held{accessHeldBound};
};

// Never destroyed: a conversation may still end while the process does.
AccessLog &Log()
{
    static AccessLog &log = *new AccessLog;
    return log;
}

// Under the lock: whole lines into the file, rotated first wherever they
// would take it past its size (log_file.h). 0, or the errno of a rotation's
// failure to tell.
int PutBounded(AccessLog &log, std::string_view text)
{
    int told = 0;
    AccessLogTarget &target = log.target;
    while (!text.empty()) {
        int error = 0;
        const size_t piece = target.bound.MakeRoom(text, target.name, log.held, target.output, error);
        if (error != 0)
            told = error;
        log.held.Put(target.output, text.substr(0, piece));
        target.bound.Added(piece);
        text.remove_prefix(piece);
    }
    return told;
}

// Under the lock, as the host log does it: what the destination held
// goes first; after lines were left out, a line says how many. 0, or the
// errno of a rotation's failure to tell.
int Emit(AccessLog &log, std::string_view line)
{
    if (log.target.name == "-" && !log.target.output.StillStandard())
        log.target.output = OutputTarget::Standard(STDERR_FILENO);
    if (!log.held.Send(log.target.output))
        return 0;
    int error = 0;
    if (const uint64_t lines = log.held.TakeCaughtUp(); lines != 0) {
        char note[96];
        char stamp[32];
        const size_t stampLength = FormatLogStamp(stamp);
        const int length = std::snprintf(note, sizeof note, "%.*sthe access log could not keep up: %llu lines left out\n",
                                         static_cast<int>(stampLength), stamp, static_cast<unsigned long long>(lines));
        error = PutBounded(log, std::string_view(note, static_cast<size_t>(length)));
    }
    if (const int failed = PutBounded(log, line); failed != 0)
        error = failed;
    return error;
}

} // namespace

std::optional<AccessLogTarget> OpenAccessLogTarget(const std::string &name, std::string &error)
{
    AccessLogTarget target{name, {}, {}};
    if (name.empty())
        return target;
    target.output = name == "-" ? OutputTarget::Standard(STDERR_FILENO) : OpenLogFile(name, target.bound);
    if (!target.output.Open()) {
        error = "cannot open the access log " + name + ": " + std::strerror(errno);
        return std::nullopt;
    }
    return target;
}

void UseAccessLog(AccessLogTarget target)
{
    AccessLog &log = Log();
    std::lock_guard guard(log.lock);
    log.held.Send(log.target.output);
    log.held.Abandon();
    log.on.store(!target.name.empty());
    log.target = std::move(target);
}

std::string AccessLogName()
{
    AccessLog &log = Log();
    std::lock_guard guard(log.lock);
    return log.target.name;
}

std::string ReopenAccessLog()
{
    AccessLog &log = Log();
    std::lock_guard guard(log.lock);
    if (log.target.name.empty() || log.target.name == "-")
        return {};
    LogFileBound bound;
    OutputTarget output = OpenLogFile(log.target.name, bound);
    if (!output.Open())
        return "cannot reopen the access log " + log.target.name + ": " + std::strerror(errno);
    log.held.Send(log.target.output);
    log.held.Abandon();
    log.target.output = std::move(output);
    log.target.bound = bound;
    return {};
}

namespace {

// A TLS conversation's line ends with its version and its verified peer's
// subject (quoted, its quotes and backslashes escaped); a plain one's with
// nothing.
std::string TlsFields(const HostConversation &conversation)
{
    if (conversation.tls == nullptr)
        return {};
    std::string fields = std::string(" tls=") + conversation.tls->Version();
    const std::string &subject = conversation.tls->PeerSubject();
    if (subject.empty())
        return fields;
    fields += " subject=\"";
    for (const char c : subject) {
        if (c == '"' || c == '\\')
            fields += '\\';
        fields += c;
    }
    return fields + '"';
}

} // namespace

void WriteAccessLine(const HostConversation &conversation)
{
    AccessLog &log = Log();
    if (!log.on.load())
        return;
    const ConversationContext &context = conversation.context;
    const TrafficCounts &traffic = conversation.traffic;
    const std::chrono::duration<double> lasted = std::chrono::steady_clock::now() - conversation.started;
    char stamp[32];
    const size_t stampLength = FormatLogStamp(stamp);
    char line[512];
    const int length = std::snprintf(
        line, sizeof line,
        "%.*sendpoint=%s peer=%s:%s conversation=%lu requests=%llu bytes_in=%llu bytes_out=%llu duration=%.3f "
        "end=%s%s%s%s\n",
        static_cast<int>(stampLength), stamp, conversation.endpoint->name.c_str(), context.peerAddress,
        context.peerPort, static_cast<unsigned long>(context.conversationId),
        static_cast<unsigned long long>(traffic.requests.Get()), static_cast<unsigned long long>(traffic.bytesIn.Get()),
        static_cast<unsigned long long>(traffic.bytesOut.Get()), lasted.count(),
        EndName(conversation.end.load(std::memory_order_relaxed)), TlsFields(conversation).c_str(),
        conversation.via.empty() ? "" : " via=", conversation.via.c_str());
    if (length <= 0)
        return;
    const size_t size = std::min(static_cast<size_t>(length), sizeof line - 1);
    line[size - 1] = '\n';
    std::unique_lock guard(log.lock);
    const int error = Emit(log, std::string_view(line, size));
    if (error == 0)
        return;
    const std::string name = log.target.name;
    guard.unlock();
    LogLine("ostrin: cannot rotate the access log %s: %s", name.c_str(), std::strerror(error));
}

void FinishAccessLog()
{
    AccessLog &log = Log();
    std::lock_guard guard(log.lock);
    log.held.Drain(log.target.output, patienceAtTheEnd);
}

} // namespace ostrin
