// The GDS variables that CTG packets carry behind their header.
//
// A GDS variable begins with a 4-byte header: its length (15 bits, the top
// bit not part of it, counting the header itself) and its identifier, whose
// high byte is 0x12. Both are big-endian.
#pragma once

#include <cstdint>
#include <vector>

#include "wire/big_endian.h"

namespace wire {

inline constexpr uint32_t kGdsHeaderLength = 4;
inline constexpr uint32_t kGdsLengthMask = 0x7FFF;
inline constexpr uint8_t kGdsIdentifierHighByte = 0x12;

inline constexpr uint16_t kGdsUserControlData = 0x12F2;
inline constexpr uint16_t kGdsApplicationData = 0x12FF;
inline constexpr uint16_t kGdsErrorLog = 0x12E1;

// The most data one variable holds.
inline constexpr uint32_t kGdsDataLimit = kGdsLengthMask - kGdsHeaderLength;

struct GdsHeader {
    uint32_t length;
    uint16_t identifier;
};

// The header in the 4 bytes at bytes.
constexpr GdsHeader ReadGdsHeader(const uint8_t *bytes)
{
    return {ReadBigEndian16(bytes) & kGdsLengthMask, ReadBigEndian16(bytes + 2)};
}

// The header of a variable whose length (its header included) is length.
inline void AppendGdsHeader(std::vector<uint8_t> &out, uint32_t length, uint16_t identifier)
{
    AppendBigEndian16(out, length);
    AppendBigEndian16(out, identifier);
}

} // namespace wire
