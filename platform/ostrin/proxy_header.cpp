// Parsing a PROXY protocol header from the bytes held.
//
// Version 1: "PROXY TCP4|TCP6 SOURCE DESTINATION SPORT DPORT\r\n", fields
// split by single spaces, or "PROXY UNKNOWN" and anything up to the CRLF.
// Version 2: the 12-byte signature, version and command, family and
// transport, the big-endian length of what follows; for TCP over IPv4 the
// two addresses (4 bytes each) and ports (2 each), over IPv6 16-byte
// addresses. Whatever the length announces past the addresses is skipped.
#include "platform/ostrin/proxy_header.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "host/host_services.h"

namespace ostrin {

namespace {

// The trailing space is part of the signature, so skipping its size in ParseV1 lands on the
// protocol word. The two signatures already differ in their first byte, so a held prefix can match
// only one of them.
constexpr std::string_view v1Signature = "PROXY ";
constexpr uint8_t v2Signature[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

// Version 2's commands, families and transports (the high and low halves of
// bytes 12 and 13).
constexpr uint8_t commandLocal = 0x0;
constexpr uint8_t commandProxy = 0x1;
constexpr uint8_t familyUnspecified = 0x0;
constexpr uint8_t familyInet = 0x1;
constexpr uint8_t familyInet6 = 0x2;
constexpr uint8_t familyUnix = 0x3;
constexpr uint8_t transportStream = 0x1;
// Also the upper bound ParseV2 tests transports against, as familyUnix is for families: a higher
// value added here has to move the bound too.
constexpr uint8_t transportDatagram = 0x2;

// The address block of TCP over IPv4 and over IPv6.
constexpr size_t inetBlock = 12;
// 2 x 16 address bytes and 2 x 2 port bytes; the IPv4 block is 2 x 4 + 2 x 2 = 12.
constexpr size_t inet6Block = 36;

ProxyParseResult Verdict(ProxyParse verdict, const char *format, ...) QX_PRINTF_FORMAT(2, 3);

// Length and header keep their defaults, so a refusal carries nothing but its reason. vsnprintf
// cuts a reason that is too long for the array and still ends it with a NUL.
ProxyParseResult Verdict(ProxyParse verdict, const char *format, ...)
{
    ProxyParseResult result;
    result.verdict = verdict;
    va_list args;
    va_start(args, format);
    std::vsnprintf(result.reason, sizeof result.reason, format, args);
    va_end(args);
    return result;
}

ProxyParseResult NeedMore()
{
    // The default result is the NeedMore verdict, with length 0.
    return {};
}

// Whether the held bytes begin as the signature does, as far as they go.
bool BeginsAs(const uint8_t *bytes, size_t held, const uint8_t *signature, size_t length)
{
    // A short prefix matches too ("PRO" against "PROXY "), so a caller must still compare held
    // with the signature's length before it parses on.
    return std::memcmp(bytes, signature, std::min(held, length)) == 0;
}

// Sets the family that TextPort later reads back through ss_family. The fields are copied with
// memcpy because the source bytes may lie at any alignment.
void FillInet(sockaddr_storage &into, const uint8_t *address, const uint8_t *port)
{
    auto &v4 = reinterpret_cast<sockaddr_in &>(into);
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, address, 4);
    std::memcpy(&v4.sin_port, port, 2); // both in network order
}

void FillInet6(sockaddr_storage &into, const uint8_t *address, const uint8_t *port)
{
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(into);
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, address, 16);
    std::memcpy(&v6.sin6_port, port, 2);
}

// A version 1 address of its family, as inet_pton reads it.
bool TextAddress(std::string_view text, int family, sockaddr_storage &into)
{
    char copy[INET6_ADDRSTRLEN];
    // inet_pton needs a terminated string and the view points into the middle of the line, hence
    // the copy; one byte of it is kept for the NUL.
    if (text.empty() || text.size() >= sizeof copy)
        return false;
    text.copy(copy, text.size());
    copy[text.size()] = '\0';
    uint8_t address[16];
    if (inet_pton(family, copy, address) != 1)
        return false;
    // The text form has its port in a later field, so the address goes in with port 0 and TextPort
    // overwrites it.
    const uint8_t zeroPort[2] = {};
    (family == AF_INET ? FillInet : FillInet6)(into, address, zeroPort);
    return true;
}

// A version 1 port: decimal digits, 0 to 65535.
bool TextPort(std::string_view text, sockaddr_storage &into)
{
    uint32_t port = 0;
    // from_chars takes no sign or leading space for an unsigned value, and end must reach the end
    // of the text, so "+80" and "80x" are both refused. The five-character bound lets "00080" pass
    // as 80 but not "000080".
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || text.size() > 5 || error != std::errc() || end != text.data() + text.size() || port > 65535)
        return false;
    const uint16_t network = htons(static_cast<uint16_t>(port));
    // The port sits in the structure of the family already stored, so TextAddress must have filled
    // this address first.
    auto &v4 = reinterpret_cast<sockaddr_in &>(into);
    auto &v6 = reinterpret_cast<sockaddr_in6 &>(into);
    (into.ss_family == AF_INET ? v4.sin_port : v6.sin6_port) = network;
    return true;
}

