// A client's request as the region reads it, in place in the caller's bytes.
//
// On CTG a request is one whole packet: an attach (0xA0) names the program in
// an FMH-5 and carries the data in a GDS variable 12FF; the conversation's
// later packets (0x20, 0x01) carry only the GDS variable, for the program
// already attached. On ISC a request is the program name in 8 EBCDIC bytes,
// blank-padded, followed by the data.
#pragma once

#include <cstdint>
#include <span>

#include "wire/ctg_header.h"
#include "wire/gds.h"
#include "wire/p2p.h"

namespace region {

using ByteSpan = std::span<const uint8_t>;

struct Request {
    uint32_t session = 0;  // CTG: the packet's session number, which the replies carry
    bool namesProgram = false; // an attach or a P2P request, as opposed to a later CTG packet
    ByteSpan program;          // EBCDIC, trailing blanks dropped
    ByteSpan data;
    const char *fault = nullptr; // why the request cannot be read; null when it can
};

Request ReadCtgRequest(ByteSpan packet);
Request ReadP2PRequest(ByteSpan request);

} // namespace region
