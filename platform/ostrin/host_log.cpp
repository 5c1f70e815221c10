// The host log and QxFormatAndLogMsg.
#include "platform/ostrin/host_log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace ostrin {

namespace {

std::mutex logLock;
int logDescriptor = STDERR_FILENO;
std::string logTarget = "-"; // the name the log was opened by, "-" for standard error

// "2026-12-22 16:55:01.123 ": local time to the millisecond.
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

} // namespace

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

bool WriteWhole(int descriptor, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = write(descriptor, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

namespace {

int OpenLogFile(const std::string &target)
{
    return open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
}

// "<time stamp> <message>\n", composed before the lock is taken and
// written in one piece under it, so lines of many threads never mix.
class StampedLine {
public:
    explicit StampedLine(std::string_view message)
    {
        char stamp[32];
        const size_t stampLength = FormatLogStamp(stamp);
        const size_t length = stampLength + message.size() + 1;
        char *text = stack_;
        if (length > sizeof stack_) {
            heap_.resize(length);
            text = heap_.data();
        }
        std::memcpy(text, stamp, stampLength);
        if (!message.empty())
            std::memcpy(text + stampLength, message.data(), message.size());
        text[length - 1] = '\n';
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

// Under the lock: the log goes to descriptor from now on.
void SwitchLog(int descriptor, const std::string &target)
{
    if (logDescriptor != STDERR_FILENO)
        close(logDescriptor);
    logDescriptor = descriptor;
    logTarget = target;
}

} // namespace

std::string OpenHostLog(const std::string &target, std::string_view lastLine)
{
    int descriptor = STDERR_FILENO;
    if (target != "-" && (descriptor = OpenLogFile(target)) < 0)
        return "cannot open the log " + target + ": " + std::strerror(errno);
    const StampedLine last(lastLine);
    std::lock_guard guard(logLock);
    if (!lastLine.empty())
        WriteWhole(logDescriptor, last.View());
    SwitchLog(descriptor, target);
    return {};
}

std::string ReopenHostLog()
{
    std::lock_guard guard(logLock);
    if (logTarget == "-")
        return {};
    const int descriptor = OpenLogFile(logTarget);
    if (descriptor < 0)
        return "cannot reopen the log " + logTarget + ": " + std::strerror(errno);
    SwitchLog(descriptor, logTarget);
    return {};
}

void WriteLogLine(std::string_view message)
{
    const StampedLine line(message);
    std::lock_guard guard(logLock);
    WriteWhole(logDescriptor, line.View());
}

void LogLine(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const FormattedText text(format, args);
    va_end(args);
    WriteLogLine(text.View());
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