// The fields of "PROXY TCP4 ..." after the protocol: exactly four, each
// followed by one space but the last.
ProxyParseResult ParseV1Addresses(std::string_view fields, std::string_view protocol, size_t length)
{
    std::string_view parts[4];
    for (size_t index = 0; index < 4; ++index) {
        const size_t space = fields.find(' ');
        parts[index] = fields.substr(0, space);
        fields = space == std::string_view::npos ? std::string_view() : fields.substr(space + 1);
        if (parts[index].empty() || (index < 3 && space == std::string_view::npos))
            return Verdict(ProxyParse::Bad, "version 1 %.*s needs a source, a destination and two ports",
                           static_cast<int>(protocol.size()), protocol.data());
    }
    if (!fields.empty())
        return Verdict(ProxyParse::Bad, "version 1 %.*s has more than two addresses and two ports",
                       static_cast<int>(protocol.size()), protocol.data());
    ProxyParseResult result;
    const int family = protocol == "TCP4" ? AF_INET : AF_INET6;
    ProxyHeader &header = result.header;
    if (!TextAddress(parts[0], family, header.source) || !TextAddress(parts[1], family, header.destination))
        return Verdict(ProxyParse::Bad, "version 1 %.*s addresses that are not %s addresses",
                       static_cast<int>(protocol.size()), protocol.data(), family == AF_INET ? "IPv4" : "IPv6");
    if (!TextPort(parts[2], header.source) || !TextPort(parts[3], header.destination))
        return Verdict(ProxyParse::Bad, "version 1 ports that are not 0 to 65535");
    result.verdict = ProxyParse::Whole;
    result.length = length;
    header.version = 1;
    header.carriesAddress = true;
    return result;
}

ProxyParseResult ParseV1(const uint8_t *bytes, size_t held)
{
    const std::string_view text(reinterpret_cast<const char *>(bytes), std::min(held, proxyV1Most));
    const size_t end = text.find("\r\n");
    // A CR held without its LF yet is no match, so it waits for the next byte. Once 107 bytes are
    // held without a CRLF, more bytes cannot help.
    if (end == std::string_view::npos)
        return held >= proxyV1Most ? Verdict(ProxyParse::Bad, "version 1 has no CRLF within %zu bytes", proxyV1Most)
                                   : NeedMore();
    // The signature holds no CR, so end is at least its size and the subtraction cannot wrap;
    // "PROXY \r\n" gives an empty line, refused below as a protocol.
    const std::string_view line = text.substr(v1Signature.size(), end - v1Signature.size());
    const size_t space = line.find(' ');
    const std::string_view protocol = line.substr(0, space);
    if (protocol == "UNKNOWN") {
        ProxyParseResult result;
        result.verdict = ProxyParse::Whole;
        // The CRLF counts: "PROXY UNKNOWN\r\n" has end 13 and length 15. carriesAddress stays
        // false, so AcceptProxyHeader keeps the connection's own peer.
        result.length = end + 2;
        result.header.version = 1;
        return result;
    }
    // The peer chooses this word, so at most 16 characters of it are quoted, which leaves room in
    // the reason for the words after it.
    if (protocol != "TCP4" && protocol != "TCP6")
        return Verdict(ProxyParse::Bad, "version 1 protocol \"%.*s\" is not TCP4, TCP6 or UNKNOWN",
                       static_cast<int>(std::min<size_t>(protocol.size(), 16)), protocol.data());
    if (space == std::string_view::npos)
        return Verdict(ProxyParse::Bad, "version 1 %.*s needs a source, a destination and two ports",
                       static_cast<int>(protocol.size()), protocol.data());
    return ParseV1Addresses(line.substr(space + 1), protocol, end + 2);
}

