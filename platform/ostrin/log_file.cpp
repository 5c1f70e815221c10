// The host log's and the access log's files and their rotation.
#include "platform/ostrin/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/ostrin/file_rotation.h"

namespace ostrin {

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

std::optional<OutputTarget> LogFileBound::Rotate(const std::string &name, int &error)
{
    error = 0;
    int failed = 0;
    if (!renamed_) {
        failed = RotateFileNames(name, CurrentRotationLimit().keep);
        renamed_ = failed == 0;
    }
    LogFileBound next;
    OutputTarget output = failed == 0 ? OpenLogFile(name, next) : OutputTarget();
    if (failed == 0 && !output.Open())
        failed = errno;
    if (failed != 0) {
        if (!told_)
            error = failed;
        told_ = true;
        return std::nullopt;
    }
    *this = next;
    return output;
}

OutputTarget OpenLogFile(const std::string &name, LogFileBound &bound)
{
    const int descriptor = open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0640);
    if (descriptor >= 0)
        bound.Opened(descriptor);
    return OutputTarget(descriptor);
}

} // namespace ostrin
