// QxFormatAndWriteV and QxHexDump: trace lines and dumps into their files' blocks;
// each dump line as the kit composes it (platform/kit/hex_dump_line.h).
#include "platform/ostrin/trace_output.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <span>

#include "host/host_services.h"
#include "platform/kit/hex_dump_line.h"
#include "platform/ostrin/host_log.h"

namespace ostrin {

namespace {

// The room a trace line is formatted in, in its file's block: most lines are
// far shorter.
constexpr size_t formattedInPlace = 1024;

std::atomic<uint64_t> dumpMax{0};

} // namespace

void SetTraceDumpMax(uint64_t bytes)
{
    dumpMax.store(bytes, std::memory_order_relaxed);
}

int32_t WriteTrace(const char *file, std::string_view text)
{
    TraceDestination destination(file);
    if (!destination.Usable())
        return ResultFailed;
    destination.Write(text);
    return destination.Result();
}

} // namespace ostrin

extern "C" {

int32_t QxFormatAndWriteV(const char *file, uint32_t, const char *format, va_list args)
{
    if (format == nullptr)
        return ResultBadParameter;
    ostrin::TraceDestination destination(file);
    if (!destination.Usable())
        return ResultFailed;
    // Formatted in place in the file's block; a line too long for what it
    // has free is formatted again on its own, and written as any text.
    const std::span<char> space = destination.Space(ostrin::formattedInPlace);
    if (!space.empty()) {
        va_list copy;
        va_copy(copy, args);
        const int length = std::vsnprintf(space.data(), space.size(), format, copy);
        va_end(copy);
        if (length >= 0 && static_cast<size_t>(length) < space.size()) {
            space[static_cast<size_t>(length)] = '\n';
            destination.Commit(static_cast<size_t>(length) + 1);
            return destination.Result();
        }
    }
    const ostrin::FormattedText text(format, args);
    destination.Write(text.View());
    destination.Write("\n");
    return destination.Result();
}

// Composed in place in the file's block, as many lines at a time as it has
// room for, and whole: no other thread's line lands inside a dump.
int32_t QxHexDump(const char *file, const char *prefix, const void *data, uint32_t length)
{
    if (data == nullptr && length != 0)
        return ResultBadParameter;
    const kit::DumpPrefix dumpPrefix(prefix != nullptr ? prefix : "");
    const auto *bytes = static_cast<const uint8_t *>(data);
    const size_t room = kit::DumpLineRoom(dumpPrefix) + 1;
    ostrin::TraceDestination destination(file);
    if (!destination.Usable())
        return ResultFailed;
    for (uint64_t offset = 0; offset < length && !destination.Failed();) {
        std::span<char> space = destination.Space(room);
        // A prefix longer than a block holds: a line at a time, off the heap.
        std::string line;
        if (space.empty()) {
            line.resize(room);
            space = line;
        }
        char *at = space.data();
        for (size_t i = 0; i < space.size() / room && offset < length; ++i, offset += kit::dumpBytesPerLine) {
            at = kit::PutDumpLine(at, dumpPrefix, static_cast<uint32_t>(offset), bytes + offset,
                                  static_cast<size_t>(std::min<uint64_t>(kit::dumpBytesPerLine, length - offset)));
            *at++ = '\n';
        }
        const auto filled = static_cast<size_t>(at - space.data());
        if (line.empty())
            destination.Commit(filled);
        else
            destination.Write(std::string_view(line.data(), filled));
    }
    return destination.Result();
}

} // extern "C"
