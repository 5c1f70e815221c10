// The 12-byte CTG header that begins every packet of a CTG conversation.
//
// A CTG packet begins with its total length (4 bytes, the header included),
// its session number (4), a byte not interpreted, the role (0x03 server, 0x0B
// client), a byte not interpreted and the packet type. Every word is
// big-endian.
#pragma once

#include <cstdint>
#include <vector>

#include "wire/big_endian.h"

namespace wire {

inline constexpr uint32_t kCtgHeaderLength = 12;

// Where the fields stand in the header.
inline constexpr uint32_t kCtgSessionOffset = 4;
inline constexpr uint32_t kCtgRoleOffset = 9;
inline constexpr uint32_t kCtgTypeOffset = 11;

// Who sent the packet, header byte 9.
inline constexpr uint8_t kCtgRoleServer = 0x03;
inline constexpr uint8_t kCtgRoleClient = 0x0B;

// What the packet is, header byte 11.
inline constexpr uint8_t kCtgTypeResponse = 0x01;
inline constexpr uint8_t kCtgTypeLuwActive = 0x20;
inline constexpr uint8_t kCtgTypeDetach = 0x81;
inline constexpr uint8_t kCtgTypeAttach = 0xA0;

// The header's fields; spare8 and spare10 are the bytes not interpreted,
// kept so that a header read and appended again is the same 12 bytes.
struct CtgHeader {
    uint32_t totalLength = 0;
    uint32_t session = 0;
    uint8_t spare8 = 0;
    uint8_t role = 0;
    uint8_t spare10 = 0;
    uint8_t type = 0;
};

// The header in the 12 bytes at bytes.
constexpr CtgHeader ReadCtgHeader(const uint8_t *bytes)
{
    return {ReadBigEndian32(bytes), ReadBigEndian32(bytes + kCtgSessionOffset), bytes[8], bytes[kCtgRoleOffset],
            bytes[10], bytes[kCtgTypeOffset]};
}

inline void AppendCtgHeader(std::vector<uint8_t> &out, const CtgHeader &header)
{
    AppendBigEndian32(out, header.totalLength);
    AppendBigEndian32(out, header.session);
    out.insert(out.end(), {header.spare8, header.role, header.spare10, header.type});
}

// The header of a packet whose body of bodyLength bytes follows it.
inline void AppendCtgHeader(std::vector<uint8_t> &out, uint32_t bodyLength, uint32_t session, uint8_t role,
                            uint8_t type)
{
    AppendCtgHeader(out, CtgHeader{kCtgHeaderLength + bodyLength, session, 0, role, 0, type});
}

} // namespace wire
