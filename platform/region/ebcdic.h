// The region's own texts in EBCDIC (code page 037).
//
// Program names arrive from the wire in EBCDIC and are compared as they
// stand; the region's fixed texts (its program names, the words of its error
// messages) are encoded here once, so the region never translates a peer's
// bytes. A peer's bytes that a message quotes keep only the printable
// characters; any other byte shows as '.', so that the message, once traced
// or logged, stays one line whatever the peer sent.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "wire/ebcdic037.h"

namespace region {

inline constexpr uint8_t kEbcdicBlank = wire::Ebcdic037Of(' ');

constexpr bool IsPrintableAscii(char character)
{
    const auto code = static_cast<unsigned char>(character);
    return code >= 0x20 && code <= 0x7E;
}

// The region's texts are printable ASCII; anything else becomes a blank.
constexpr uint8_t EbcdicOf(char character)
{
    return IsPrintableAscii(character) ? wire::Ebcdic037Of(character) : kEbcdicBlank;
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
    return IsPrintableAscii(wire::Latin1Of(code));
}

// A peer's EBCDIC bytes as a message quotes them.
inline void AppendPrintableEbcdic(std::vector<uint8_t> &out, std::span<const uint8_t> peerText)
{
    for (uint8_t code : peerText)
        out.push_back(IsPrintableEbcdic(code) ? code : EbcdicOf('.'));
}

} // namespace region
