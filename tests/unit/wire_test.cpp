// The wire both sides agree on: framing from the bytes held, the CTG
// header's layout, and the code page 037 table.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/packets.h"
#include "wire/ctg_header.h"
#include "wire/ebcdic037.h"
#include "wire/framing.h"

namespace {

using packets::Bytes;
using wire::FrameStatus;
using wire::Framing;

// A heap block of exactly these bytes, so that AddressSanitizer stops a read
// past the bytes held.
std::unique_ptr<uint8_t[]> ExactCopy(const Bytes &bytes)
{
    // With no bytes held this is a block of length zero, so that reading even one byte is caught.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return copy;
}

// The copy is gone once this returns. The tests read only the status, the length and the reason
// from the answer, never the packet's bytes.
wire::Frame Frame(const Bytes &held, Framing framing)
{
    const std::unique_ptr<uint8_t[]> copy = ExactCopy(held);
    return wire::FramePacket(copy.get(), held.size(), framing);
}

// The count must not exceed the size of the bytes, as nothing here checks it.
Bytes Prefix(const Bytes &bytes, size_t count)
{
    return Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

Bytes Join(const Bytes &first, const Bytes &second)
{
    Bytes all = first;
    all.insert(all.end(), second.begin(), second.end());
    return all;
}

// 12 header bytes and 8 of body make a packet of 20 bytes; the message below is a 4-byte count and
// 5 bytes, 9 in all. The expected lengths in the tests rest on these sums.
const Bytes ctgPacket = packets::CtgPacket(wire::kCtgTypeAttach, 7, wire::kCtgRoleClient, Bytes(8, 0x5A));
const Bytes p2pMessage = packets::P2PMessage(Bytes(5, 0xC1));

// The header states whatever length is asked for and no body follows, so the stated length and the
// bytes held can be made to disagree.
Bytes CtgHeaderOfLength(uint32_t totalLength)
{
    return packets::CtgHeader({.totalLength = totalLength, .role = wire::kCtgRoleClient, .type = wire::kCtgTypeAttach});
}

TEST(Framing, NeedsMoreUntilTheLengthAndThePacketAreHeld)
{
    // A CTG packet is judged on its whole header, a P2P message on its count.
    for (size_t held = 0; held < ctgPacket.size(); ++held) {
        SCOPED_TRACE("CTG, " + std::to_string(held) + " bytes held");
        // From 12 bytes on the header is complete and states 20, yet the answer stays NeedMore up
        // to 19 bytes held.
        const wire::Frame frame = Frame(Prefix(ctgPacket, held), Framing::CtgHeaderLength);
        EXPECT_EQ(frame.status, FrameStatus::NeedMore);
        EXPECT_EQ(frame.reason, nullptr);
    }
    // From 4 bytes on the count of 5 can be read, and the message still lacks bytes until all 9
    // are held.
    for (size_t held = 0; held < p2pMessage.size(); ++held) {
        SCOPED_TRACE("P2P, " + std::to_string(held) + " bytes held");
        EXPECT_EQ(Frame(Prefix(p2pMessage, held), Framing::P2PCount).status, FrameStatus::NeedMore);
    }
}

struct FrameCase {
    const char *name;
    Framing framing;
    Bytes held;
    FrameStatus status;
    // Set only for a whole packet; the other two answers carry a length of 0.
    uint64_t length;
};

TEST(Framing, AnswersAWholePacketOrWhyTheBytesAreBad)
{
    // A CTG length includes its 12-byte header, so 12 is the smallest good one and 11 is bad. A
    // P2P count leaves itself out: a count of 0 is a whole message of 4 bytes. Bytes of a
    // following packet must not change the answer, and the largest lengths are merely incomplete,
    // not bad.
    const FrameCase cases[] = {
        {"CtgPacketExactlyHeld", Framing::CtgHeaderLength, ctgPacket, FrameStatus::WholePacket, 20},
        {"CtgPacketWithTheNextOnesBytes", Framing::CtgHeaderLength, Join(ctgPacket, Prefix(ctgPacket, 5)),
         FrameStatus::WholePacket, 20},
        {"CtgPacketOfItsHeaderAlone", Framing::CtgHeaderLength, CtgHeaderOfLength(12), FrameStatus::WholePacket, 12},
        {"CtgLengthBelowTheHeader", Framing::CtgHeaderLength, CtgHeaderOfLength(11), FrameStatus::Bad, 0},
        {"CtgLengthOfZero", Framing::CtgHeaderLength, Join(CtgHeaderOfLength(0), Bytes(20, 0)), FrameStatus::Bad, 0},
        {"CtgLargestLength", Framing::CtgHeaderLength, CtgHeaderOfLength(0xFFFFFFFF), FrameStatus::NeedMore, 0},
        {"P2PMessageExactlyHeld", Framing::P2PCount, p2pMessage, FrameStatus::WholePacket, 9},
        {"P2PMessageWithTheNextOnesCount", Framing::P2PCount, Join(p2pMessage, packets::BigEndianCount(3)),
         FrameStatus::WholePacket, 9},
        {"P2PMessageOfNoBytes", Framing::P2PCount, Join(packets::BigEndianCount(0), p2pMessage),
         FrameStatus::WholePacket, 4},
        {"P2PLargestCount", Framing::P2PCount, Join(packets::BigEndianCount(0xFFFFFFFF), Bytes(64, 0)),
         FrameStatus::NeedMore, 0},
    };
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(c.name);
        const wire::Frame frame = Frame(c.held, c.framing);
        EXPECT_EQ(frame.status, c.status);
        EXPECT_EQ(frame.length, c.length);
        // A reason is given exactly when the bytes are bad, so callers can rely on it there and
        // nowhere else.
        EXPECT_EQ(frame.reason != nullptr, c.status == FrameStatus::Bad);
    }
}

TEST(Framing, LargestLengthsFrameWithoutOverflow)
{
    // One byte short of the stated length, then exactly that length. These calls take the numbers
    // alone, so no packet of 4 GB is needed.
    EXPECT_EQ(wire::FrameCtgTotalLength(0xFFFFFFFF, 0xFFFFFFFE).status, FrameStatus::NeedMore);
    const wire::Frame ctg = wire::FrameCtgTotalLength(0xFFFFFFFF, 0xFFFFFFFF);
    EXPECT_EQ(ctg.status, FrameStatus::WholePacket);
    EXPECT_EQ(ctg.length, 0xFFFFFFFFu);

    // The count does not count itself: the message runs 4 bytes beyond it.
    EXPECT_EQ(wire::FrameP2PCount(0xFFFFFFFF, 0xFFFFFFFF).status, FrameStatus::NeedMore);
    // 0xFFFFFFFF + 4 is 0x100000003, which needs more than 32 bits. A 32-bit sum would wrap to 3
    // and take any three bytes for the whole message.
    const wire::Frame p2p = wire::FrameP2PCount(0xFFFFFFFF, 0x100000003);
    EXPECT_EQ(p2p.status, FrameStatus::WholePacket);
    EXPECT_EQ(p2p.length, 0x100000003u);
}

TEST(Framing, TheReceptionsRuleOnADecodedLength)
{
    // Plenty of bytes are held, so only the length itself can make these bad. The yes-or-no check
    // and the framing must draw the line at the same place, between 11 and 12.
    for (uint32_t totalLength : {0u, 1u, 11u}) {
        EXPECT_FALSE(wire::IsValidCtgTotalLength(totalLength)) << totalLength;
        EXPECT_EQ(wire::FrameCtgTotalLength(totalLength, 4096).status, FrameStatus::Bad) << totalLength;
    }
    EXPECT_TRUE(wire::IsValidCtgTotalLength(12));
    EXPECT_EQ(wire::FrameCtgTotalLength(12, 12).status, FrameStatus::WholePacket);
    EXPECT_EQ(wire::FrameCtgTotalLength(13, 12).status, FrameStatus::NeedMore);
}

TEST(CtgHeader, FieldsStandInTheirPlaces)
{
    // The expected bytes fix the layout: the length at offset 0, the session at 4, spare8 at 8,
    // the role at 9, spare10 at 10 and the type at 11, with numbers high byte first.
    const wire::CtgHeader header{.totalLength = 0x01020304,
                                 .session = 0x05060708,
                                 .spare8 = 0x09,
                                 .role = wire::kCtgRoleServer,
                                 .spare10 = 0x0A,
                                 .type = wire::kCtgTypeResponse};
    const Bytes bytes = packets::CtgHeader(header);
    EXPECT_EQ(bytes, (Bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x03, 0x0A, 0x01}));
    const wire::CtgHeader read = wire::ReadCtgHeader(bytes.data());
    // Writing the header back out compares all fields at once, the spare ones included.
    EXPECT_EQ(packets::CtgHeader(read), bytes);
}

