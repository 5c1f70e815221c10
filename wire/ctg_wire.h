// The CTG and P2P wire as the sample region and ctgcall read and write it:
// the 12-byte CTG header, the GDS variables behind it, and big-endian words.
//
// A CTG packet begins with its total length (4 bytes, the header included),
// its session number (4), a byte not interpreted, the role (0x03 server, 0x0B
// client), a byte not interpreted and the packet type. A GDS variable begins
// with its length (15 bits, counting its own 4 header bytes) and its
// identifier. A P2P request names its program in 8 EBCDIC bytes, blank-padded.
#pragma once

#include <cstdint>
#include <vector>

namespace wire {

inline constexpr uint32_t kCtgHeaderLength = 12;
inline constexpr uint8_t kCtgRoleServer = 0x03;
inline constexpr uint8_t kCtgRoleClient = 0x0B;
inline constexpr uint8_t kCtgTypeResponse = 0x01;
inline constexpr uint8_t kCtgTypeLuwActive = 0x20;
inline constexpr uint8_t kCtgTypeDetach = 0x81;
inline constexpr uint8_t kCtgTypeAttach = 0xA0;
inline constexpr uint16_t kGdsApplicationData = 0x12FF;
inline constexpr uint16_t kGdsErrorLog = 0x12E1;
inline constexpr uint32_t kGdsDataLimit = 0x7FFF - 4;
inline constexpr uint32_t kP2PNameLength = 8;

inline uint16_t BigEndian16(const uint8_t *bytes)
{
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

inline uint32_t BigEndian32(const uint8_t *bytes)
{
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

inline void AppendBigEndian16(std::vector<uint8_t> &out, uint32_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

inline void AppendBigEndian32(std::vector<uint8_t> &out, uint32_t value)
{
    AppendBigEndian16(out, value >> 16);
    AppendBigEndian16(out, value & 0xFFFFu);
}

// The 12-byte header of a packet whose body follows it.
inline void AppendCtgHeader(std::vector<uint8_t> &out, uint32_t bodyLength, uint32_t session, uint8_t role,
                            uint8_t type)
{
    AppendBigEndian32(out, kCtgHeaderLength + bodyLength);
    AppendBigEndian32(out, session);
    out.insert(out.end(), {0x00, role, 0x00, type});
}

} // namespace wire
