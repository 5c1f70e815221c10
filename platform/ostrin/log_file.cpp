// The host log's and the access log's files and their rotation.
#include "platform/ostrin/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/ostrin/file_rotation.h"

namespace ostrin {

// Tracks how full a log file is and swaps in a new one when the next lines would not fit. MakeRoom
// asks Fits first and calls Rotate only on an answer of 0; Rotate renames, then reopens through
// OpenLogFile, whose call to Opened starts the count afresh.
void LogFileBound::Opened(int descriptor)
{
    struct stat status {};
    *this = {};
    if (fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode))
        return;
    bounded_ = true;
    size_ = static_cast<uint64_t>(status.st_size);
}

size_t LogFileBound::Fits(std::string_view text) const
{
    const RotationLimit limit = CurrentRotationLimit();
    if (!bounded_ || !limit.On())
        return text.size();
    return BytesBeforeLimit(text, size_, limit.maxSize);
}

// A file renamed away whose new one could not be opened is not renamed
// again: the next try only opens.
std::optional<OutputTarget> LogFileBound::Rotate(const std::string &name, int &error)
{
    int failed = renamed_ ? 0 : RotateFileNames(name, CurrentRotationLimit().keep);
    // Stays true if the open below fails, so the next try skips the rename and does not shift the
    // older files up twice.
    renamed_ = failed == 0;
    LogFileBound next;
    OutputTarget output;
    if (failed == 0) {
        output = OpenLogFile(name, next);
        if (!output.Open())
            failed = errno;
    }
    // Copying next also clears renamed_ and told_, so a later failure is reported again.
    if (failed == 0) {
        *this = next;
        return output;
    }
    error = told_ ? 0 : failed;
    told_ = true;
    return std::nullopt;
}

size_t LogFileBound::MakeRoom(std::string_view text, const std::string &name, HeldText &held, OutputTarget &output,
                              int &error)
{
    error = 0;
    size_t fits = Fits(text);
    // Zero means no room, so text must not be empty.
    if (fits != 0)
        return fits;
    if (std::optional<OutputTarget> next = Rotate(name, error)) {
        // Must come before the move, while output is still the old file.
        held.Send(output);
        output = std::move(*next);
    }
    fits = Fits(text);
    // Still 0 after a failed rotation: the whole text then goes to the current file rather than
    // being lost.
    return fits != 0 ? fits : text.size();
}

OutputTarget OpenLogFile(const std::string &name, LogFileBound &bound)
{
    const int descriptor = open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0640);
    if (descriptor >= 0)
        bound.Opened(descriptor);
    return OutputTarget(descriptor);
}

} // namespace ostrin
