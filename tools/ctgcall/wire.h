// What ctgcall puts on the wire and how it finds the replies in what comes back.
//
// CTG: the first request of a conversation is an attach packet (0xA0) with an
// FMH-5 naming the program and a GDS variable 12FF with the data; each later
// request is a LUW-active packet (0x20) with the GDS variable alone. Every
// packet begins with the 12-byte CTG header, whose first word is the whole
// packet's length. ISC: each request is the program name in 8 EBCDIC bytes,
// blank-padded, then the data; each P2P message on the wire, request or
// reply, is preceded by its length in 4 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "wire/ctg_header.h"
#include "wire/gds.h"
#include "wire/p2p.h"

namespace ctgcall {

using Bytes = std::vector<uint8_t>;

using wire::kP2PCountLength;
inline constexpr size_t kFmh5NameLimit = 255 - 10; // the FMH-5's length byte counts the name

// The bytes of one request as they go on the wire, framing included.
Bytes CtgRequest(bool attach, uint32_t session, const Bytes &programEbcdic, const std::string &data);
Bytes P2PRequest(const Bytes &programEbcdic, const std::string &data);

// The data of the GDS variable 12FF at the start of a CTG packet's body;
// false when the body does not begin with a whole one.
bool ApplicationData(const uint8_t *body, size_t size, std::string &data);

} // namespace ctgcall
