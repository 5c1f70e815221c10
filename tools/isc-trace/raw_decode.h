// Decoding a file of raw packets: one direction of one conversation's bytes,
// framed as its kind frames them, each packet printed with the connector's
// data-trace lines.
#pragma once

#include <cstdio>
#include <string>

#include "tools/isc-trace/packet_trace.h"

namespace isctrace {

// received: the bytes are the client's (the connector's "Receive"). Returns
// false when the file cannot be read.
bool DecodeRawFile(const std::string &path, Kind kind, Level level, bool received, std::FILE *out);

// The same for bytes in memory.
void DecodeRawBytes(const uint8_t *bytes, size_t length, Kind kind, Level level, bool received, std::FILE *out);

} // namespace isctrace
