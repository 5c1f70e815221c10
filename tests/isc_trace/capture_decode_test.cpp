// isc-trace decode on captures the tests write: a CTG conversation in both
// directions over the link types and IP versions an operator's captures
// have, with segments out of order, sent again and overlapping, picked up
// mid-stream; and the bad captures: cut short, of another protocol, random
// bytes, a short snap length, a length field that lies. Raw packet files too.
#include <gmock/gmock.h>
#include <pcap/pcap.h>

#include "tests/isc_trace/trace_scene.h"
#include "tools/isc-trace/capture_decode.h"
#include "tools/isc-trace/raw_decode.h"

namespace isctrace_test {
namespace {

using isctrace::CaptureWriter;
using isctrace::DecodeCapture;
using isctrace::DecodeOptions;
using isctrace::Endpoint;
using isctrace::LoopbackEndpoint;
using isctrace::SegmentFields;
using isctrace::TcpFrame;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A segment of one direction: where its bytes lie in the direction's stream.
struct Piece {
    bool fromClient;
    // Offsets count from the first data byte of the direction, and the end is exclusive: {true, 3,
    // 12} carries the client's bytes 3 to 11, nine in all.
    size_t from;
    size_t to;
};

// How the conversation's bytes are cut into segments and in what order they
// arrive.
enum class Arrival { InOrder, OutOfOrderAndAgain, MidStream, GapNeverFilled };

// One way to write the same conversation. The name becomes the test's suffix, so it must be unique
// and made of letters, digits or underscores; linkType is one of libpcap's DLT_ values.
struct CaptureCase {
    const char *name;
    int linkType;
    bool ipv6;
    Arrival arrival;
};

// The parameter comes through WithParamInterface because TraceScene is already the fixture base.
// The suites that alias this class for TEST_F have no parameter, so they must pass their own scene
// and never call GetParam().
class CaptureTest : public TraceScene, public ::testing::WithParamInterface<CaptureCase> {
protected:
    // Writes the client's and the server's bytes as segments of one TCP
    // connection, client port 40001, server port serverPort.
    void WriteConversation(const std::string &path, const CaptureCase &scene, const Bytes &client,
                           const Bytes &server, uint16_t serverPort = 2006, uint32_t snapLength = 0)
    {
        // A snapLength of 0 leaves the frames whole. The helper returns void because gtest's
        // ASSERT macros can only be used in such functions.
        CaptureWriter writer(path, scene.linkType, snapLength);
        ASSERT_TRUE(writer.Open()) << writer.Problem();
        const Endpoint clientEnd = LoopbackEndpoint(scene.ipv6, 40001);
        const Endpoint serverEnd = LoopbackEndpoint(scene.ipv6, serverPort);
        const uint32_t clientStart = 0xFFFFFF00; // the sequence numbers wrap inside the conversation
        const uint32_t serverStart = 7000;
        int32_t tick = 0;
        // Every frame goes through here. The endpoints swap with the direction, the acknowledgment
        // number stays 0, and each frame is stamped one tick after the one before, all within the
        // second 2025-12-24 16:00:00 UTC.
        auto write = [&](bool fromClient, uint32_t sequence, uint8_t flags, const uint8_t *bytes, size_t length) {
            const SegmentFields fields = fromClient ? SegmentFields{clientEnd, serverEnd, sequence, 0, flags}
                                                    : SegmentFields{serverEnd, clientEnd, sequence, 0, flags};
            writer.Write(TcpFrame(scene.linkType, fields, bytes, length), 1766592000, tick++);
        };
        // Without the two SYN frames nothing in the capture says where either stream begins, which
        // is what makes a conversation mid-stream for the decoder, even in the direction whose
        // bytes are all there.
        if (scene.arrival != Arrival::MidStream) {
            write(true, clientStart, isctrace::TcpSyn, nullptr, 0);
            write(false, serverStart, isctrace::TcpSyn | isctrace::TcpAck, nullptr, 0);
        }
        std::vector<Piece> pieces;
        switch (scene.arrival) {
        case Arrival::InOrder:
            pieces = {{true, 0, client.size()}, {false, 0, server.size()}};
            break;
        // After the first three client segments, bytes 5 to 9 are still missing. The piece from 3
        // to 12 supplies them and overlaps both neighbours, so the decoder must drop what it
        // already has. The server's last piece repeats bytes 15 to 19 in the same way.
        case Arrival::OutOfOrderAndAgain:
            // The client's second part first, its first part twice, an overlap.
            pieces = {{true, 10, client.size()}, {true, 0, 5}, {true, 0, 5}, {true, 3, 12},
                      {false, 0, 20},            {false, 0, 20}, {false, 15, server.size()}};
            break;
        // Client bytes 10 to 19 are never written. What comes before the gap is shorter than the
        // 12-byte CTG header, so not even the header of the client's packet can be decoded.
        case Arrival::GapNeverFilled:
            pieces = {{true, 0, 10}, {true, 20, client.size()}, {false, 0, server.size()}};
            break;
        case Arrival::MidStream:
            // The capture starts inside the client's first packet.
            pieces = {{true, 5, client.size()}, {false, 0, server.size()}};
            break;
        }
        for (const Piece &piece : pieces) {
            const Bytes &bytes = piece.fromClient ? client : server;
            // A SYN takes up one sequence number, so the first data byte is at the start plus 1.
            // The server's piece from byte 15 therefore goes out with 7000 + 1 + 15 = 7016.
            const uint32_t start = (piece.fromClient ? clientStart : serverStart) + 1;
            write(piece.fromClient, start + static_cast<uint32_t>(piece.from), isctrace::TcpAck,
                  bytes.data() + piece.from, piece.to - piece.from);
        }
        // Only the client's direction gets a FIN, placed right behind its last byte. The server's
        // just stops with the file, so an incomplete packet is reported as ending at the
        // connection's end for the client but at the capture's end for the server.
        write(true, clientStart + 1 + static_cast<uint32_t>(client.size()), isctrace::TcpFin | isctrace::TcpAck,
              nullptr, 0);
        // The file has to be complete before a test decodes it or cuts it down.
        ASSERT_TRUE(writer.Close());
    }

