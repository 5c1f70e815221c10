// Writing a capture: TCP segments made up as frames of a link type
// (Ethernet, the loopback's, Linux cooked, raw IP) over IPv4 or IPv6, written with
// libpcap's own writer so that isc-trace, tcpdump and Wireshark read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/isc-trace/capture_reader.h"

typedef struct pcap pcap_t;
typedef struct pcap_dumper pcap_dumper_t;

namespace isctrace {

enum TcpFlag : uint8_t { TcpFin = 0x01, TcpSyn = 0x02, TcpRst = 0x04, TcpPsh = 0x08, TcpAck = 0x10 };

struct SegmentFields {
    Endpoint source;
    Endpoint destination;
    uint32_t sequence = 0;
    uint32_t acknowledgement = 0;
    uint8_t flags = TcpAck;
};

// The frame of one segment, with its IP header's checksum.
std::vector<uint8_t> TcpFrame(int linkType, const SegmentFields &fields, const uint8_t *payload, size_t length);

Endpoint LoopbackEndpoint(bool ipv6, uint16_t port, uint8_t last = 1);

class CaptureWriter {
public:
    // snapLength 0: frames are written whole.
    CaptureWriter(const std::string &path, int linkType, uint32_t snapLength = 0);
    ~CaptureWriter();
    CaptureWriter(const CaptureWriter &) = delete;
    CaptureWriter &operator=(const CaptureWriter &) = delete;

    bool Open() const { return dumper_ != nullptr; }
    const std::string &Problem() const { return problem_; }
    int LinkType() const { return linkType_; }

    void Write(const std::vector<uint8_t> &frame, int64_t seconds, int32_t microseconds);
    // Closes the file; false when its writing failed.
    bool Close();

private:
    int linkType_;
    uint32_t snapLength_;
    pcap_t *pcap_ = nullptr;
    pcap_dumper_t *dumper_ = nullptr;
    std::string problem_;
};

} // namespace isctrace
