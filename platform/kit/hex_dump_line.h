// One line of a hex dump: the prefix with its "%04x" filled with the offset,
// then up to 16 bytes as xxd shows them (groups of two bytes, then the
// characters), so that `xxd -r` rebuilds the bytes once the text before the
// offset is cut off.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kit {

constexpr size_t dumpBytesPerLine = 16;

// The prefix is the connector's text: only "%04x" and "%%" mean something in
// it, and it is never handed to printf. It is read once for a whole dump:
// the text before its first "%04x", and the text after.
struct DumpPrefix {
    std::string before;
    std::string after;
    bool showsOffset = false;

    explicit DumpPrefix(std::string_view prefix);
};

// The most characters a line of this prefix takes, without its line end.
size_t DumpLineRoom(const DumpPrefix &prefix);

// Composes the line of the count bytes (at most 16) at offset at `at`,
// which has DumpLineRoom characters; returns its end.
char *PutDumpLine(char *at, const DumpPrefix &prefix, uint32_t offset, const uint8_t *bytes, size_t count);

// The same line appended to line, without a line end.
void AppendDumpLine(std::string &line, std::string_view prefix, uint32_t offset, const uint8_t *bytes, size_t count);

} // namespace kit
