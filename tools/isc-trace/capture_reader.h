// Reading a capture: each frame of a .pcap or .pcapng file (libpcap) taken
// apart down to its TCP segment, whatever the link layer (Ethernet, the
// loopback's, Linux cooked, raw IP) and whether IPv4 or IPv6. Frames of
// another protocol are counted and passed over; a segment that the snap
// length cut is handed on marked so.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace isctrace {

struct Endpoint {
    uint8_t address[16] = {};
    bool ipv6 = false;
    uint16_t port = 0;

    bool operator<(const Endpoint &other) const;
    bool operator==(const Endpoint &other) const;
    std::string Text() const; // 127.0.0.1:2006, [::1]:2006
};

struct TcpSegment {
    int64_t seconds = 0;
    int32_t microseconds = 0;
    Endpoint source;
    Endpoint destination;
    uint32_t sequence = 0;
    bool syn = false;
    bool ack = false;
    bool fin = false;
    bool rst = false;
    const uint8_t *payload = nullptr;
    size_t length = 0;
    size_t lengthCut = 0; // payload bytes the snap length left out
};

struct CaptureCounts {
    uint64_t frames = 0;
    uint64_t tcpSegments = 0;
    uint64_t otherFrames = 0; // not TCP over IP
};

// Reads the capture at path, handing each TCP segment to segments; a capture
// that cannot be read to its end, or of a link type not read, gives its
// problem to problems. Returns false, with openProblem, when the capture
// cannot be opened.
bool ReadCapture(const std::string &path, const std::function<void(const TcpSegment &)> &segments,
                 const std::function<void(const std::string &)> &problems, CaptureCounts &counts,
                 std::string &openProblem);

// The same for a capture already open as file, named name in the lines; the
// file is closed once read.
bool ReadCaptureFile(std::FILE *file, const std::string &name, const std::function<void(const TcpSegment &)> &segments,
                     const std::function<void(const std::string &)> &problems, CaptureCounts &counts,
                     std::string &openProblem);

// One frame of link type linkType taken apart; false when it is no TCP
// segment. Exposed for the fuzz target and the tests.
bool ParseFrame(int linkType, const uint8_t *frame, size_t captured, size_t original, TcpSegment &segment);

} // namespace isctrace
