// Address ranges of an endpoint's "allow" list.
#include "platform/ostrin/address_filter.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace ostrin {

// Turns the text of an address range into bytes and a prefix length, and tests a connection's peer
// against such ranges. The address bytes stay in network order, so a prefix is compared from the
// front: whole bytes first, then the leading bits of one more. An IPv4 address fills the first
// four of the sixteen bytes and leaves the others zero.
std::optional<AddressRange> ParseAddressRange(std::string_view text)
{
    AddressRange range;
    range.text = std::string(text);
    const size_t slash = text.find('/');
    const std::string address(text.substr(0, slash));
    if (inet_pton(AF_INET, address.c_str(), range.bytes.data()) == 1) {
        range.family = AF_INET;
        range.prefixLength = 32;
    } else if (inet_pton(AF_INET6, address.c_str(), range.bytes.data()) == 1) {
        range.family = AF_INET6;
        range.prefixLength = 128;
    } else {
        return std::nullopt;
    }
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        unsigned prefix = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        // The whole rest must be digits: "8x" stops the parse early, and "/33" after an IPv4
        // address is too long. The bound also keeps the later byte indexes inside the address.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
            prefix > range.prefixLength)
            return std::nullopt;
        range.prefixLength = prefix;
    }
    return range;
}

namespace {

// The address bytes with every bit past the prefix cleared.
std::array<uint8_t, 16> NetworkBytes(const AddressRange &range)
{
    std::array<uint8_t, 16> network{};
    const unsigned whole = range.prefixLength / 8;
    std::memcpy(network.data(), range.bytes.data(), whole);
    if (const unsigned rest = range.prefixLength % 8; rest != 0)
        network[whole] = static_cast<uint8_t>(range.bytes[whole] & (0xFF << (8 - rest)));
    return network;
}

} // namespace

std::string NetworkText(const AddressRange &range)
{
    const std::array<uint8_t, 16> network = NetworkBytes(range);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(range.family, network.data(), text, sizeof text);
    return std::string(text) + "/" + std::to_string(range.prefixLength);
}

bool HasHostBits(const AddressRange &range)
{
    return NetworkBytes(range) != range.bytes;
}

std::vector<AddressRange> LoopbackRanges()
{
    return {*ParseAddressRange("127.0.0.0/8"), *ParseAddressRange("::1/128")};
}

namespace {

bool PrefixMatches(const uint8_t *address, const AddressRange &range)
{
    const unsigned whole = range.prefixLength / 8;
    if (std::memcmp(address, range.bytes.data(), whole) != 0)
        return false;
    const unsigned rest = range.prefixLength % 8;
    if (rest == 0)
        return true;
    const uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
    return (address[whole] & mask) == (range.bytes[whole] & mask);
}

} // namespace

bool PeerAllowed(const std::vector<AddressRange> &ranges, const sockaddr_storage &peer)
{
    int family = peer.ss_family;
    const uint8_t *address = nullptr;
    if (family == AF_INET) {
        address = reinterpret_cast<const uint8_t *>(&reinterpret_cast<const sockaddr_in &>(peer).sin_addr);
    } else if (family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(peer).sin6_addr;
        address = v6.s6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) {
            family = AF_INET;
            // The IPv4 address is the last four bytes. With the family changed too, such a peer
            // matches no IPv6 range, not even ::/0.
            address += 12;
        }
    } else {
        return false;
    }
    for (const AddressRange &range : ranges)
        if (range.family == family && PrefixMatches(address, range))
            return true;
    // An empty list admits nobody.
    return false;
}

} // namespace ostrin
