// The seam to the connector's SNA structure decoder: the lines it writes for
// the structures at the start of a payload, printed one to a line.
#pragma once

#include <cstdint>
#include <cstdio>

namespace ctgcall {

// packetType: the CTG packet type the payload came with; the decoder reads
// only the types that begin with an SNA structure.
void PrintStructures(std::FILE *out, const char *label, const uint8_t *payload, uint32_t size, uint8_t packetType);

} // namespace ctgcall
