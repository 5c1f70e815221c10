// The PROXY header's parse on random bytes, at every length the bytes could
// be held at: a whole header is as long as its form says (a version 1 line
// up to its CRLF, a version 2 header its fixed part and announced length),
// never more than 107 bytes in the text form, its addresses TCP over IPv4 or
// IPv6; and once the parse has decided, more bytes held never change its
// mind, so a reader that looks ahead and takes only the header's bytes
// takes the same header however the bytes arrive.
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "fuzz/fuzz_targets.h"
#include "platform/ostrin/proxy_header.h"

namespace fuzzing {

namespace {

// What is wrong with a whole header, or the empty text.
std::string CheckWhole(const uint8_t *data, size_t held, const ostrin::ProxyParseResult &parsed)
{
    const ostrin::ProxyHeader &header = parsed.header;
    if (header.version == 1) {
        if (parsed.length > ostrin::proxyV1Most || parsed.length > held || parsed.length < 8 ||
            std::memcmp(data + parsed.length - 2, "\r\n", 2) != 0)
            return "a version 1 header that does not end at a CRLF within 107 bytes held";
    } else if (header.version == 2) {
        if (held < ostrin::proxyV2Fixed || parsed.length != ostrin::proxyV2Fixed + ((size_t{data[14]} << 8) | data[15]))
            return "a version 2 header whose length is not the one it announces";
    } else {
        return "a whole header of no version";
    }
    for (const sockaddr_storage *address : {&header.source, &header.destination})
        if (header.carriesAddress && address->ss_family != AF_INET && address->ss_family != AF_INET6)
            return "an address that is not IPv4 or IPv6";
    return {};
}

} // namespace

std::string ProxyHeaderParse(const uint8_t *data, size_t size)
{
    size = std::min(size, ostrin::proxyParsedMost + 16);
    bool decided = false;
    ostrin::ProxyParseResult first;
    for (size_t held = 0; held <= size; ++held) {
        const ostrin::ProxyParseResult parsed = ostrin::ParseProxyHeader(data, held);
        if (std::memchr(parsed.reason, '\0', sizeof parsed.reason) == nullptr)
            return "a reason without its end";
        if (parsed.verdict == ostrin::ProxyParse::NeedMore) {
            if (decided)
                return "more bytes held made a decided parse ask for more";
            if (held >= ostrin::proxyParsedMost)
                return "the parse asks for more than it ever reads";
            continue;
        }
        if (parsed.verdict == ostrin::ProxyParse::Whole)
            if (std::string problem = CheckWhole(data, held, parsed); !problem.empty())
                return problem;
        if (!decided) {
            decided = true;
            first = parsed;
        } else if (parsed.verdict != first.verdict || parsed.length != first.length ||
                   std::strcmp(parsed.reason, first.reason) != 0) {
            return "more bytes held changed the parse's verdict";
        }
    }
    return {};
}

} // namespace fuzzing
