// Decoding a capture: each TCP connection to a CTG or ISC port followed in
// both directions, its bytes framed as the server's port says, and each
// packet printed with the connector's data-trace lines behind the
// connection, its direction and the time stamp of the segment that
// completed it.
#pragma once

#include <cstdio>
#include <set>
#include <string>

#include "tools/isc-trace/packet_trace.h"

namespace isctrace {

struct DecodeOptions {
    std::set<uint16_t> ctgPorts{2006};
    std::set<uint16_t> iscPorts{2007};
    Level level = Level::Header;
};

// Prints the capture's conversations to out, and each problem of the capture
// itself too; returns false when the capture could not be opened.
bool DecodeCapture(const std::string &path, const DecodeOptions &options, std::FILE *out);

// The same for a capture open as capture, which is closed once read; a
// capture that cannot be opened is told on out too.
bool DecodeCaptureFile(std::FILE *capture, const std::string &name, const DecodeOptions &options, std::FILE *out);

} // namespace isctrace
