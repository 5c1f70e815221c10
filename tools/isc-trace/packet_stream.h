// One direction of a conversation as packets: the bytes of the stream, in
// order, are framed as the connector frames them (a CTG header's total
// length, a P2P count) and each whole packet handed on. A stream picked up
// in its middle is synchronised at the first plausible packet start; a
// length that cannot frame a packet, or one that the stream's end leaves
// short, is told once and the rest of the stream is left alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/isc-trace/packet_trace.h"

namespace isctrace {

// The largest packet a plausible start may announce when a stream is picked
// up mid-way; a whole stream's own packets are not bounded by it.
inline constexpr uint32_t kPlausiblePacketMost = 16u << 20;

// Whether bytes (length at least 12 for CTG, 4 for P2P) may begin a packet.
bool IsPlausiblePacketStart(Kind kind, const uint8_t *bytes, size_t length);

class PacketStream {
public:
    using PacketOut = std::function<void(const uint8_t *packet, size_t length)>;
    using NoteOut = std::function<void(const std::string &note)>;

    PacketStream(Kind kind, PacketOut packets, NoteOut notes);

    // The stream is picked up in its middle: its first bytes are searched for
    // a packet's start.
    void StartMidStream() { searching_ = true; }

    void Add(const uint8_t *bytes, size_t length);

    // The stream ended (a FIN, a reset, the capture's or the file's end):
    // bytes of a packet still held are told.
    void End(const char *how);

    bool Stopped() const { return stopped_; }
    // Tells why the rest is not decoded and stops.
    void Stop(const std::string &why);

private:
    void Search();
    void FrameHeld();

    Kind kind_;
    PacketOut packets_;
    NoteOut notes_;
    std::vector<uint8_t> held_;
    size_t start_ = 0;         // where the next packet begins in held_
    uint64_t streamOffset_ = 0; // of held_[0] in the stream
    bool searching_ = false;
    bool stopped_ = false;
};

} // namespace isctrace
