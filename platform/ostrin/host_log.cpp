// The host log and QxFormatAndLogMsg.
#include "platform/ostrin/host_log.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "platform/ostrin/held_output.h"
#include "platform/ostrin/log_file.h"

namespace ostrin {

namespace {

// The most log text held that its destination has not taken: log lines are
// few, and this is many of them.
constexpr size_t logHeldBound = 64 * 1024;

// The host's end waits for a log that takes nothing at most this long.
constexpr std::chrono::milliseconds patienceAtTheEnd{1000};

struct HostLog {
    std::mutex lock;
    OutputTarget output; // not open before the first line to standard error
    HeldText held{logHeldBound};
    std::string target = "-"; // the name the log was opened by, "-" for standard error
    LogFileBound bound;       // of the file at target
    // Lines take the journal's form: read as each line is composed, before
    // the lock is taken.
    std::atomic<bool> journal{false};
};

bool ToStandardError(const std::string &target)
{
    return target == "-" || target == journalLog;
}

// Never destroyed: a region's own thread may still log while the process
// ends.
HostLog &Log()
{
    static HostLog &log = *new HostLog;
    return log;
}

} // namespace

size_t FormatLogStamp(char (&text)[32])
{
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    const int rest = std::snprintf(text + length, sizeof text - length, ".%03d ", static_cast<int>(now.tv_usec / 1000));
    return length + static_cast<size_t>(rest);
}

FormattedText::FormattedText(const char *format, va_list args)
{
    va_list copy;
    va_copy(copy, args);
    const int length = std::vsnprintf(stack_, sizeof stack_, format, copy);
    va_end(copy);
    if (length < 0) {
        view_ = "(message could not be formatted)";
    } else if (static_cast<size_t>(length) < sizeof stack_) {
        view_ = std::string_view(stack_, static_cast<size_t>(length));
    } else {
        heap_.resize(static_cast<size_t>(length));
        std::vsnprintf(heap_.data(), heap_.size() + 1, format, args);
        view_ = heap_;
    }
}

namespace {

// "<time stamp> <message>\n", composed before the lock is taken and
// written in one piece under it, so lines of many threads never mix. In the
// journal's form the priority stands in place of the time stamp, in front of
// every line of a message that has more than one.
class StampedLine {
public:
    explicit StampedLine(std::string_view message, LogPriority priority = LogPriority::Info,
                         bool journal = Log().journal.load(std::memory_order_relaxed))
    {
        char stamp[32];
        const size_t stampLength =
            journal ? static_cast<size_t>(std::snprintf(stamp, sizeof stamp, "<%d>", static_cast<int>(priority)))
                    : FormatLogStamp(stamp);
        const size_t breaks = journal ? static_cast<size_t>(std::count(message.begin(), message.end(), '\n')) : 0;
        const size_t length = stampLength * (1 + breaks) + message.size() + 1;
        char *text = stack_;
        if (length > sizeof stack_) {
            heap_.resize(length);
            text = heap_.data();
        }
        std::memcpy(text, stamp, stampLength);
        char *end = text + stampLength;
        for (const char each : message) {
            *end++ = each;
            if (each == '\n' && journal) {
                std::memcpy(end, stamp, stampLength);
                end += stampLength;
            }
        }
        *end = '\n';
        line_ = std::string_view(text, length);
    }
    StampedLine(const StampedLine &) = delete;
    StampedLine &operator=(const StampedLine &) = delete;
    std::string_view View() const { return line_; }

private:
    char stack_[1024];
    std::string heap_;
    std::string_view line_;
};

StampedLine LeftOutNote(uint64_t lines)
{
    char message[96];
    std::snprintf(message, sizeof message, "ostrin: the log could not keep up: %llu lines left out",
                  static_cast<unsigned long long>(lines));
    return StampedLine(message, LogPriority::Warning);
}

// Under the lock: text goes into the file the log has, which counts it.
void Put(HostLog &log, std::string_view text)
{
    log.held.Put(log.output, text);
    log.bound.Added(text.size());
}

// Under the lock: whole lines into the file, rotated first wherever they
// would take it past its size (log_file.h). A rotation's failure is told
// once, in the file as it is, where the rotation was due.
void PutBounded(HostLog &log, std::string_view text)
{
    while (!text.empty()) {
        int error = 0;
        const size_t piece = log.bound.MakeRoom(text, log.target, log.held, log.output, error);
        if (error != 0)
            Put(log, StampedLine("ostrin: cannot rotate the log " + log.target + ": " + std::strerror(error),
                                 LogPriority::Error)
                         .View());
        Put(log, text.substr(0, piece));
        text.remove_prefix(piece);
    }
}

// Under the lock. The line goes after what the log holds, without waiting
// for its destination (held_output.h); once the destination has taken all it
// held after lines were left out, a line says how many.
void Emit(HostLog &log, std::string_view line)
{
    if (ToStandardError(log.target) && (!log.output.Open() || !log.output.StillStandard()))
        log.output = OutputTarget::Standard(STDERR_FILENO);
    if (!log.held.Send(log.output))
        return; // the log is where a failure would be told
    if (const uint64_t lines = log.held.TakeCaughtUp(); lines != 0)
        PutBounded(log, LeftOutNote(lines).View());
    PutBounded(log, line);
}

// Under the lock: the log goes to output from now on. What the old one has
// not taken by now is left out, and the new one says how many lines.
void SwitchLog(HostLog &log, OutputTarget output, const LogFileBound &bound, const std::string &target)
{
    log.held.Send(log.output);
    const uint64_t lines = log.held.Abandon();
    log.output = std::move(output);
    log.bound = bound;
    log.target = target;
    log.journal.store(target == journalLog, std::memory_order_relaxed);
    if (lines != 0)
        PutBounded(log, LeftOutNote(lines).View());
}

} // namespace

std::string OpenHostLog(const std::string &target, std::string_view lastLine)
{
    LogFileBound bound;
    OutputTarget output =
        ToStandardError(target) ? OutputTarget::Standard(STDERR_FILENO) : OpenLogFile(target, bound);
    if (!output.Open())
        return "cannot open the log " + target + ": " + std::strerror(errno);
    const StampedLine last(lastLine);
    HostLog &log = Log();
    std::lock_guard guard(log.lock);
    if (!lastLine.empty())
        Emit(log, last.View());
    SwitchLog(log, std::move(output), bound, target);
    return {};
}

std::string ReopenHostLog()
{
    HostLog &log = Log();
    std::lock_guard guard(log.lock);
    if (ToStandardError(log.target))
        return {};
    LogFileBound bound;
    OutputTarget output = OpenLogFile(log.target, bound);
    if (!output.Open())
        return "cannot reopen the log " + log.target + ": " + std::strerror(errno);
    SwitchLog(log, std::move(output), bound, log.target);
    return {};
}

void FinishHostLog()
{
    HostLog &log = Log();
    std::lock_guard guard(log.lock);
    log.held.Drain(log.output, patienceAtTheEnd);
}

void WriteLogLine(std::string_view message, LogPriority priority)
{
    const StampedLine line(message, priority);
    HostLog &log = Log();
    std::lock_guard guard(log.lock);
    Emit(log, line.View());
}

void LogLine(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const FormattedText text(format, args);
    va_end(args);
    WriteLogLine(text.View());
}

void LogError(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const FormattedText text(format, args);
    va_end(args);
    WriteLogLine(text.View(), LogPriority::Error);
}

void LogWarning(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const FormattedText text(format, args);
    va_end(args);
    WriteLogLine(text.View(), LogPriority::Warning);
}

} // namespace ostrin

extern "C" void QxFormatAndLogMsg(const char *format, ...)
{
    if (format == nullptr)
        return;
    va_list args;
    va_start(args, format);
    const ostrin::FormattedText text(format, args);
    va_end(args);
    ostrin::WriteLogLine(text.View());
}
