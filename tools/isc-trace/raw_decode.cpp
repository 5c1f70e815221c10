/*
 * Runs a whole buffer through one PacketStream, as a single Add followed by End, and prints
 * packets and notes in stream order. A file is first read fully into memory. A packet that cannot
 * be framed shows only as a note in the output; false means that the file could not be opened or
 * read.
 */
#include "tools/isc-trace/raw_decode.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "tools/isc-trace/packet_stream.h"

namespace isctrace {

void DecodeRawBytes(const uint8_t *bytes, size_t length, Kind kind, Level level, bool received, std::FILE *out)
{
    const LineSink print = [out](std::string_view line) {
        // A string_view need not end in a null, so its length is given as the precision.
        std::fprintf(out, "%.*s\n", static_cast<int>(line.size()), line.data());
    };
    PacketStream stream(
        kind, [&](const uint8_t *packet, size_t size) { TracePacket(kind, level, 1, received, packet, size, print); },
        [out](const std::string &note) { std::fprintf(out, "%s\n", note.c_str()); });
    stream.Add(bytes, length);
    stream.End("the file's end");
}

bool DecodeRawFile(const std::string &path, Kind kind, Level level, bool received, std::FILE *out)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        std::fprintf(stderr, "isc-trace: %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) {
        std::fprintf(stderr, "isc-trace: %s: cannot be read\n", path.c_str());
        return false;
    }
    DecodeRawBytes(bytes.data(), bytes.size(), kind, level, received, out);
    return true;
}

} // namespace isctrace
