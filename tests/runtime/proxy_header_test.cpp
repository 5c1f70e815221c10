// The PROXY header's parse on its own: the forms a balancer sends (the
// text line for TCP4, TCP6 and UNKNOWN, the binary PROXY and LOCAL with
// fields behind the addresses), each malformed or lying kind with its
// reason, and every shorter piece of a good header asking for more.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ostrin/host_runtime.h"
#include "platform/ostrin/proxy_header.h"

namespace runtime_test {
namespace {

using ::testing::HasSubstr;
using Bytes = std::vector<uint8_t>;
using ostrin::ProxyParse;

Bytes Of(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

// A binary header: signature, version and command, family and transport,
// the length of the block, the block.
Bytes V2(uint8_t versionCommand, uint8_t familyTransport, const Bytes &block, int length = -1)
{
    Bytes bytes = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, versionCommand,
                   familyTransport};
    const size_t announced = length < 0 ? block.size() : static_cast<size_t>(length);
    bytes.push_back(static_cast<uint8_t>(announced >> 8));
    bytes.push_back(static_cast<uint8_t>(announced));
    bytes.insert(bytes.end(), block.begin(), block.end());
    return bytes;
}

Bytes Join(Bytes one, const Bytes &other)
{
    one.insert(one.end(), other.begin(), other.end());
    return one;
}

// 192.0.2.7:40000 to 198.51.100.1:2006, then a type-length-value field
// (an ALPN of "ctg") and a NOOP of three bytes.
const Bytes inetBlock = {192, 0, 2, 7, 198, 51, 100, 1, 0x9C, 0x40, 0x07, 0xD6};
const Bytes fields = {0x01, 0x00, 0x03, 'c', 't', 'g', 0x04, 0x00, 0x00};

Bytes Inet6Block()
{
    Bytes block(36, 0);
    inet_pton(AF_INET6, "2001:db8::5", block.data());
    inet_pton(AF_INET6, "2001:db8::1", block.data() + 16);
    block[32] = 0x13; // 5000
    block[33] = 0x88;
    block[34] = 0x07; // 2006
    block[35] = 0xD6;
    return block;
}

std::string Shown(const sockaddr_storage &address)
{
    char host[64];
    char port[16];
    ostrin::DescribePeer(address, host, port);
    return std::string(host) + ":" + port;
}

struct Good {
    const char *name;
    Bytes bytes;
    uint8_t version;
    const char *source; // empty: the connection's own address stands
    const char *destination;
    size_t needed = 0; // the bytes the parse needs held; 0: all of them
};

void PrintTo(const Good &good, std::ostream *out)
{
    *out << good.name;
}

class GoodHeader : public ::testing::TestWithParam<Good> {};

// The whole header is found with what it carries; the request behind it is
// not part of it, and every piece shorter than the header asks for more.
TEST_P(GoodHeader, IsFoundWithItsLengthAndAddresses)
{
    const Good &good = GetParam();
    const Bytes held = Join(good.bytes, Of("REQUEST"));
    const ostrin::ProxyParseResult parsed = ostrin::ParseProxyHeader(held.data(), held.size());
    ASSERT_EQ(parsed.verdict, ProxyParse::Whole) << parsed.reason;
    EXPECT_EQ(parsed.length, good.bytes.size());
    EXPECT_EQ(parsed.header.version, good.version);
    EXPECT_EQ(parsed.header.carriesAddress, *good.source != '\0');
    if (parsed.header.carriesAddress) {
        EXPECT_EQ(Shown(parsed.header.source), good.source);
        EXPECT_EQ(Shown(parsed.header.destination), good.destination);
    }
    // A version 2 header's fields past the addresses need not be held.
    const size_t needed = good.needed != 0 ? good.needed : good.bytes.size();
    for (size_t piece = 0; piece < needed; ++piece)
        EXPECT_EQ(ostrin::ParseProxyHeader(held.data(), piece).verdict, ProxyParse::NeedMore) << piece << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Forms, GoodHeader,
    ::testing::Values(
        Good{"v1Tcp4", Of("PROXY TCP4 192.0.2.7 198.51.100.1 40000 2006\r\n"), 1, "192.0.2.7:40000",
             "198.51.100.1:2006"},
        Good{"v1Tcp6", Of("PROXY TCP6 2001:db8::5 2001:db8::1 5000 2006\r\n"), 1, "2001:db8::5:5000",
             "2001:db8::1:2006"},
        Good{"v1Unknown", Of("PROXY UNKNOWN\r\n"), 1, "", ""},
        Good{"v1UnknownWithAddresses", Of("PROXY UNKNOWN ffff:f::1 ffff:f::2 65535 65535\r\n"), 1, "", ""},
        Good{"v1Longest", Of("PROXY TCP6 ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff "
                             "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n"),
             1, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff:65535", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff:65535"},
        Good{"v2ProxyInetWithFields", V2(0x21, 0x11, Join(inetBlock, fields)), 2, "192.0.2.7:40000",
             "198.51.100.1:2006", 28},
        Good{"v2ProxyInet6WithFields", V2(0x21, 0x21, Join(Inet6Block(), fields)), 2, "2001:db8::5:5000",
             "2001:db8::1:2006", 52},
        Good{"v2LocalWithFields", V2(0x20, 0x00, fields), 2, "", "", 16},
        Good{"v2LocalWithAnAddressBlock", V2(0x20, 0x11, Join(inetBlock, fields)), 2, "", "", 16},
        Good{"v2ProxyUnspecified", V2(0x21, 0x00, fields), 2, "", "", 16}),
    [](const auto &info) { return std::string(info.param.name); });

struct Bad {
    const char *name;
    Bytes bytes;
    ProxyParse verdict;
    const char *reason;
};

void PrintTo(const Bad &bad, std::ostream *out)
{
    *out << bad.name;
}

class BadHeader : public ::testing::TestWithParam<Bad> {};

TEST_P(BadHeader, IsRefusedWithWhy)
{
    const Bad &bad = GetParam();
    const ostrin::ProxyParseResult parsed = ostrin::ParseProxyHeader(bad.bytes.data(), bad.bytes.size());
    EXPECT_EQ(parsed.verdict, bad.verdict);
    EXPECT_THAT(parsed.reason, HasSubstr(bad.reason));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, BadHeader,
    ::testing::Values(
        Bad{"aCtgHeader", Bytes{0, 0, 0, 12, 0, 0, 0, 1, 0, 0x0B, 0, 0xA0}, ProxyParse::Missing,
            "does not begin with one (its first byte is 0x00)"},
        Bad{"aMisspeltSignature", Of("PROXZ TCP4 1.2.3.4 5.6.7.8 1 2\r\n"), ProxyParse::Missing, "0x50"},
        Bad{"aV2SignatureWrongInItsLastByte",
            Bytes{0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0B, 0x21, 0x11, 0, 12},
            ProxyParse::Missing, "does not begin with one"},
        Bad{"v1WithoutCrlfIn107Bytes", Of("PROXY TCP4 " + std::string(96, '1')), ProxyParse::Bad,
            "no CRLF within 107 bytes"},
        Bad{"v1LineFeedAlone", Of("PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n" + std::string(80, 'x')), ProxyParse::Bad,
            "no CRLF within 107 bytes"},
        Bad{"v1UnknownProtocol", Of("PROXY UDP4 1.2.3.4 5.6.7.8 1 2\r\n"), ProxyParse::Bad,
            "protocol \"UDP4\" is not TCP4, TCP6 or UNKNOWN"},
        Bad{"v1NoFields", Of("PROXY TCP4\r\n"), ProxyParse::Bad, "needs a source, a destination and two ports"},
        Bad{"v1TooFewFields", Of("PROXY TCP4 1.2.3.4 5.6.7.8 1\r\n"), ProxyParse::Bad,
            "needs a source, a destination and two ports"},
        Bad{"v1TwoSpaces", Of("PROXY TCP4 1.2.3.4  5.6.7.8 1 2\r\n"), ProxyParse::Bad,
            "needs a source, a destination and two ports"},
        Bad{"v1TooManyFields", Of("PROXY TCP4 1.2.3.4 5.6.7.8 1 2 3\r\n"), ProxyParse::Bad,
            "more than two addresses and two ports"},
        Bad{"v1AddressThatDoesNotParse", Of("PROXY TCP4 1.2.3.256 5.6.7.8 1 2\r\n"), ProxyParse::Bad,
            "addresses that are not IPv4 addresses"},
        Bad{"v1Tcp4WithAnIpv6Address", Of("PROXY TCP4 ::1 5.6.7.8 1 2\r\n"), ProxyParse::Bad,
            "addresses that are not IPv4 addresses"},
        Bad{"v1Tcp6WithAnIpv4Address", Of("PROXY TCP6 1.2.3.4 ::1 1 2\r\n"), ProxyParse::Bad,
            "addresses that are not IPv6 addresses"},
        Bad{"v1PortOutOfRange", Of("PROXY TCP4 1.2.3.4 5.6.7.8 65536 2\r\n"), ProxyParse::Bad,
            "ports that are not 0 to 65535"},
        Bad{"v1PortNotANumber", Of("PROXY TCP4 1.2.3.4 5.6.7.8 1 -2\r\n"), ProxyParse::Bad,
            "ports that are not 0 to 65535"},
        Bad{"v2Version1", V2(0x11, 0x11, inetBlock), ProxyParse::Bad, "version 1 after the version 2 signature"},
        Bad{"v2CommandUnknown", V2(0x22, 0x11, inetBlock), ProxyParse::Bad, "command 2 is neither LOCAL nor PROXY"},
        Bad{"v2FamilyUnknown", V2(0x21, 0x41, inetBlock), ProxyParse::Bad, "family and transport 0x41 are not known"},
        Bad{"v2TransportUnknown", V2(0x21, 0x13, inetBlock), ProxyParse::Bad,
            "family and transport 0x13 are not known"},
        Bad{"v2Udp", V2(0x21, 0x12, inetBlock), ProxyParse::Bad, "carries a UDP address: only TCP is served"},
        Bad{"v2Unix", V2(0x21, 0x31, Bytes(216, 0)), ProxyParse::Bad, "carries a UNIX address"},
        Bad{"v2LengthShortOfItsIpv4Addresses", V2(0x21, 0x11, Bytes(4, 1)), ProxyParse::Bad,
            "length 4 is less than the 12 bytes of its IPv4 addresses"},
        Bad{"v2Ipv6FamilyWithAnIpv4Block", V2(0x21, 0x21, inetBlock), ProxyParse::Bad,
            "length 12 is less than the 36 bytes of its IPv6 addresses"}),
    [](const auto &info) { return std::string(info.param.name); });

// The length of a binary header is what it announces, however much of it
// the balancer has sent: the fields past the addresses are the reader's to
// skip, never the parse's to hold.
TEST(ProxyHeader, ABinaryHeaderIsAsLongAsItsLengthSaysWithoutItsFieldsHeld)
{
    const Bytes header = V2(0x21, 0x11, inetBlock, 60000);
    const ostrin::ProxyParseResult parsed = ostrin::ParseProxyHeader(header.data(), header.size());
    ASSERT_EQ(parsed.verdict, ProxyParse::Whole) << parsed.reason;
    EXPECT_EQ(parsed.length, ostrin::proxyV2Fixed + 60000);
    EXPECT_EQ(Shown(parsed.header.source), "192.0.2.7:40000");
}

} // namespace
} // namespace runtime_test
