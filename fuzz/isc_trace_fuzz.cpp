// isc-trace's readers of what an operator hands it: any bytes as a capture,
// decoded at a level the input's size picks, and any text as a trace file
// whose dumps are rebuilt. Every line decoded is printable text, nothing is
// read outside the input, and dumps rebuilt and dumped again give the same
// packets back.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "fuzz/fuzz_targets.h"
#include "platform/kit/hex_dump_line.h"
#include "tools/isc-trace/capture_decode.h"
#include "tools/isc-trace/undump.h"

namespace fuzzing {

namespace {

// What the decoder printed, checked line by line.
std::string CheckPrinted(const std::string &printed)
{
    std::istringstream lines(printed);
    std::string line;
    while (std::getline(lines, line))
        if (!std::all_of(line.begin(), line.end(), [](char c) { return std::isprint(static_cast<unsigned char>(c)); }))
            return "a line that is not printable text: " + line;
    return {};
}

// The dumps of packets as the host writes them.
std::string Redumped(const isctrace::Dumps &dumps)
{
    std::string text;
    for (const isctrace::DumpedPacket &packet : dumps.packets) {
        char prefix[40];
        std::snprintf(prefix, sizeof prefix, "%04llu%c%%04x: ", static_cast<unsigned long long>(packet.conversation),
                      packet.received ? '>' : '<');
        for (size_t offset = 0; offset < packet.bytes.size(); offset += kit::dumpBytesPerLine) {
            kit::AppendDumpLine(text, prefix, static_cast<uint32_t>(offset), packet.bytes.data() + offset,
                                std::min(kit::dumpBytesPerLine, packet.bytes.size() - offset));
            text += '\n';
        }
    }
    return text;
}

} // namespace

std::string CaptureReading(const uint8_t *data, size_t size)
{
    std::FILE *capture = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (capture == nullptr)
        return size == 0 ? std::string() : "fmemopen failed";
    char *text = nullptr;
    size_t length = 0;
    std::FILE *out = open_memstream(&text, &length);
    isctrace::DecodeOptions options;
    options.level = static_cast<isctrace::Level>(1 + size % 4);
    options.iscPorts.insert(80);
    isctrace::DecodeCaptureFile(capture, "fuzz", options, out);
    std::fclose(out);
    const std::string printed(text, length);
    std::free(text);
    return CheckPrinted(printed);
}

std::string Undumping(const uint8_t *data, size_t size)
{
    std::istringstream trace(std::string(reinterpret_cast<const char *>(data), size));
    const isctrace::Dumps dumps = isctrace::ReadDumps(trace);
    std::istringstream again(Redumped(dumps));
    const isctrace::Dumps back = isctrace::ReadDumps(again);
    if (back.packets.size() != dumps.packets.size() || !back.notes.empty())
        return "dumps rebuilt and dumped again differ in number";
    for (size_t i = 0; i < dumps.packets.size(); ++i)
        if (back.packets[i].bytes != dumps.packets[i].bytes ||
            back.packets[i].conversation != dumps.packets[i].conversation ||
            back.packets[i].received != dumps.packets[i].received)
            return "a packet rebuilt and dumped again differs";
    return {};
}

} // namespace fuzzing
