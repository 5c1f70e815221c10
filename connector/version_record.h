// The 54-byte version record that request 3 writes for the host.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

inline constexpr uint32_t versionRecordSize = 54;

namespace version_record {

inline constexpr uint16_t moduleVersion[3] = {1, 2, 7};
inline constexpr char buildDescription[] = "tracing fix";

// Four header words whose meaning is the host's, then zeros.
inline constexpr std::array<uint8_t, versionRecordSize> header = {1, 0, 1, 0, 18, 0, 4, 0};

// Laid over the header from offset 8 on: the three version numbers and the
// 40-byte description, NUL-filled.
inline constexpr std::array<uint8_t, versionRecordSize - 8> body = [] {
    std::array<uint8_t, versionRecordSize - 8> bytes{};
    for (int i = 0; i < 3; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(moduleVersion[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(moduleVersion[i] >> 8);
    }
    for (size_t i = 0; buildDescription[i] != '\0'; ++i)
        bytes[6 + i] = static_cast<uint8_t>(buildDescription[i]);
    return bytes;
}();

inline constexpr std::array<uint8_t, versionRecordSize> record = [] {
    std::array<uint8_t, versionRecordSize> bytes = header;
    for (size_t i = 0; i < body.size(); ++i)
        bytes[8 + i] = body[i];
    return bytes;
}();

static_assert(sizeof record == 54, "the host reads a record of 54 bytes");

} // namespace version_record
