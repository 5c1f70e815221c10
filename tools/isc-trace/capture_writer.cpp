/*
 * Builds whole frames around a TCP payload and writes them to a capture file through libpcap.
 * TcpFrame appends the link header, the IP header and the TCP segment to one vector in wire order,
 * then fills in the TCP checksum, which needs the finished segment. CaptureWriter is independent
 * of that: it owns a pcap handle and a dumper, and stores the frames given to it with their time
 * stamps. The caller must use the same link type for both, and learns whether the file was written
 * from Close.
 */
#include "tools/isc-trace/capture_writer.h"

#include <pcap/pcap.h>

#include <cstring>

#include "wire/big_endian.h"

namespace isctrace {

namespace {

void Append16(std::vector<uint8_t> &out, uint16_t value)
{
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value));
}

// The internet checksum: 16-bit big-endian words summed, carries folded back in, the result
// inverted. The words 0x4500 and 0x0028 give 0x4528 and so 0xBAD7. The starting sum lets
// TcpChecksum add its pseudo-header first.
uint16_t Checksum(const uint8_t *bytes, size_t length, uint32_t sum = 0)
{
    for (size_t i = 0; i + 1 < length; i += 2)
        sum += static_cast<uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (length % 2 != 0)
        sum += static_cast<uint32_t>(bytes[length - 1] << 8);
    // One fold can carry again, hence the loop: 0x1FFFF becomes 0x10000 and then 0x0001.
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

// The TCP checksum over the pseudo-header of the addresses, the protocol
// and the segment's length, and the segment.
uint16_t TcpChecksum(const SegmentFields &fields, const uint8_t *segment, size_t length)
{
    const size_t addressLength = fields.source.ipv6 ? 16 : 4;
    // 6 is TCP. The length is added in halves because IPv6's pseudo-header has it in 32 bits; for
    // a length below 65536 the upper half adds nothing, which suits IPv4 too.
    uint32_t sum = 6 + static_cast<uint32_t>(length & 0xFFFF) + static_cast<uint32_t>(length >> 16);
    for (size_t i = 0; i < addressLength; i += 2)
        sum += static_cast<uint32_t>(fields.source.address[i] << 8 | fields.source.address[i + 1]) +
               static_cast<uint32_t>(fields.destination.address[i] << 8 | fields.destination.address[i + 1]);
    return Checksum(segment, length, sum);
}

void AppendTcp(std::vector<uint8_t> &out, const SegmentFields &fields, const uint8_t *payload, size_t length)
{
    Append16(out, fields.source.port);
    Append16(out, fields.destination.port);
    wire::AppendBigEndian32(out, fields.sequence);
    wire::AppendBigEndian32(out, fields.acknowledgement);
    // Five 32-bit words of header, so 20 bytes and no options; TcpFrame counts on the same 20 when
    // it gives AppendIp the length.
    out.push_back(5 << 4);
    out.push_back(fields.flags);
    Append16(out, 65535); // window
    Append16(out, 0);     // checksum, filled in once the segment is whole
    Append16(out, 0);     // urgent pointer
    out.insert(out.end(), payload, payload + length);
}

// The source alone decides the family, so both endpoints must be of the same one.
void AppendIp(std::vector<uint8_t> &out, const SegmentFields &fields, size_t tcpLength)
{
    if (fields.source.ipv6) {
        out.push_back(0x60);
        out.push_back(0);
        Append16(out, 0);
        // IPv6 counts only what follows its header here, while the IPv4 branch adds its own 20
        // bytes. IPv6 has no header checksum to fill in.
        Append16(out, static_cast<uint16_t>(tcpLength));
        out.push_back(6);  // TCP
        out.push_back(64); // hop limit
        out.insert(out.end(), fields.source.address, fields.source.address + 16);
        out.insert(out.end(), fields.destination.address, fields.destination.address + 16);
        return;
    }
    const size_t start = out.size();
    out.push_back(0x45);
    out.push_back(0);
    // The field has 16 bits, so an IPv4 payload can be at most 65535 - 20 - 20 = 65495 bytes.
    Append16(out, static_cast<uint16_t>(20 + tcpLength));
    Append16(out, 0);      // identification
    Append16(out, 0x4000); // don't fragment
    out.push_back(64);
    out.push_back(6);
    // The checksum must be zero while it is computed; its two bytes lie at offset 10, counted from
    // start because a link header may come before.
    Append16(out, 0);
    out.insert(out.end(), fields.source.address, fields.source.address + 4);
    out.insert(out.end(), fields.destination.address, fields.destination.address + 4);
    const uint16_t sum = Checksum(out.data() + start, 20);
    out[start + 10] = static_cast<uint8_t>(sum >> 8);
    out[start + 11] = static_cast<uint8_t>(sum);
}

// A link type not named here gets no header at all, which is right for raw IP, where the packet
// itself begins the frame.
void AppendLinkHeader(std::vector<uint8_t> &out, int linkType, bool ipv6)
{
    if (linkType == DLT_EN10MB) {
        // Destination first, then source. The leading 2 marks both as locally administered, so
        // they belong to no maker's range.
        static const uint8_t addresses[12] = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
        out.insert(out.end(), addresses, addresses + sizeof addresses);
        Append16(out, ipv6 ? 0x86DD : 0x0800);
    } else if (linkType == DLT_NULL) {
        // The family in the writing machine's byte order, as the loopback
        // writes it; IPv6's number as Linux has it.
        const uint32_t family = ipv6 ? 10 : 2;
        uint8_t bytes[4];
        std::memcpy(bytes, &family, 4);
        out.insert(out.end(), bytes, bytes + 4);
    } else if (linkType == DLT_LOOP) {
        // Unlike DLT_NULL, this family is in network byte order whatever the machine; ParseFrame
        // reads it that way.
        wire::AppendBigEndian32(out, ipv6 ? 24 : 2);
    } else if (linkType == DLT_LINUX_SLL) {
        // Sent by us, on the loopback (ARPHRD_LOOPBACK), no address.
        Append16(out, 4);
        Append16(out, 772);
        Append16(out, 0);
        // Eight bytes are there even without an address, making 2 + 2 + 2 + 8 + 2 = 16, the header
        // length ParseFrame steps over.
        out.insert(out.end(), 8, 0);
        Append16(out, ipv6 ? 0x86DD : 0x0800);
    } else if (linkType == DLT_LINUX_SLL2) {
        Append16(out, ipv6 ? 0x86DD : 0x0800);
        Append16(out, 0);                 // reserved
        wire::AppendBigEndian32(out, 1);  // interface index
        Append16(out, 772);               // ARPHRD_LOOPBACK
        out.push_back(4);                 // sent by us
        out.push_back(0);                 // address length
        out.insert(out.end(), 8, 0);
    }
}

} // namespace

