// Framing: where the next packet of a conversation ends, from the bytes held.
//
// A CTG packet is framed by the total length in its header, which counts the
// header too; a P2P message by its count, which does not count itself. Given
// the bytes held at the start of a packet, the framing answers that more are
// needed, that a whole packet of n bytes is there (what follows it is the
// next packet's), or that the bytes cannot begin a packet, with the reason.
// It reads the bytes where they lie, never past the count given, and keeps
// no state, so a reception, a client, a test and a fuzzer frame alike.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wire/big_endian.h"
#include "wire/ctg_header.h"
#include "wire/p2p.h"

namespace wire {

enum class Framing { CtgHeaderLength, P2PCount };

enum class FrameStatus { NeedMore, WholePacket, Bad };

struct Frame {
    FrameStatus status;
    uint64_t length;    // a whole packet's bytes, its length or count included
    const char *reason; // why the bytes are bad; null otherwise
};

// A CTG header's total length frames a packet when it counts at least the
// header's own 12 bytes.
constexpr bool IsValidCtgTotalLength(uint32_t totalLength)
{
    return totalLength >= kCtgHeaderLength;
}

// A CTG packet of the total length its header gives, with held bytes of it
// there.
constexpr Frame FrameCtgTotalLength(uint32_t totalLength, uint64_t held)
{
    if (!IsValidCtgTotalLength(totalLength))
        return {FrameStatus::Bad, 0, "the total length is less than the 12 bytes of the CTG header"};
    if (held < totalLength)
        return {FrameStatus::NeedMore, 0, nullptr};
    return {FrameStatus::WholePacket, totalLength, nullptr};
}

// A P2P message whose count is count, with held bytes of it there, the
// count's own included.
constexpr Frame FrameP2PCount(uint32_t count, uint64_t held)
{
    const uint64_t length = uint64_t{kP2PCountLength} + count;
    if (held < length)
        return {FrameStatus::NeedMore, 0, nullptr};
    return {FrameStatus::WholePacket, length, nullptr};
}

// The packet at bytes, of which held bytes are there. A CTG packet is judged
// once its whole header is held, a P2P message once its count is.
constexpr Frame FramePacket(const uint8_t *bytes, size_t held, Framing framing)
{
    if (framing == Framing::CtgHeaderLength) {
        if (held < kCtgHeaderLength)
            return {FrameStatus::NeedMore, 0, nullptr};
        return FrameCtgTotalLength(ReadBigEndian32(bytes), held);
    }
    if (held < kP2PCountLength)
        return {FrameStatus::NeedMore, 0, nullptr};
    return FrameP2PCount(ReadBigEndian32(bytes), held);
}

} // namespace wire
