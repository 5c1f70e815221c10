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

std::string OpenHostLog(const std::string &target)
{
    int descriptor = STDERR_FILENO;
    if (target != "-") {
        descriptor = open(target.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
        if (descriptor < 0)
            return "cannot open the log " + target + ": " + std::strerror(errno);
    }
    std::lock_guard guard(logLock);
    if (logDescriptor != STDERR_FILENO)
        close(logDescriptor);
    logDescriptor = descriptor;
    return {};
}

void WriteLogLine(std::string_view message)
{
    char stamp[32];
    const size_t stampLength = FormatLogStamp(stamp);
    char stack[1024];
    std::string heap;
    std::string_view line;
    const size_t length = stampLength + message.size() + 1;
    char *text = stack;
    if (length > sizeof stack) {
        heap.resize(length);
        text = heap.data();
    }
    std::memcpy(text, stamp, stampLength);
    std::memcpy(text + stampLength, message.data(), message.size());
    text[length - 1] = '\n';
    line = std::string_view(text, length);
    std::lock_guard guard(logLock);
    WriteWhole(logDescriptor, line);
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
