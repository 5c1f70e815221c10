// QxFormatAndWriteV and QxHexDump: trace lines and dumps into the calling
// thread's block; each dump line as the kit composes it
// (platform/kit/hex_dump_line.h), and past [host] trace_dump_max one line
// that says how many bytes were left out.
#include "platform/ostrin/trace_output.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <span>

#include "host/host_services.h"
#include "platform/kit/hex_dump_line.h"
#include "platform/ostrin/host_log.h"
#include "platform/kit/line_format.h"

namespace ostrin {

namespace {

// The room a trace line is first formatted in, in the thread's block: most
// lines are far shorter.
constexpr size_t formattedInPlace = 1024;

std::atomic<uint64_t> dumpMax{0};

// Formats the line into the writer's block: true when it is there.
bool FormatInPlace(TraceWriter &writer, size_t room, const char *format, va_list args, int &length)
{
    const std::span<char> space = writer.Space(room);
    if (space.empty())
        return false;
    length = kit::FormatLine(space.data(), space.size(), format, args);
    if (length < 0) {
        va_list copy;
        va_copy(copy, args);
        length = std::vsnprintf(space.data(), space.size(), format, copy);
        va_end(copy);
    }
    if (length < 0 || static_cast<size_t>(length) >= space.size())
        return false;
    space[static_cast<size_t>(length)] = '\n';
    writer.Commit(static_cast<size_t>(length) + 1);
    return true;
}

// The dump's last line when bytes were left out: the prefix at the offset
// where the dump stops, then how many.
void WriteLeftOutLine(TraceWriter &writer, const kit::DumpPrefix &prefix, uint64_t shown, uint64_t length)
{
    char offset[24] = "";
    if (prefix.showsOffset)
        std::snprintf(offset, sizeof offset, "%04llx", static_cast<unsigned long long>(shown));
    char note[96];
    std::snprintf(note, sizeof note, "(%llu more bytes not dumped: trace_dump_max is %llu)\n",
                  static_cast<unsigned long long>(length - shown), static_cast<unsigned long long>(shown));
    writer.Write(prefix.before + offset + prefix.after + note);
}

} // namespace

void SetTraceDumpMax(uint64_t bytes)
{
    dumpMax.store(bytes, std::memory_order_relaxed);
}

int32_t WriteTrace(const char *file, std::string_view text)
{
    TraceWriter writer(file);
    if (!writer.Usable())
        return ResultFailed;
    writer.Write(text);
    return writer.Result();
}

} // namespace ostrin

extern "C" {

// Formatted in place in the thread's block; a line longer than what the
// block has free is formatted again where a fresh block has room for it,
// and one longer than a block is formatted on its own and written as any
// text.
int32_t QxFormatAndWriteV(const char *file, uint32_t, const char *format, va_list args)
{
    if (format == nullptr)
        return ResultBadParameter;
    ostrin::TraceWriter writer(file);
    if (!writer.Usable())
        return ResultFailed;
    int length = -1;
    if (ostrin::FormatInPlace(writer, ostrin::formattedInPlace, format, args, length))
        return writer.Result();
    if (length >= 0 && ostrin::FormatInPlace(writer, static_cast<size_t>(length) + 1, format, args, length))
        return writer.Result();
    const ostrin::FormattedText text(format, args);
    std::string line(text.View());
    line += '\n';
    writer.Write(line);
    return writer.Result();
}

// Composed in place in the thread's block, as many lines at a time as it
// has room for, each run of lines whole: no other thread's line lands
// inside one.
int32_t QxHexDump(const char *file, const char *prefix, const void *data, uint32_t length)
{
    if (data == nullptr && length != 0)
        return ResultBadParameter;
    const kit::DumpPrefix dumpPrefix(prefix != nullptr ? prefix : "");
    const auto *bytes = static_cast<const uint8_t *>(data);
    const size_t room = kit::DumpLineRoom(dumpPrefix) + 1;
    const uint64_t cap = ostrin::dumpMax.load(std::memory_order_relaxed);
    const uint64_t shown = cap != 0 && length > cap ? cap : length;
    ostrin::TraceWriter writer(file);
    if (!writer.Usable())
        return ResultFailed;
    for (uint64_t offset = 0; offset < shown && !writer.Failed();) {
        std::span<char> space = writer.Space(room);
        // A prefix longer than a block holds: a line at a time, off the heap.
        std::string line;
        if (space.empty() && room <= ostrin::traceBlockRoom) {
            const uint64_t left = shown - offset;
            writer.LeaveOutLines((left + kit::dumpBytesPerLine - 1) / kit::dumpBytesPerLine, left);
            break; // no block to be had
        }
        if (space.empty()) {
            line.resize(room);
            space = line;
        }
        char *at = space.data();
        for (size_t i = 0; i < space.size() / room && offset < shown; ++i, offset += kit::dumpBytesPerLine) {
            at = kit::PutDumpLine(at, dumpPrefix, static_cast<uint32_t>(offset), bytes + offset,
                                  static_cast<size_t>(std::min<uint64_t>(kit::dumpBytesPerLine, shown - offset)));
            *at++ = '\n';
        }
        const auto filled = static_cast<size_t>(at - space.data());
        if (line.empty())
            writer.Commit(filled);
        else
            writer.Write(std::string_view(line.data(), filled));
    }
    if (shown < length && !writer.Failed())
        ostrin::WriteLeftOutLine(writer, dumpPrefix, shown, length);
    return writer.Result();
}

} // extern "C"
