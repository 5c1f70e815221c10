/*
 * Turns a capture file into a run of TCP segments by way of libpcap. ReadCapture opens the file
 * and passes it to ReadCaptureFile, which makes the pcap handle and leaves the loop to
 * ReadOpenCapture. There ParseFrame takes off the link header, the IP parsers take off theirs, and
 * ParseTcp fills in the segment that the callback receives. Bounds carries the captured length and
 * the length on the wire side by side down these layers, so that a snap length's cut can be told
 * at the end. Payload bytes are not copied on the way.
 */
#include "tools/isc-trace/capture_reader.h"

#include <arpa/inet.h>
#include <pcap/pcap.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <tuple>

#include "wire/big_endian.h"

namespace isctrace {

namespace {

constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr uint8_t kProtocolTcp = 6;

// Network byte order, read bytewise so that alignment does not matter. Callers check beforehand
// that both bytes were captured.
uint16_t Read16(const uint8_t *at)
{
    return static_cast<uint16_t>(at[0] << 8 | at[1]);
}

struct Bounds {
    const uint8_t *at;
    size_t captured; // bytes there
    size_t original; // bytes the frame had on the wire from here on
};

// ipLengthOnWire is what the IP header leaves for TCP, header included. The segment may be partly
// filled in by the IP layer when this returns false, so its contents count only on true.
bool ParseTcp(Bounds ip, size_t ipLengthOnWire, TcpSegment &segment)
{
    if (ip.captured < 20)
        return false;
    const size_t headerLength = static_cast<size_t>(ip.at[12] >> 4) * 4;
    // Checking the header against both lengths keeps the two subtractions further down from
    // wrapping below zero.
    if (headerLength < 20 || headerLength > ip.captured || headerLength > ipLengthOnWire)
        return false;
    segment.source.port = Read16(ip.at);
    segment.destination.port = Read16(ip.at + 2);
    segment.sequence = wire::ReadBigEndian32(ip.at + 4);
    const uint8_t flags = ip.at[13];
    segment.fin = (flags & 0x01) != 0;
    segment.syn = (flags & 0x02) != 0;
    segment.rst = (flags & 0x04) != 0;
    segment.ack = (flags & 0x10) != 0;
    const size_t onWire = ipLengthOnWire - headerLength;
    // The smaller length drops link padding. A bare acknowledgement in a 60-byte Ethernet frame
    // has 26 captured bytes after its IPv4 header, but the IP length allows 20, so the payload is
    // 20 - 20 = 0 bytes and not 6.
    const size_t there = std::min(ip.captured, ipLengthOnWire) - headerLength;
    segment.payload = ip.at + headerLength;
    segment.length = there;
    // With 1000 payload bytes in a 1054-byte Ethernet frame captured to 100, TCP has 66 bytes
    // there and 1020 on the wire: length is 46 and lengthCut 954.
    segment.lengthCut = onWire - there;
    return true;
}

// The fragment mask 0x3FFF takes in the more-fragments flag and the offset but leaves out
// don't-fragment (0x4000), which ordinary TCP packets carry.
bool ParseIPv4(Bounds ip, TcpSegment &segment)
{
    if (ip.captured < 20 || ip.at[0] >> 4 != 4)
        return false;
    const size_t headerLength = static_cast<size_t>(ip.at[0] & 0x0F) * 4;
    const size_t totalLength = Read16(ip.at + 2);
    if (headerLength < 20 || headerLength > ip.captured || totalLength < headerLength)
        return false;
    // A fragment's bytes are no whole segment.
    if ((Read16(ip.at + 6) & 0x3FFF) != 0 || ip.at[9] != kProtocolTcp)
        return false;
    segment.source.ipv6 = segment.destination.ipv6 = false;
    // Four bytes only are written: the other twelve must still be zero from the segment's
    // construction, since Endpoint compares all sixteen.
    std::memcpy(segment.source.address, ip.at + 12, 4);
    std::memcpy(segment.destination.address, ip.at + 16, 4);
    // The frame's own length bounds the header's claim, and the check after it keeps onWire -
    // headerLength from wrapping.
    const size_t onWire = std::min(totalLength, ip.original);
    if (onWire < headerLength)
        return false;
    return ParseTcp({ip.at + headerLength, ip.captured - headerLength, onWire - headerLength}, onWire - headerLength,
                    segment);
}

// TCP must follow the fixed 40-byte header directly; a packet whose next header is an extension
// header is not taken as a segment.
bool ParseIPv6(Bounds ip, TcpSegment &segment)
{
    if (ip.captured < 40 || ip.at[0] >> 4 != 6 || ip.at[6] != kProtocolTcp)
        return false;
    const size_t payloadLength = Read16(ip.at + 4);
    segment.source.ipv6 = segment.destination.ipv6 = true;
    std::memcpy(segment.source.address, ip.at + 8, 16);
    std::memcpy(segment.destination.address, ip.at + 24, 16);
    // Unlike IPv4's total length, this field does not count the IP header, so 40 is taken off the
    // frame's length alone, and only when there are that many.
    const size_t onWire = std::min(payloadLength, ip.original >= 40 ? ip.original - 40 : 0);
    return ParseTcp({ip.at + 40, ip.captured - 40, onWire}, onWire, segment);
}

bool ParseByEtherType(uint16_t type, Bounds ip, TcpSegment &segment)
{
    if (type == kEtherTypeIPv4)
        return ParseIPv4(ip, segment);
    if (type == kEtherTypeIPv6)
        return ParseIPv6(ip, segment);
    return false;
}

bool ParseByVersion(Bounds ip, TcpSegment &segment)
{
    if (ip.captured < 1)
        return false;
    return ip.at[0] >> 4 == 4 ? ParseIPv4(ip, segment) : ParseIPv6(ip, segment);
}

// The loopback's address family: 2 for IPv4, and IPv6's several numbers of
// the systems that write it.
bool ParseByFamily(uint32_t family, Bounds ip, TcpSegment &segment)
{
    if (family == 2)
        return ParseIPv4(ip, segment);
    // Linux has 10, NetBSD and OpenBSD 24, FreeBSD 28 and macOS 30, so a capture can be read on
    // another system than the one that wrote it.
    if (family == 10 || family == 24 || family == 28 || family == 30)
        return ParseIPv6(ip, segment);
    return false;
}

// The caller must have checked that header bytes were captured, as that subtraction is unguarded;
// the length on the wire stops at zero instead.
Bounds After(Bounds frame, size_t header)
{
    return {frame.at + header, frame.captured - header, frame.original > header ? frame.original - header : 0};
}

} // namespace

// Orders by family, then port, then address, so IPv4 endpoints come before IPv6 ones. It agrees
// with operator==: neither of two endpoints is less exactly when they are equal.
bool Endpoint::operator<(const Endpoint &other) const
{
    return std::tie(ipv6, port) < std::tie(other.ipv6, other.port) ||
           (std::tie(ipv6, port) == std::tie(other.ipv6, other.port) &&
            std::memcmp(address, other.address, sizeof address) < 0);
}

bool Endpoint::operator==(const Endpoint &other) const
{
    return ipv6 == other.ipv6 && port == other.port && std::memcmp(address, other.address, sizeof address) == 0;
}

std::string Endpoint::Text() const
{
    char text[INET6_ADDRSTRLEN + 1] = "";
    inet_ntop(ipv6 ? AF_INET6 : AF_INET, address, text, sizeof text);
    return (ipv6 ? "[" + std::string(text) + "]" : std::string(text)) + ":" + std::to_string(port);
}

bool ParseFrame(int linkType, const uint8_t *frame, size_t captured, size_t original, TcpSegment &segment)
{
    const Bounds whole{frame, captured, original};
    switch (linkType) {
    case DLT_EN10MB: {
        if (captured < 14)
            return false;
        uint16_t type = Read16(frame + 12);
        size_t header = 14;
        // One VLAN tag is stepped over: its four bytes move the real type from offset 12 to 16. If
        // the tag was cut off, or a second one follows, the type stays 0x8100 and the frame is
        // passed over.
        if (type == kEtherTypeVlan && captured >= 18) {
            type = Read16(frame + 16);
            header = 18;
        }
        return ParseByEtherType(type, After(whole, header), segment);
    }
    case DLT_NULL: {
        if (captured < 4)
            return false;
        uint32_t family;
        // Copied because the frame may not be aligned for a 32-bit read. A family of 2 from a
        // machine of the other byte order reads as 0x02000000; its low half is zero, which is the
        // sign to swap it back to 2.
        std::memcpy(&family, frame, 4);
        // Written in the byte order of the machine that captured it.
        if ((family & 0xFFFF) == 0)
            family = __builtin_bswap32(family);
        return ParseByFamily(family, After(whole, 4), segment);
    }
    case DLT_LOOP:
        return captured >= 4 && ParseByFamily(wire::ReadBigEndian32(frame), After(whole, 4), segment);
    case DLT_LINUX_SLL:
        return captured >= 16 && ParseByEtherType(Read16(frame + 14), After(whole, 16), segment);
    case DLT_LINUX_SLL2:
        return captured >= 20 && ParseByEtherType(Read16(frame), After(whole, 20), segment);
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
        // All three go by the version in the first four bits of the packet, not by the link type.
        return ParseByVersion(whole, segment);
    default:
        return false;
    }
}

namespace {

// Declared ahead because ReadCaptureFile, outside the unnamed namespace, calls it before its
// definition.
bool ReadOpenCapture(pcap_t *capture, const std::string &path,
                     const std::function<void(const TcpSegment &)> &segments,
                     const std::function<void(const std::string &)> &problems, CaptureCounts &counts);

} // namespace

constexpr size_t readBufferBytes = 1 << 20;

bool ReadCapture(const std::string &path, const std::function<void(const TcpSegment &)> &segments,
                 const std::function<void(const std::string &)> &problems, CaptureCounts &counts,
                 std::string &openProblem)
{
    // Read in large pieces: a capture of a busy gateway is gigabytes.
    std::FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        openProblem = path + ": " + std::strerror(errno);
        return false;
    }
    // The buffer size must be set before the first read of the stream, so it is done before
    // libpcap gets the file.
    std::setvbuf(file, nullptr, _IOFBF, readBufferBytes);
    return ReadCaptureFile(file, path, segments, problems, counts, openProblem);
}

