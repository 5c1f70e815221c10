#include "tools/isc-trace/tcp_reassembly.h"

namespace isctrace {

void TcpReassembly::Synchronise(uint32_t sequence)
{
    if (started_)
        return;
    started_ = true;
    next_ = sequence + 1;
}

bool TcpReassembly::Add(uint32_t sequence, const uint8_t *bytes, size_t length)
{
    bool picked = false;
    if (!started_) {
        if (length == 0)
            return false;
        started_ = true;
        midStream_ = true;
        next_ = sequence;
        picked = true;
    }
    if (length == 0)
        return picked;
    // The segment's place against the next byte due, in the sequence
    // numbers' own circle.
    const auto ahead = static_cast<int32_t>(sequence - next_);
    if (ahead <= 0) {
        const auto behind = static_cast<size_t>(-static_cast<int64_t>(ahead));
        if (behind >= length)
            return picked; // all sent before
        Deliver(bytes + behind, length - behind);
        DrainHeld();
        return picked;
    }
    // Past what a TCP window holds ahead of a gap, the gap is a segment the
    // capture lost: the rest of the direction is only counted.
    if (heldBytes_ >= mostHeldAhead) {
        uncounted_ += length;
        return picked;
    }
    // Held by its place in the stream, so that gaps close in order.
    const uint64_t at = delivered_ + static_cast<uint64_t>(ahead);
    auto &slot = held_[at];
    if (slot.size() < length) {
        heldBytes_ += length - slot.size();
        slot.assign(bytes, bytes + length);
    }
    return picked;
}

void TcpReassembly::Deliver(const uint8_t *bytes, size_t length)
{
    next_ += static_cast<uint32_t>(length);
    delivered_ += length;
    out_(bytes, length);
}

void TcpReassembly::DrainHeld()
{
    while (!held_.empty()) {
        auto first = held_.begin();
        if (first->first > delivered_)
            return;
        const uint64_t behind = delivered_ - first->first;
        std::vector<uint8_t> bytes = std::move(first->second);
        held_.erase(first);
        heldBytes_ -= bytes.size();
        if (behind < bytes.size())
            Deliver(bytes.data() + behind, bytes.size() - behind);
    }
}

} // namespace isctrace
