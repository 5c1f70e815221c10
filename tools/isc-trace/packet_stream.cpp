/*
 * Turns the bytes of one direction into whole packets. Add appends to a buffer; when the stream
 * was picked up in its middle, Search first moves the start to a plausible packet, then FrameHeld
 * hands on what is whole and leaves a partial packet for the next Add. End tells what is left
 * over. Stop drops the buffer, after which Add and End do nothing.
 */
#include "tools/isc-trace/packet_stream.h"

#include "wire/framing.h"

namespace isctrace {

namespace {

wire::Framing FramingOf(Kind kind)
{
    return kind == Kind::Ctg ? wire::Framing::CtgHeaderLength : wire::Framing::P2PCount;
}

bool IsKnownCtgType(uint8_t type)
{
    return type == wire::kCtgTypeResponse || type == wire::kCtgTypeLuwActive || type == wire::kCtgTypeDetach ||
           type == wire::kCtgTypeAttach;
}

} // namespace

bool IsPlausiblePacketStart(Kind kind, const uint8_t *bytes, size_t length)
{
    // A P2P start has only its count to judge by, so the test is weaker than for CTG, where
    // length, role and type must all fit. The size is tested first because the count is read from
    // the bytes.
    if (kind == Kind::Isc)
        return length >= wire::kP2PCountLength && wire::ReadBigEndian32(bytes) <= kPlausiblePacketMost;
    if (length < wire::kCtgHeaderLength)
        return false;
    const wire::CtgHeader header = wire::ReadCtgHeader(bytes);
    return wire::IsValidCtgTotalLength(header.totalLength) && header.totalLength <= kPlausiblePacketMost &&
           (header.role == wire::kCtgRoleClient || header.role == wire::kCtgRoleServer) && IsKnownCtgType(header.type);
}

PacketStream::PacketStream(Kind kind, PacketOut packets, NoteOut notes)
    : kind_(kind)
    , packets_(std::move(packets))
    , notes_(std::move(notes))
{
}

void PacketStream::Add(const uint8_t *bytes, size_t length)
{
    if (stopped_ || length == 0)
        return;
    held_.insert(held_.end(), bytes, bytes + length);
    if (searching_)
        Search();
    // Tested anew rather than as an else: Search may just have found the start, and the packets
    // already held must be framed in this same call.
    if (!searching_)
        FrameHeld();
    // What was handed on goes; what is left moves to the front.
    if (start_ > 0 && (start_ == held_.size() || start_ > (64u << 10))) {
        // Erasing waits until all is used or more than 64 KiB is, which spares moving the tail on
        // every Add. The offset gains what start_ loses, so their sum stays the packet's place in
        // the stream.
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(start_));
        streamOffset_ += start_;
        start_ = 0;
    }
}

void PacketStream::Search()
{
    const size_t need = kind_ == Kind::Ctg ? wire::kCtgHeaderLength : wire::kP2PCountLength;
    // A header may straddle two calls, so the last need - 1 bytes (3 for P2P) stay unjudged until
    // more come.
    while (start_ + need <= held_.size()) {
        if (IsPlausiblePacketStart(kind_, held_.data() + start_, held_.size() - start_)) {
            searching_ = false;
            notes_("picked up mid-stream: the first plausible packet starts at byte " +
                   std::to_string(streamOffset_ + start_) + " of what the capture holds");
            return;
        }
        ++start_;
    }
}

void PacketStream::FrameHeld()
{
    while (!stopped_) {
        const wire::Frame frame = wire::FramePacket(held_.data() + start_, held_.size() - start_, FramingOf(kind_));
        if (frame.status == wire::FrameStatus::NeedMore)
            return;
        if (frame.status == wire::FrameStatus::Bad) {
            Stop("the packet at byte " + std::to_string(streamOffset_ + start_) + " cannot be framed: " + frame.reason);
            return;
        }
        // The pointer leads into held_, so it is good only during the call: a later Add may move
        // or erase these bytes.
        packets_(held_.data() + start_, static_cast<size_t>(frame.length));
        start_ += static_cast<size_t>(frame.length);
    }
}

void PacketStream::End(const char *how)
{
    if (stopped_)
        return;
    const size_t left = held_.size() - start_;
    if (left > 0 && searching_) {
        Stop("no plausible packet start in the " + std::to_string(held_.size()) + " bytes before " + how);
        return;
    }
    if (left > 0) {
        const uint8_t *at = held_.data() + start_;
        std::string claim;
        const size_t need = kind_ == Kind::Ctg ? wire::kCtgHeaderLength : wire::kP2PCountLength;
        if (left >= need) {
            // A P2P count leaves out its own four bytes, so they are added, in 64 bits lest a huge
            // count wrap. A count of 100 with 60 bytes held is told as 104 against 60.
            const uint64_t length = kind_ == Kind::Ctg ? uint64_t{wire::ReadBigEndian32(at)}
                                                        : uint64_t{wire::kP2PCountLength} + wire::ReadBigEndian32(at);
            claim = "its length says " + std::to_string(length) + " bytes, ";
        } else {
            claim = "its length field is cut, ";
        }
        Stop("the packet at byte " + std::to_string(streamOffset_ + start_) + " is cut short: " + claim + "only " +
             std::to_string(left) + " are there before " + how);
        return;
    }
    stopped_ = true;
}

void PacketStream::Stop(const std::string &why)
{
    if (stopped_)
        return;
    notes_(why);
    stopped_ = true;
    held_.clear();
    // Clearing alone would keep the capacity of a stream that takes no more bytes.
    held_.shrink_to_fit();
    start_ = 0;
}

} // namespace isctrace