std::vector<uint8_t> TcpFrame(int linkType, const SegmentFields &fields, const uint8_t *payload, size_t length)
{
    std::vector<uint8_t> frame;
    frame.reserve(14 + 40 + 20 + length);
    AppendLinkHeader(frame, linkType, fields.source.ipv6);
    AppendIp(frame, fields, 20 + length);
    // Where TCP begins depends on the link type and the family, so it is taken from the frame's
    // size once both headers are in.
    const size_t tcpAt = frame.size();
    AppendTcp(frame, fields, payload, length);
    // Bytes 16 and 17 of the TCP header are the checksum, which has to count as zero in its own
    // sum.
    frame[tcpAt + 16] = frame[tcpAt + 17] = 0;
    const uint16_t sum = TcpChecksum(fields, frame.data() + tcpAt, frame.size() - tcpAt);
    frame[tcpAt + 16] = static_cast<uint8_t>(sum >> 8);
    frame[tcpAt + 17] = static_cast<uint8_t>(sum);
    return frame;
}

// Gives 127.0.0.last or ::last; last = 1 is the usual loopback address in both families.
Endpoint LoopbackEndpoint(bool ipv6, uint16_t port, uint8_t last)
{
    Endpoint endpoint;
    endpoint.ipv6 = ipv6;
    endpoint.port = port;
    if (ipv6) {
        endpoint.address[15] = last;
    } else {
        endpoint.address[0] = 127;
        endpoint.address[3] = last;
    }
    return endpoint;
}

CaptureWriter::CaptureWriter(const std::string &path, int linkType, uint32_t snapLength)
    : linkType_(linkType)
    , snapLength_(snapLength)
{
    // The length goes into the file's header. For 0 it is 262144, large enough for any frame
    // TcpFrame can describe in its IP length field.
    pcap_ = pcap_open_dead(linkType, snapLength != 0 ? static_cast<int>(snapLength) : 262144);
    if (pcap_ == nullptr) {
        problem_ = "no capture handle for link type " + std::to_string(linkType);
        return;
    }
    dumper_ = pcap_dump_open(pcap_, path.c_str());
    // The handle is kept after this failure, as its error text is read here; Close frees it later.
    if (dumper_ == nullptr)
        problem_ = path + ": " + pcap_geterr(pcap_);
}

// A failed write goes unnoticed here, so a caller who cares must call Close itself first.
CaptureWriter::~CaptureWriter()
{
    Close();
}

void CaptureWriter::Write(const std::vector<uint8_t> &frame, int64_t seconds, int32_t microseconds)
{
    if (dumper_ == nullptr)
        return;
    pcap_pkthdr header{};
    header.ts.tv_sec = static_cast<time_t>(seconds);
    header.ts.tv_usec = microseconds;
    header.len = static_cast<bpf_u_int32>(frame.size());
    // len keeps the full size, so a reader can tell the cut: a 1054-byte frame with a snap length
    // of 100 is stored as 100 of 1054.
    header.caplen = snapLength_ != 0 && frame.size() > snapLength_ ? snapLength_ : header.len;
    // pcap_dump returns nothing, so a failed write can show only in Close. The cast is there
    // because its first parameter has the type of a pcap_loop callback's.
    pcap_dump(reinterpret_cast<u_char *>(dumper_), &header, frame.data());
}

bool CaptureWriter::Close()
{
    bool written = true;
    if (dumper_ != nullptr) {
        // Flushed first because pcap_dump_close reports no result. With no dumper open, as on a
        // second call or after a failed constructor, Close returns true, so Open has to be asked
        // separately.
        written = pcap_dump_flush(dumper_) == 0;
        pcap_dump_close(dumper_);
        dumper_ = nullptr;
    }
    if (pcap_ != nullptr) {
        pcap_close(pcap_);
        pcap_ = nullptr;
    }
    return written;
}

} // namespace isctrace