TEST(Ebcdic037, EveryCodeRoundTrips)
{
    // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
    // Going round from both sides proves the mapping one to one: two codes sharing a character
    // would fail for one of them.
    for (int code = 0; code < 256; ++code) {
        const auto ebcdic = static_cast<uint8_t>(code);
        EXPECT_EQ(wire::Ebcdic037Of(wire::Latin1Of(ebcdic)), ebcdic) << code;
        const auto latin1 = static_cast<char>(code);
        EXPECT_EQ(wire::Latin1Of(wire::Ebcdic037Of(latin1)), latin1) << code;
    }
}

TEST(Ebcdic037, TextsTranslateBothWays)
{
    const Bytes ebcdic = {0xC3, 0xE2, 0xD4, 0xC9, 0x40, 0x81, 0xF0, 0x4B, 0xBA, 0xBB, 0x5A};
    EXPECT_EQ(wire::EncodeEbcdic037("CSMI a0.[]!"), ebcdic);
    // Decoding works in place, which is possible because each character is one byte in both code
    // pages; the text keeps its 11 bytes.
    std::string text(ebcdic.begin(), ebcdic.end());
    wire::DecodeEbcdic037(text.data(), text.size());
    EXPECT_EQ(text, "CSMI a0.[]!");
}

} // namespace