    std::vector<std::string> Decode(const std::string &path, const DecodeOptions &options = {})
    {
        // Expects the decoder to succeed, which it also does for a capture that is cut short or
        // holds no conversation, where the problem is told in the lines. A file that must be
        // refused needs a direct call to DecodeCapture.
        return LinesOf([&](std::FILE *out) { EXPECT_TRUE(DecodeCapture(path, options, out)); });
    }
};

// "127.0.0.1:40001" or "[::1]:40001"
std::string Address(bool ipv6, uint16_t port)
{
    return ipv6 ? "[::1]:" + std::to_string(port) : "127.0.0.1:" + std::to_string(port);
}

// The lines take the server's side: what the client sends is "Receive", what the server sends is
// "Send". The length of 29 is the whole packet, 12 bytes of header and 17 of data.
const char *const clientHeader =
    "Receive CTG Header  Length:         29  Session:          7  Role:   client  Type: attach";
const char *const serverHeader =
    "Send CTG Header  Length:         29  Session:          7  Role:   server  Type: response";

TEST_P(CaptureTest, PrintsEachPacketOfBothDirectionsBehindItsConnection)
{
    const CaptureCase &scene = GetParam();
    const std::string path = File("conversation.pcap");
    // Two packets from the client, so that a mid-stream start finds the second.
    WriteConversation(path, scene, ClientAttach() + ClientAttach(), ServerReply());
    const std::string to = Address(scene.ipv6, 40001) + " -> " + Address(scene.ipv6, 2006) + "  ";
    const std::string from = Address(scene.ipv6, 40001) + " <- " + Address(scene.ipv6, 2006) + "  ";
    const std::vector<std::string> lines = Decode(path);
    std::vector<std::string> texts;
    for (const std::string &line : lines) {
        // The last two digits of the fraction are left open because they differ from frame to
        // frame. The whole stamp is then cut off by its fixed width, so that the texts compare
        // equal whatever frame they came from.
        ASSERT_THAT(line, ::testing::StartsWith("2025-12-24 16:00:00.0000")) << line;
        texts.push_back(line.substr(std::string("2025-12-24 16:00:00.000000 ").size()));
    }
    // The two attaches make 58 bytes and the capture starts at byte 5, so the second attach, at
    // byte 29 of the stream, is at byte 29 - 5 = 24 of what was captured. The server's bytes are
    // complete, but without its SYN that direction is searched for a start too and finds it at
    // byte 0.
    if (scene.arrival == Arrival::MidStream)
        EXPECT_THAT(texts, ElementsAre(to + "picked up mid-stream: the first plausible packet starts at byte 24 of "
                                            "what the capture holds",
                                       to + clientHeader,
                                       from + "picked up mid-stream: the first plausible packet starts at byte 0 "
                                              "of what the capture holds",
                                       from + serverHeader));
    else
        EXPECT_THAT(texts, ElementsAre(to + clientHeader, to + clientHeader, from + serverHeader));
}

// Each link type puts a different header before the IP packet; DLT_NULL and DLT_LOOP differ in the
// byte order of the address family. GapNeverFilled is left out because it cannot give the lines
// this test expects.
INSTANTIATE_TEST_SUITE_P(
    Captures, CaptureTest,
    ::testing::Values(CaptureCase{"Ipv4Ethernet", DLT_EN10MB, false, Arrival::InOrder},
                      CaptureCase{"Ipv6Loopback", DLT_NULL, true, Arrival::InOrder},
                      CaptureCase{"Ipv4RawIp", DLT_RAW, false, Arrival::InOrder},
                      CaptureCase{"Ipv6OpenBsdLoopback", DLT_LOOP, true, Arrival::InOrder},
                      CaptureCase{"Ipv4LinuxCooked", DLT_LINUX_SLL, false, Arrival::InOrder},
                      CaptureCase{"Ipv6LinuxCookedV2", DLT_LINUX_SLL2, true, Arrival::InOrder},
                      CaptureCase{"OutOfOrderAndRetransmitted", DLT_EN10MB, false, Arrival::OutOfOrderAndAgain},
                      CaptureCase{"Ipv6OutOfOrder", DLT_NULL, true, Arrival::OutOfOrderAndAgain},
                      CaptureCase{"MidStream", DLT_EN10MB, false, Arrival::MidStream}),
    [](const ::testing::TestParamInfo<CaptureCase> &info) { return std::string(info.param.name); });

using BadCaptureTest = CaptureTest;

// The plainest scene, for tests that vary something other than the link type or the order of
// arrival. It gives five frames: two SYNs, one data segment each way and the client's FIN.
const CaptureCase ethernet{"Ethernet", DLT_EN10MB, false, Arrival::InOrder};

using LevelTest = CaptureTest;

TEST_F(LevelTest, DecodesAtEveryLevelAsTheDataTraceWrites)
{
    const CaptureCase &scene = ethernet;
    const std::string path = File("levels.pcap");
    WriteConversation(path, scene, ClientAttach(), ServerReply());
    DecodeOptions options;
    options.level = isctrace::Level::All;
    const std::vector<std::string> all = Decode(path, options);
    // The attach's structures as the connector's decoder reads them.
    std::vector<std::string> texts;
    // The server's address stands last before the text in both directions, so cutting behind its
    // port and the two spaces removes the stamp and both addresses.
    for (const std::string &line : all)
        texts.push_back(line.substr(line.find("2006  ") + 6));
    // Each structure inside a packet gets its own line, in the order of the bytes. The attach has
    // an FMH-11 before its data and the response has none, hence four lines against three.
    EXPECT_THAT(texts, ElementsAre(clientHeader, "Receive FMH-11  Length: 0",
                                   "Receive GDS 12ff (Application Data)  Length: 17",
                                   "[Receive User Data Trace placeholder]", serverHeader,
                                   "Send GDS 12ff (Application Data)  Length: 17  ",
                                   "[Send User Data Trace placeholder]"));
    options.level = isctrace::Level::Dump;
    const std::vector<std::string> dump = Decode(path, options);
    // A dump row holds 16 bytes, so each 29-byte packet takes two rows, at offsets 0000 and 0010.
    ASSERT_EQ(dump.size(), 4u);
    // The row shows the header's length 0x1d, which is 29, and session 7; the 17-byte data
    // structure begins after 12 bytes with 0011 12ff. The sign before the offset gives the
    // direction, > from the client and < from the server.
    EXPECT_THAT(dump[0], HasSubstr("  0001>0000: 0000 001d 0000 0007 000b 00a0 0011 12ff  ................"));
    // The second row of the reply holds the remaining 13 bytes, the text "hello, region" in ASCII.
    EXPECT_THAT(dump[3], HasSubstr("  0001<0010: 6865 6c6c 6f2c 2072 6567 696f 6e         hello, region"));
}

TEST_F(LevelTest, AnIscPortFramesP2PMessagesAndEachPortIsItsOwnKind)
{
    const CaptureCase scene{"Ipv6Loopback", DLT_NULL, true, Arrival::OutOfOrderAndAgain};
    const std::string path = File("isc.pcap");
    // A P2P message is a 4-byte count and its data, and the count leaves itself out: 4 + 13 + 4 +
    // 9 = 30 bytes from the client, and 34 from the server.
    const Bytes request = packets::P2PMessage(Bytes(13, 0x40)) + packets::P2PMessage(Bytes(9, 0xC1));
    WriteConversation(path, scene, request, packets::P2PMessage(Bytes(30, 0x40)), 3007);
    DecodeOptions options;
    // The port alone decides how the bytes are framed, and 3007 has to be named here to be taken
    // for an ISC port.
    options.iscPorts = {3007};
    EXPECT_THAT(Decode(path, options),
                ElementsAre(HasSubstr("[::1]:40001 -> [::1]:3007   P2P Packet  Length:         13"),
                            HasSubstr("[::1]:40001 -> [::1]:3007   P2P Packet  Length:          9"),
                            HasSubstr("[::1]:40001 <- [::1]:3007   P2P Packet  Length:         30")));
    // Read as a CTG port's, the counts are taken for headers' lengths, as
    // the connector would take them.
    options.iscPorts = {};
    // The count 13 now passes for a total length, so the first packet ends four bytes before its
    // data does. Its session is four bytes of 0x40, which is 1077952576, and the next "length" at
    // byte 13 is the same four bytes, with 30 - 13 = 17 bytes left. The server's count of 30
    // likewise leaves 4 of its 34 bytes over.
    options.ctgPorts = {3007};
    EXPECT_THAT(Decode(path, options),
                ElementsAre(HasSubstr("-> [::1]:3007  Receive CTG Header  Length:         13  Session: 1077952576  "
                                      "Role: unknown (0x40)  Type: unknown (0x40)"),
                            HasSubstr("<- [::1]:3007  Send CTG Header  Length:         30"),
                            HasSubstr("-> [::1]:3007  the packet at byte 13 is cut short: its length says 1077952576 "
                                      "bytes, only 17 are there before the connection's end (FIN)"),
                            HasSubstr("<- [::1]:3007  the packet at byte 30 is cut short: its length field is cut, "
                                      "only 4 are there before the capture's end")));
}

TEST_F(BadCaptureTest, BytesAfterAGapNeverFilledAreTold)
{
    const std::string path = File("gap.pcap");
    WriteConversation(path, {"Gap", DLT_EN10MB, false, Arrival::GapNeverFilled}, ClientAttach(), ServerReply());
    // The 9 bytes are the client's 20 to 28. They are reported after the server's packet, since
    // the gap could still be filled until the direction ends.
    EXPECT_THAT(Decode(path), ElementsAre(HasSubstr(serverHeader),
                                          HasSubstr("-> 127.0.0.1:2006  9 bytes came after a gap that the capture "
                                                    "never filled; they are not decoded")));
}


TEST_F(BadCaptureTest, ACaptureCutShortIsToldAndWhatCameBeforeIsDecoded)
{
    const std::string path = File("cut.pcap");
    WriteConversation(path, ethernet, ClientAttach(), ServerReply());
    // The last frame is the client's FIN, 54 bytes of Ethernet, IPv4 and TCP headers with no data.
    // Taking 30 bytes off breaks only that frame, so four frames stay readable, both packets among
    // them.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 30);
    const std::vector<std::string> lines = Decode(path);
    EXPECT_THAT(lines, Contains(HasSubstr(clientHeader)));
    EXPECT_THAT(lines, Contains(HasSubstr("cut.pcap: after frame 4: truncated dump file")));
}

TEST_F(BadCaptureTest, AnotherProtocolIsNoConversation)
{
    const std::string path = File("other.pcap");
    WriteConversation(path, ethernet, ClientAttach(), ServerReply(), 80);
    {
        // One UDP datagram too, appended as a capture of its own would not be.
        CaptureWriter writer(File("udp.pcap"), DLT_EN10MB);
        std::vector<uint8_t> frame = TcpFrame(DLT_EN10MB, {}, nullptr, 0);
        // Byte 9 of the IPv4 header, behind 14 bytes of Ethernet header, is the protocol number,
        // and 17 is UDP. The frame must then count as a frame but not as a TCP segment.
        frame[14 + 9] = 17;
        writer.Write(frame, 0, 0);
    }
    EXPECT_THAT(Decode(path), ElementsAre(path + ": no CTG or ISC connection: 5 frames, 5 TCP segments of them, 5 "
                                                 "on other ports"));
    EXPECT_THAT(Decode(File("udp.pcap")),
                ElementsAre(File("udp.pcap") + ": no CTG or ISC connection: 1 frames, 0 TCP segments of them, 0 "
                                               "on other ports"));
    // The same capture read with port 80 as a CTG server's.
    DecodeOptions options;
    options.ctgPorts = {80};
    EXPECT_THAT(Decode(path, options), Contains(HasSubstr(clientHeader)));
}

TEST_F(BadCaptureTest, RandomBytesAreNoCapture)
{
    const std::string path = File("random.pcap");
    Bytes bytes(4096);
    // A fixed seed gives the same bytes in every run. The top byte of each state is used because
    // the low bits of such a generator repeat after short cycles.
    uint32_t state = 12345;
    for (uint8_t &byte : bytes)
        byte = static_cast<uint8_t>((state = state * 1103515245 + 12345) >> 24);
    WriteFile(path, bytes);
    // Called directly because Decode would expect success.
    EXPECT_FALSE(DecodeCapture(path, {}, stdout));
}

TEST_F(BadCaptureTest, ASnapLengthShorterThanThePacketsIsToldForThatDirection)
{
    const std::string path = File("snap.pcap");
    // Room for the Ethernet, IPv4 and TCP headers and 16 bytes of data. The SYN and FIN frames fit
    // whole, while each 29-byte segment loses 13. The 16 bytes left would hold a CTG header, yet
    // nothing of a cut direction is printed but the report.
    WriteConversation(path, ethernet, ClientAttach(), ServerReply(), 2006, 14 + 20 + 20 + 16);
    const std::vector<std::string> lines = Decode(path);
    EXPECT_THAT(lines, ElementsAre(HasSubstr("-> 127.0.0.1:2006  a segment of 29 bytes was cut to 16 by the capture's "
                                             "snap length: the rest of this direction is not decoded"),
                                   HasSubstr("<- 127.0.0.1:2006  a segment of 29 bytes was cut to 16 by the capture's "
                                             "snap length: the rest of this direction is not decoded")));
}

TEST_F(BadCaptureTest, ALengthThatLiesIsToldAndTheNextConnectionDecoded)
{
    Bytes lying = ClientAttach();
    // The length is big-endian in the first four bytes, so changing the last of them turns 0x1d
    // into 0xF0.
    lying[3] = 0xF0; // 240 bytes, of 29
    const std::string path = File("lying.pcap");
    WriteConversation(path, ethernet, lying, ServerReply());
    const std::vector<std::string> lines = Decode(path);
    // Each direction is framed on its own, so the client's wrong length does not stop the server's
    // reply from being decoded. The client's packet waits for its missing bytes until the FIN,
    // which is why its report comes second.
    EXPECT_THAT(lines, ElementsAre(HasSubstr(serverHeader),
                                   HasSubstr("-> 127.0.0.1:2006  the packet at byte 0 is cut short: its length says "
                                             "240 bytes, only 29 are there before the connection's end (FIN)")));
}

// Raw packet files: one direction of a conversation, CTG or P2P.
struct RawCase {
    const char *name;
    isctrace::Kind kind;
    // Selects "Receive" or "Send" in the CTG lines, as a raw file has no addresses to tell the
    // direction from.
    bool received;
    Bytes bytes;
    std::vector<std::string> lines;
};

class RawDecodeTest : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawDecodeTest, PrintsTheDataTraceLinesOfEachPacket)
{
    const RawCase &scene = GetParam();
    // A raw file carries neither times nor connections, so the lines are compared whole, with no
    // stamp or address before them.
    EXPECT_EQ(LinesOf([&](std::FILE *out) {
                  isctrace::DecodeRawBytes(scene.bytes.data(), scene.bytes.size(), scene.kind,
                                           isctrace::Level::Header, scene.received, out);
              }),
              scene.lines);
}

// The bad cases cover a packet longer than the file, 20 of 29 bytes at byte 29; a total length of
// 4, less than the header it is part of, so that no next packet can be found; and a file that ends
// after 2 of the 4 bytes of a count. Good packets before the bad one are still printed.
INSTANTIATE_TEST_SUITE_P(
    Files, RawDecodeTest,
    ::testing::Values(
        RawCase{"CtgReceived", isctrace::Kind::Ctg, true, ClientAttach() + ClientAttach(), {clientHeader, clientHeader}},
        RawCase{"CtgSent", isctrace::Kind::Ctg, false, ServerReply(), {serverHeader}},
        RawCase{"P2P",
                isctrace::Kind::Isc,
                true,
                packets::P2PMessage(Bytes(13, 0x40)) + packets::P2PMessage(Bytes(2, 0)),
                {" P2P Packet  Length:         13", " P2P Packet  Length:          2"}},
        RawCase{"CtgLengthBeyondTheFile",
                isctrace::Kind::Ctg,
                true,
                ClientAttach() + Cut(ClientAttach(), 20),
                {clientHeader,
                 "the packet at byte 29 is cut short: its length says 29 bytes, only 20 are there before the file's "
                 "end"}},
        RawCase{"CtgLengthBelowTheHeader",
                isctrace::Kind::Ctg,
                true,
                packets::CtgHeader({.totalLength = 4, .session = 1, .role = wire::kCtgRoleClient, .type = 0xA0}),
                {"the packet at byte 0 cannot be framed: the total length is less than the 12 bytes of the CTG "
                 "header"}},
        RawCase{"P2PCountCut", isctrace::Kind::Isc, true, Bytes{0, 0}, {"the packet at byte 0 is cut short: its length "
                                                                        "field is cut, only 2 are there before the "
                                                                        "file's end"}}),
    [](const ::testing::TestParamInfo<RawCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace isctrace_test
