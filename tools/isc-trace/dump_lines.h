// The hex dump lines of a trace file read back: the host writes each dumped
// packet as lines "NNNN>oooo: " (the conversation's number, at least four
// digits and as many more as it has; '>' received, '<' sent; the offset in
// at least four hexadecimal digits) followed by up to sixteen bytes as xxd
// shows them, and, when the dump was capped, one line saying how many bytes
// were not dumped. Any other line of the file is no dump line.
#pragma once

#include <cstdint>
#include <string_view>

namespace isctrace {

struct DumpLine {
    enum class What { None, Bytes, LeftOut } what = What::None;
    uint64_t conversation = 0;
    bool received = false;
    uint64_t offset = 0;
    uint8_t bytes[16] = {};
    uint32_t count = 0;
    uint64_t leftOut = 0; // bytes not dumped, for LeftOut
    uint64_t dumpMax = 0;
};

DumpLine ParseDumpLine(std::string_view line);

} // namespace isctrace
