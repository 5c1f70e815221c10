// Big-endian words, as every length, session and identifier on the wire is
// written: read where they lie, written in place, or appended to bytes being
// built.
#pragma once

#include <cstdint>
#include <vector>

namespace wire {

constexpr uint16_t ReadBigEndian16(const uint8_t *bytes)
{
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

constexpr uint32_t ReadBigEndian32(const uint8_t *bytes)
{
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
}

// Writes value into the 4 bytes at bytes.
constexpr void WriteBigEndian32(uint8_t *bytes, uint32_t value)
{
    bytes[0] = static_cast<uint8_t>(value >> 24);
    bytes[1] = static_cast<uint8_t>(value >> 16);
    bytes[2] = static_cast<uint8_t>(value >> 8);
    bytes[3] = static_cast<uint8_t>(value);
}

// The low 16 bits of value.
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

} // namespace wire