ProxyParseResult ParseV2(const uint8_t *bytes, size_t held)
{
    if (held < proxyV2Fixed)
        return NeedMore();
    // Each byte packs two values: 0x21 in byte 12 is version 2 with PROXY, 0x11 in byte 13 is TCP
    // over IPv4.
    const uint8_t version = bytes[12] >> 4;
    const uint8_t command = bytes[12] & 0x0F;
    const uint8_t family = bytes[13] >> 4;
    const uint8_t transport = bytes[13] & 0x0F;
    const size_t length = (static_cast<size_t>(bytes[14]) << 8) | bytes[15];
    if (version != 2)
        return Verdict(ProxyParse::Bad, "version %u after the version 2 signature", version);
    if (command != commandLocal && command != commandProxy)
        return Verdict(ProxyParse::Bad, "version 2 command %u is neither LOCAL nor PROXY", command);
    if (family > familyUnix || transport > transportDatagram)
        return Verdict(ProxyParse::Bad, "version 2 family and transport 0x%02X are not known", bytes[13]);
    ProxyParseResult result;
    result.header.version = 2;
    // May exceed the bytes held, for a LOCAL header as well: ReadHeader takes what is there and
    // SkipRest drops the remainder. A length field of 0x00 0x0C gives 16 + 12 = 28.
    result.length = proxyV2Fixed + length;
    result.verdict = ProxyParse::Whole;
    // LOCAL: the balancer speaks for itself, whatever the block holds.
    if (command == commandLocal || family == familyUnspecified)
        return result;
    if ((family != familyInet && family != familyInet6) || transport != transportStream)
        return Verdict(ProxyParse::Bad, "version 2 carries a %s address: only TCP is served",
                       family == familyUnix ? "UNIX" : transport == transportDatagram ? "UDP" : "transport-less");
    const bool inet = family == familyInet;
    const size_t block = inet ? inetBlock : inet6Block;
    // Must come before the wait below: a header announcing 4 bytes would otherwise wait for 12,
    // and bytes of the first request would be read as addresses.
    if (length < block)
        return Verdict(ProxyParse::Bad, "version 2 length %zu is less than the %zu bytes of its %s addresses", length,
                       block, inet ? "IPv4" : "IPv6");
    // Waits for the address block only, not for the whole announced length. At most 16 + 36 = 52
    // bytes are needed, well within proxyParsedMost, so the cap on held cannot keep this waiting
    // for ever.
    if (held < proxyV2Fixed + block)
        return NeedMore();
    const uint8_t *addresses = bytes + proxyV2Fixed;
    // Both addresses come first, then both ports: source, destination and their ports start at 0,
    // 4, 8 and 10 for IPv4, and at 0, 16, 32 and 34 for IPv6.
    const size_t size = inet ? 4 : 16;
    (inet ? FillInet : FillInet6)(result.header.source, addresses, addresses + 2 * size);
    (inet ? FillInet : FillInet6)(result.header.destination, addresses + size, addresses + 2 * size + 2);
    result.header.carriesAddress = true;
    return result;
}

} // namespace

// Keeps no state between calls: ReadHeader passes all the bytes from the header's start each time
// more arrive, and the parse begins again.
ProxyParseResult ParseProxyHeader(const uint8_t *bytes, size_t held)
{
    // Zero bytes would match any signature, and the Missing reason below reads bytes[0].
    if (held == 0)
        return NeedMore();
    held = std::min(held, proxyParsedMost);
    if (BeginsAs(bytes, held, reinterpret_cast<const uint8_t *>(v1Signature.data()), v1Signature.size()))
        return held < v1Signature.size() ? NeedMore() : ParseV1(bytes, held);
    if (BeginsAs(bytes, held, v2Signature, sizeof v2Signature))
        return held < sizeof v2Signature ? NeedMore() : ParseV2(bytes, held);
    // Reached at the first byte that departs from both signatures. "POST" shares its "P" with
    // version 1 and fails at the second byte, yet the reason shows 0x50.
    return Verdict(ProxyParse::Missing, "the connection does not begin with one (its first byte is 0x%02X)",
                   bytes[0]);
}

} // namespace ostrin
