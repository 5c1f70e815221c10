// The host log: one line per message, each with its time stamp, whole even
// when many threads log at once. "-" is standard error, else a file that is
// appended to, and opened again by its name when the operator has rotated it;
// with [host] trace_max_size the log rotates the file itself (log_file.h).
// "journal" is standard error as systemd's journal reads it: each line
// begins with its priority ("<3>" an error, "<4>" a warning, "<6>" the rest,
// as sd-daemon.h's SD_ERR, SD_WARNING, SD_INFO) and has no time stamp, since
// the journal stamps each line itself.
// No line waits for the log's destination: one that does not take its lines
// holds up to 64 KiB of them, and past that they are left out until it has
// taken what it held; then a line says how many ("the log could not keep
// up: N lines left out").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "host/host_services.h"

namespace ostrin {

// The log target that is standard error in the journal's form.
inline constexpr std::string_view journalLog = "journal";

// How much a line matters, in the journal's numbers; only the journal's
// lines show it.
enum class LogPriority : int { Error = 3, Warning = 4, Info = 6 };

// Directs the log; empty on success, else what went wrong (the log stays as
// it was). A lastLine goes to the log as it was, just before it moves.
std::string OpenHostLog(const std::string &target, std::string_view lastLine = {});

// Opens the log file again by its name (after a rotation renamed it), so new
// lines go to the file now at that name; every line before the reopen is in
// the file it was written to. Empty on success or for standard error, else
// what went wrong, and the log goes on to the file it had.
std::string ReopenHostLog();

// "2026-12-22 16:55:01.123 ": local time to the millisecond, as each line
// of the host's logs begins; its length.
size_t FormatLogStamp(char (&text)[32]);

// Writes "<time stamp> <message>" as one line ("<priority><message>" in
// the journal's form).
void WriteLogLine(std::string_view message, LogPriority priority = LogPriority::Info);

// The runtime's own messages, which begin "ostrin: ": what happens, what
// went wrong (a failure, the host cannot do what it was asked), and what
// the operator should look at (a refusal, a warning, a try that failed and
// is made again).
void LogLine(const char *format, ...) QX_PRINTF_FORMAT(1, 2);
void LogError(const char *format, ...) QX_PRINTF_FORMAT(1, 2);
void LogWarning(const char *format, ...) QX_PRINTF_FORMAT(1, 2);

// At the host's end: what the log holds goes out, waiting while its
// destination takes some, and given up after a second without.
void FinishHostLog();

// Formats into text, on the heap only when it outgrows the stack.
class FormattedText {
public:
    FormattedText(const char *format, va_list args) QX_PRINTF_FORMAT(2, 0);
    std::string_view View() const { return view_; }

private:
    char stack_[1024];
    std::string heap_;
    std::string_view view_;
};

} // namespace ostrin
