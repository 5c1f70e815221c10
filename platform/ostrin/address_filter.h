// Which peers an endpoint admits: a list of address ranges ("127.0.0.0/8",
// "::1/128", or a single address), matched against the peer of a connection.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrin {

struct AddressRange {
    int family = AF_INET; // AF_INET or AF_INET6
    std::array<uint8_t, 16> bytes{};
    unsigned prefixLength = 32;
    std::string text; // as configured, for messages
};

// Parses "address" or "address/prefix"; nullopt when it is not a range.
std::optional<AddressRange> ParseAddressRange(std::string_view text);

// The range with the bits past its prefix cleared, as text ("127.0.0.1/8"
// gives "127.0.0.0/8"); equal to the range's own text when it has none set.
std::string NetworkText(const AddressRange &range);

// True when the address has bits set past the prefix: the range admits its
// whole network all the same, which is seldom what was meant.
bool HasHostBits(const AddressRange &range);

// The ranges that admit loopback peers only.
std::vector<AddressRange> LoopbackRanges();

// True when the peer lies inside one of the ranges. An IPv4 peer seen
// through an IPv6 socket (::ffff:a.b.c.d) is matched as the IPv4 address.
bool PeerAllowed(const std::vector<AddressRange> &ranges, const sockaddr_storage &peer);

} // namespace ostrin
