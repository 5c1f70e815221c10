// The P2P messages of an ISC conversation.
//
// Each message on the wire, request or reply, is preceded by its count: the
// length of what follows, in 4 big-endian bytes that do not count themselves.
// A request names its program in its first 8 bytes, in EBCDIC, blank-padded;
// its data follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wire {

inline constexpr uint32_t kP2PCountLength = 4;
inline constexpr uint32_t kP2PNameLength = 8;
inline constexpr uint8_t kP2PNamePad = 0x40; // the EBCDIC blank

// The program name of a request: its EBCDIC bytes, cut or padded with
// blanks to 8. A name too long is the caller's to refuse before.
inline void AppendP2PProgramName(std::vector<uint8_t> &out, const std::vector<uint8_t> &ebcdicName)
{
    const size_t kept = ebcdicName.size() < kP2PNameLength ? ebcdicName.size() : kP2PNameLength;
    out.insert(out.end(), ebcdicName.begin(), ebcdicName.begin() + static_cast<std::ptrdiff_t>(kept));
    out.insert(out.end(), kP2PNameLength - kept, kP2PNamePad);
}

} // namespace wire
