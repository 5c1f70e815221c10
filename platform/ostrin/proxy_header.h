// The PROXY protocol header a load balancer puts before a connection's own
// bytes, so that the host learns the address of the client behind it: the
// text form (version 1, one line ending in CRLF, at most 107 bytes) and the
// binary form (version 2, a 16-byte fixed part with the length of what
// follows: the addresses, then type-length-value fields the host skips).
//
// A pure function of the bytes held, as the receive's framing is: it answers
// "need more", "a whole header of n bytes" with what it carries, or "bad"
// with why, bounding every read by the bytes there. It never asks for a byte
// past the header's end, so the reader can leave the first request's bytes
// in the socket.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace ostrin {

// The most bytes of a version 1 header, its CRLF included; the fixed part of
// a version 2 header; the most of a version 2 header that the parse reads
// (the fixed part and the largest address block), the rest skipped unread.
inline constexpr size_t proxyV1Most = 107;
inline constexpr size_t proxyV2Fixed = 16;
inline constexpr size_t proxyParsedMost = proxyV2Fixed + 216;

enum class ProxyParse : uint8_t {
    NeedMore, // every byte held may be the header's: read more
    Whole,    // a whole header: length bytes, what it carries in header
    Missing,  // the connection does not begin with a PROXY header
    Bad,      // a header that is malformed or lies: reason says how
};

struct ProxyHeader {
    uint8_t version = 0; // 1 or 2
    // The balancer speaks for a client over TCP: source is the client's
    // address and port, destination the one it connected to. False for a
    // version 2 LOCAL (the balancer's own health check), a version 1
    // UNKNOWN or an unspecified family: the connection's own address stands.
    bool carriesAddress = false;
    sockaddr_storage source{};
    sockaddr_storage destination{};
};

struct ProxyParseResult {
    ProxyParse verdict = ProxyParse::NeedMore;
    size_t length = 0; // Whole: the header's bytes on the wire, its skipped fields included
    ProxyHeader header;
    char reason[96] = {}; // Missing and Bad: why, for the log line
};

// Parses the header at the start of the held bytes. The bytes beyond
// proxyParsedMost are never read: a version 2 header's fields past its
// address block need not be held.
ProxyParseResult ParseProxyHeader(const uint8_t *bytes, size_t held);

} // namespace ostrin
