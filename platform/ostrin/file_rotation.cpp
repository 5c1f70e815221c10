// Size-bounded files: the cut between lines and the shift of the kept names.
#include "platform/ostrin/file_rotation.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ostrin {

namespace {

std::atomic<uint64_t> maxSizeSet{0};
std::atomic<uint32_t> keepSet{1};

std::string Numbered(const std::string &name, uint32_t number)
{
    return name + "." + std::to_string(number);
}

bool Exists(const std::string &name)
{
    struct stat status {};
    return lstat(name.c_str(), &status) == 0 || errno != ENOENT;
}

} // namespace

void SetRotationLimit(RotationLimit limit)
{
    keepSet.store(limit.keep, std::memory_order_relaxed);
    maxSizeSet.store(limit.maxSize, std::memory_order_relaxed);
}

RotationLimit CurrentRotationLimit()
{
    return {maxSizeSet.load(std::memory_order_relaxed), keepSet.load(std::memory_order_relaxed)};
}

size_t BytesBeforeLimit(std::string_view text, uint64_t size, uint64_t maxSize)
{
    if (maxSize == 0 || (size <= maxSize && text.size() <= maxSize - size))
        return text.size();
    const uint64_t room = size < maxSize ? maxSize - size : 0;
    const std::string_view fits = text.substr(0, static_cast<size_t>(room));
    if (const size_t end = fits.rfind('\n'); end != std::string_view::npos)
        return end + 1;
    if (size != 0)
        return 0;
    const size_t end = text.find('\n');
    return end == std::string_view::npos ? text.size() : end + 1;
}

// Older files move up only as far as the first free number, so a gap (a
// rotation that stopped half way, a file the operator removed) is filled and
// no kept file is written over but the oldest; a move that fails stops the
// rotation there, before anything younger is written over.
int RotateFileNames(const std::string &name, uint32_t keep)
{
    if (keep == 0)
        return unlink(name.c_str()) == 0 || errno == ENOENT ? 0 : errno;
    uint32_t free = 1;
    while (free < keep && Exists(Numbered(name, free)))
        ++free;
    for (uint32_t number = free - 1; number >= 1; --number)
        if (std::rename(Numbered(name, number).c_str(), Numbered(name, number + 1).c_str()) != 0 && errno != ENOENT)
            return errno;
    if (std::rename(name.c_str(), Numbered(name, 1).c_str()) != 0 && errno != ENOENT)
        return errno;
    return 0;
}

} // namespace ostrin
