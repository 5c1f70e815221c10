// The region's own texts in EBCDIC (code page 037).
//
// Program names arrive from the wire in EBCDIC and are compared as they
// stand; the region's fixed texts (its program names, the words of its error
// messages) are encoded here once, so the region never translates a peer's
// bytes. A peer's bytes that a message quotes keep only the printable
// characters; any other byte shows as '.', so that the message, once traced
// or logged, stays one line whatever the peer sent.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace region {

inline constexpr uint8_t kEbcdicBlank = 0x40;

// Code page 037 for the printable ASCII characters 0x20 to 0x7E.
inline constexpr std::array<uint8_t, 95> kEbcdicOfPrintable = {
    0x40, 0x5A, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60, 0x4B, 0x61,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,
    0x7C, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
    0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xBA, 0xE0, 0xBB, 0xB0, 0x6D,
    0x79, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xC0, 0x4F, 0xD0, 0xA1,
};

// The region's texts are printable ASCII; anything else becomes a blank.
constexpr uint8_t EbcdicOf(char character)
{
    const auto code = static_cast<unsigned char>(character);
    return code >= 0x20 && code <= 0x7E ? kEbcdicOfPrintable[code - 0x20] : kEbcdicBlank;
}

inline void AppendEbcdic(std::vector<uint8_t> &out, std::string_view text)
{
    for (char character : text)
        out.push_back(EbcdicOf(character));
}

// True when the byte is the code of a printable ASCII character, the blank
// included.
constexpr bool IsPrintableEbcdic(uint8_t code)
{
    return std::find(kEbcdicOfPrintable.begin(), kEbcdicOfPrintable.end(), code) != kEbcdicOfPrintable.end();
}

// A peer's EBCDIC bytes as a message quotes them.
inline void AppendPrintableEbcdic(std::vector<uint8_t> &out, std::span<const uint8_t> peerText)
{
    for (uint8_t code : peerText)
        out.push_back(IsPrintableEbcdic(code) ? code : EbcdicOf('.'));
}

} // namespace region
