// The bytes a client receives for a piece of program output.
//
// On CTG every piece is a packet of its own: role server, type response, the
// request's session number, and a GDS variable 12FF with the output, or an
// FMH-7 with SNA sense data and an error-log variable. On ISC the output goes
// as it is; the host frames it. A task's reply is written into the storage
// of its last one, which keeps no more than a small reply needs once a large
// one has been handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/region/request.h"

namespace region {

enum class Kind { CTG, ISC };

using Bytes = std::vector<uint8_t>;

// What an output's storage keeps when it is used again for a smaller output.
inline constexpr size_t kKeptOutputStorage = 16 * 1024;

Bytes ApplicationOutput(Kind kind, uint32_t session, ByteSpan data);
// The same into out, whose storage is used again: up to kKeptOutputStorage,
// or the size of this output, whichever is more; beyond it, storage that grew
// for a larger output goes back.
void WriteApplicationOutput(Kind kind, uint32_t session, ByteSpan data, Bytes &out);

// An FMH-7 with the sense code and qualifier, followed by an error-log
// variable 12E1 carrying the message (EBCDIC).
Bytes SenseOutput(Kind kind, uint32_t session, uint16_t sense, uint16_t qualifier, ByteSpan message);

} // namespace region
