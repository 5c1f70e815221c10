// QxFormatAndWriteV and QxHexDump.
#include "platform/ostrin/trace_output.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <span>

#include "host/host_services.h"
#include "platform/ostrin/host_log.h"

namespace ostrin {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

// The offset in at least four hexadecimal digits; returns the end.
char *PutOffset(char *at, uint32_t offset)
{
    char digits[8];
    int count = 0;
    do {
        digits[count++] = hexDigits[offset & 0xF];
        offset >>= 4;
    } while (offset != 0);
    for (int i = count; i < 4; ++i)
        *at++ = '0';
    while (count > 0)
        *at++ = digits[--count];
    return at;
}

// The prefix is the connector's text: only "%04x" and "%%" mean something in
// it, and it is never handed to printf. It is read once for a whole dump:
// the text before its first "%04x", and the text after.
struct DumpPrefix {
    std::string before;
    std::string after;
    bool showsOffset = false;

    explicit DumpPrefix(std::string_view prefix)
    {
        std::string *text = &before;
        for (size_t i = 0; i < prefix.size(); ++i) {
            if (prefix[i] == '%' && prefix.substr(i, 2) == "%%") {
                *text += '%';
                ++i;
            } else if (prefix[i] == '%' && !showsOffset && prefix.substr(i, 4) == "%04x") {
                showsOffset = true;
                text = &after;
                i += 3;
            } else {
                *text += prefix[i];
            }
        }
    }
};

// Each byte's two digits and its character, looked up: most of a large dump
// is these bytes.
constexpr auto digitPairs = [] {
    std::array<char, 512> pairs{};
    for (size_t value = 0; value < 256; ++value) {
        pairs[2 * value] = hexDigits[value >> 4];
        pairs[2 * value + 1] = hexDigits[value & 0xF];
    }
    return pairs;
}();

constexpr auto shownCharacters = [] {
    std::array<char, 256> characters{};
    for (size_t value = 0; value < 256; ++value)
        characters[value] = value >= 0x20 && value < 0x7F ? static_cast<char>(value) : '.';
    return characters;
}();

constexpr size_t bytesPerLine = 16;

// The room a trace line is formatted in, in its file's block: most lines are
// far shorter.
constexpr size_t formattedInPlace = 1024;

// The most characters a line of this prefix takes: the prefix with eight
// digits of offset, eight groups of two bytes each with a blank behind it,
// one more blank, sixteen characters.
size_t LineRoom(const DumpPrefix &prefix)
{
    return prefix.before.size() + 8 + prefix.after.size() + bytesPerLine / 2 * 5 + 1 + bytesPerLine;
}

// Composes one line at `at`, which has LineRoom characters; returns its end.
char *PutLine(char *at, const DumpPrefix &prefix, uint32_t offset, const uint8_t *bytes, size_t count)
{
    at = std::copy(prefix.before.begin(), prefix.before.end(), at);
    if (prefix.showsOffset) {
        at = PutOffset(at, offset);
        at = std::copy(prefix.after.begin(), prefix.after.end(), at);
    }
    count = std::min(count, bytesPerLine);
    for (size_t i = 0; i < bytesPerLine; i += 2) {
        if (i + 2 <= count) {
            std::memcpy(at, &digitPairs[2 * bytes[i]], 2);
            std::memcpy(at + 2, &digitPairs[2 * bytes[i + 1]], 2);
        } else if (i < count) {
            std::memcpy(at, &digitPairs[2 * bytes[i]], 2);
            std::memcpy(at + 2, "  ", 2);
        } else {
            std::memcpy(at, "    ", 4);
        }
        at[4] = ' ';
        at += 5;
    }
    *at++ = ' ';
    for (size_t i = 0; i < count; ++i)
        *at++ = shownCharacters[bytes[i]];
    return at;
}

} // namespace

void AppendDumpLine(std::string &line, std::string_view prefix, uint32_t offset, const uint8_t *bytes, size_t count)
{
    const DumpPrefix dumpPrefix(prefix);
    std::string text(LineRoom(dumpPrefix), ' ');
    text.resize(static_cast<size_t>(PutLine(text.data(), dumpPrefix, offset, bytes, count) - text.data()));
    line += text;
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
    const ostrin::DumpPrefix dumpPrefix(prefix != nullptr ? prefix : "");
    const auto *bytes = static_cast<const uint8_t *>(data);
    const size_t room = ostrin::LineRoom(dumpPrefix) + 1;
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
        for (size_t i = 0; i < space.size() / room && offset < length; ++i, offset += ostrin::bytesPerLine) {
            at = ostrin::PutLine(at, dumpPrefix, static_cast<uint32_t>(offset), bytes + offset,
                                 static_cast<size_t>(std::min<uint64_t>(ostrin::bytesPerLine, length - offset)));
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
