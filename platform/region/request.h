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

namespace region {

using ByteSpan = std::span<const uint8_t>;

inline constexpr uint32_t kCtgHeaderLength = 12;
inline constexpr uint8_t kCtgTypeResponse = 0x01;
inline constexpr uint8_t kCtgTypeLuwActive = 0x20;
inline constexpr uint8_t kCtgTypeAttach = 0xA0;
inline constexpr uint8_t kCtgRoleServer = 0x03;
inline constexpr uint16_t kGdsApplicationData = 0x12FF;
inline constexpr uint16_t kGdsErrorLog = 0x12E1;
inline constexpr uint32_t kP2PNameLength = 8;

struct Request {
    uint32_t session = 0;  // CTG: the packet's session number, which the replies carry
    bool namesProgram = false; // an attach or a P2P request, as opposed to a later CTG packet
    ByteSpan program;          // EBCDIC, trailing blanks dropped
    ByteSpan data;
    const char *fault = nullptr; // why the request cannot be read; null when it can
};

Request ReadCtgRequest(ByteSpan packet);
Request ReadP2PRequest(ByteSpan request);

uint16_t ReadBigEndian16(const uint8_t *bytes);
uint32_t ReadBigEndian32(const uint8_t *bytes);

} // namespace region
