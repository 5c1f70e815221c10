// One direction of a TCP connection back in order: segments are placed by
// their sequence numbers, a segment that comes before the bytes it follows
// is held until the gap is filled, and bytes sent again (a retransmission, an
// overlap) are handed on once. Past a TCP window's worth held ahead of a gap,
// the gap is a segment the capture lost, and what follows is only counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace isctrace {

class TcpReassembly {
public:
    using BytesOut = std::function<void(const uint8_t *bytes, size_t length)>;

    explicit TcpReassembly(BytesOut out)
        : out_(std::move(out))
    {
    }

    // A SYN: the stream's bytes start after its sequence number.
    void Synchronise(uint32_t sequence);

    // A segment's bytes at sequence. The first one of a stream whose SYN was
    // not seen starts it; returns true then.
    bool Add(uint32_t sequence, const uint8_t *bytes, size_t length);

    bool Started() const { return started_; }
    bool PickedUpMidStream() const { return midStream_; }
    // Bytes after a gap that was never filled (held, and past what is held).
    size_t HeldAfterGap() const { return heldBytes_ + uncounted_; }

    // The most bytes held ahead of a gap.
    static constexpr size_t mostHeldAhead = 16u << 20;

private:
    void Deliver(const uint8_t *bytes, size_t length);
    void DrainHeld();

    BytesOut out_;
    bool started_ = false;
    bool midStream_ = false;
    uint32_t next_ = 0;                              // the next byte's sequence number
    std::map<uint64_t, std::vector<uint8_t>> held_; // segments ahead of a gap, by their place in the stream
    uint64_t delivered_ = 0;                         // bytes handed on: the stream's position
    size_t heldBytes_ = 0;
    size_t uncounted_ = 0; // came after a gap, past mostHeldAhead
};

} // namespace isctrace