bool ReadCaptureFile(std::FILE *file, const std::string &name, const std::function<void(const TcpSegment &)> &segments,
                     const std::function<void(const std::string &)> &problems, CaptureCounts &counts,
                     std::string &openProblem)
{
    char error[PCAP_ERRBUF_SIZE] = "";
    pcap_t *capture = pcap_fopen_offline(file, error);
    if (capture == nullptr) {
        // libpcap leaves the file open when it fails, so it is closed here; on success the handle
        // owns it and pcap_close closes it.
        std::fclose(file);
        openProblem = name + ": " + error;
        return false;
    }
    return ReadOpenCapture(capture, name, segments, problems, counts);
}

namespace {

bool ReadOpenCapture(pcap_t *capture, const std::string &path,
                     const std::function<void(const TcpSegment &)> &segments,
                     const std::function<void(const std::string &)> &problems, CaptureCounts &counts)
{
    const int linkType = pcap_datalink(capture);
    // These link types must match the cases of ParseFrame: one missing here is refused whole, one
    // missing there has its frames all counted as other.
    switch (linkType) {
    case DLT_EN10MB:
    case DLT_NULL:
    case DLT_LOOP:
    case DLT_LINUX_SLL:
    case DLT_LINUX_SLL2:
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
        break;
    default: {
        const char *name = pcap_datalink_val_to_name(linkType);
        problems(path + ": link type " + (name != nullptr ? name : std::to_string(linkType)) +
                 " is not one isc-trace reads (Ethernet, loopback, Linux cooked, raw IP)");
        pcap_close(capture);
        // Still true, because the capture did open; the caller learns of the link type through
        // problems.
        return true;
    }
    }
    pcap_pkthdr *header = nullptr;
    const u_char *frame = nullptr;
    int status;
    while ((status = pcap_next_ex(capture, &header, &frame)) == 1) {
        ++counts.frames;
        // Made anew for each frame, so nothing of an earlier one, such as the tail of an IPv6
        // address, stays behind.
        TcpSegment segment;
        if (!ParseFrame(linkType, frame, header->caplen, header->len, segment)) {
            ++counts.otherFrames;
            continue;
        }
        ++counts.tcpSegments;
        segment.seconds = header->ts.tv_sec;
        segment.microseconds = static_cast<int32_t>(header->ts.tv_usec);
        // The payload points into libpcap's buffer, which holds only until the next pcap_next_ex;
        // a callback that needs the bytes later must copy them.
        segments(segment);
    }
    // The end of the file also ends the loop, with another status, and is no problem. The frame
    // number told is that of the last frame read whole.
    if (status == PCAP_ERROR)
        problems(path + ": after frame " + std::to_string(counts.frames) + ": " + pcap_geterr(capture));
    pcap_close(capture);
    return true;
}

} // namespace

} // namespace isctrace
