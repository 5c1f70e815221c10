// The dissector on captures the test writes itself, so that it is tested
// where no capture can be made: CTG packets (whole, split over two segments,
// two in one segment, a header whose role and type the connector does not
// know), P2P requests and replies, sense data in both, and the ports moved by
// the preferences and by "Decode As".
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/packets.h"
#include "tests/wireshark/capture_tools.h"
#include "wire/ebcdic037.h"

namespace wireshark_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Packet = std::map<std::string, std::string>;

// Both ports serve twice: as the server port of a test's conversations and as the preference Read
// gives tshark. They differ from TsharkQuery's defaults of 2006 and 2007, so a packet is
// recognised here only if the preferences reach the dissector.
constexpr uint16_t ctgPort = 42006;
constexpr uint16_t iscPort = 42007;

// Gives each test its own temporary directory, and Read, which takes conversations through a
// capture file and tshark to a list of frames. GoogleTest builds a new fixture for each test, so
// no capture is shared between tests.
class WrittenCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip here returns before the directory is made. GoogleTest then leaves out the test's
        // body but still calls TearDown.
        if (const std::string missing = TsharkMissing(); !missing.empty())
            GTEST_SKIP() << missing;
        // mkdtemp needs the six X's at the end and overwrites them in place, hence the writable
        // string. directory_ is set only once the directory exists, so after a failure it stays
        // empty.
        std::string pattern = (std::filesystem::temp_directory_path() / "isc-dissector-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
    }

    void TearDown() override
    {
        // An empty directory_ means SetUp skipped or failed and there is nothing to remove.
        // E2E_KEEP counts by being set, whatever its value, and leaves the capture behind for a
        // look at a failed test.
        if (!directory_.empty() && std::getenv("E2E_KEEP") == nullptr)
            std::filesystem::remove_all(directory_);
    }

    // The fields of each frame of a capture holding the conversations.
    TsharkResult Read(const std::vector<TcpConversation> &conversations, const std::vector<std::string> &fields,
                      const std::vector<std::string> &options = {})
    {
        const std::string capture = directory_ + "/written.pcap";
        std::string error;
        // EXPECT and not ASSERT, because the fatal assertions return without a value and cannot be
        // used in a function that returns a result. After a failure the test therefore runs on
        // with whatever result there is, so callers check the number of frames before indexing
        // them.
        EXPECT_TRUE(WriteCapture(capture, conversations, error)) << error;
        // The filter drops the handshake, the close and the bare acknowledgements. It also drops a
        // segment that holds only the start of a packet, so the frames can be fewer than the
        // segments written.
        TsharkResult result = RunTshark({.capture = capture,
                                         .ctgPort = ctgPort,
                                         .iscPort = iscPort,
                                         .filter = "ctg || p2p",
                                         .options = options,
                                         .fields = fields},
                                        directory_);
        EXPECT_TRUE(result.ran) << result.command << "\n" << result.err;
        return result;
    }

    // Empty until SetUp has made the directory; TearDown relies on that.
    std::string directory_;
};

// Each CTG packet has these four, even one whose role and type are unknown. Packets pairs the
// values of a frame by their position, so a field that some packets lack would shift the values of
// the packets after it.
const std::vector<std::string> headerFields = {"ctg.length", "ctg.session", "ctg.role", "ctg.type"};

// The bytes from "from" up to but not including "to", so Cut(b, 0, 5) and Cut(b, 5, b.size())
// share b without overlap. It needs from <= to <= bytes.size(); nothing here checks that.
Bytes Cut(const Bytes &bytes, size_t from, size_t to)
{
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// Puts two packets back to back, to be sent as the payload of one segment.
Bytes Joined(const Bytes &first, const Bytes &second)
{
    Bytes joined = first;
    joined.insert(joined.end(), second.begin(), second.end());
    return joined;
}

// Six segments carry six packets but give five frames: the split packet takes two segments and
// shows in the second, while the last segment holds two packets. The attach is 12 bytes of header,
// 10 of FMH-5, 4 of name, 4 of variable header and 13 of data, 43 in all.
TEST_F(WrittenCapture, CtgHeadersAndStructures)
{
    const Bytes attach = CtgAttach(7, "ECHO", "hello, region");
    const Bytes sense = packets::CtgPacket(wire::kCtgTypeResponse, 7, wire::kCtgRoleServer,
                                           SenseData(0x1008, 0x6021, "program PAYROLL is not known"));
    // Cut after 5 bytes below, inside the 12-byte header, so the dissector has to ask for more
    // bytes before it has even a whole header.
    const Bytes split = CtgResponse(7, "split over two segments");
    const Bytes detach = packets::CtgPacket(wire::kCtgTypeDetach, 7, wire::kCtgRoleClient, {});
    // Role 0x07 and type 0x55 are the unknown ones. Session 9 instead of 7 tells this packet from
    // the detach it shares a segment with.
    const Bytes odd = packets::CtgPacket(0x55, 9, 0x07, {});
    const TcpConversation conversation{40001,
                                       ctgPort,
                                       {{true, attach},
                                        {false, CtgResponse(7, "hello, region")},
                                        {false, sense},
                                        {false, Cut(split, 0, 5)},
                                        {false, Cut(split, 5, split.size())},
                                        {true, Joined(detach, odd)}}};

    std::vector<std::string> fields = headerFields;
    fields.insert(fields.end(), {"ctg.gds.id", "ctg.gds.length", "ctg.fmh5.tp_name", "ctg.fmh7.sense",
                                 "ctg.fmh7.description", "ctg.fmh7.log_message", "_ws.col.Info"});
    const TsharkResult result = Read({conversation}, fields);

    // Packets unfolds the last frame into two entries, so six packets are compared although there
    // are five frames.
    EXPECT_THAT(
        Packets(result.frames, headerFields),
        ElementsAre(Packet{{"ctg.length", std::to_string(attach.size())},
                           {"ctg.session", "7"},
                           {"ctg.role", "0x0b"},
                           {"ctg.type", "0xa0"}},
                    Packet{{"ctg.length", "29"}, {"ctg.session", "7"}, {"ctg.role", "0x03"}, {"ctg.type", "0x01"}},
                    Packet{{"ctg.length", std::to_string(sense.size())},
                           {"ctg.session", "7"},
                           {"ctg.role", "0x03"},
                           {"ctg.type", "0x01"}},
                    Packet{{"ctg.length", std::to_string(split.size())},
                           {"ctg.session", "7"},
                           {"ctg.role", "0x03"},
                           {"ctg.type", "0x01"}},
                    Packet{{"ctg.length", "12"}, {"ctg.session", "7"}, {"ctg.role", "0x0b"}, {"ctg.type", "0x81"}},
                    Packet{{"ctg.length", "12"}, {"ctg.session", "9"}, {"ctg.role", "0x07"}, {"ctg.type", "0x55"}}))
        << result.command;
    ASSERT_EQ(result.frames.size(), 5u)
        << "the split packet is one, in its second segment; two in one segment share it";

    const Frame &attachFrame = result.frames[0];
    EXPECT_THAT(attachFrame.at("ctg.fmh5.tp_name"), ElementsAre("ECHO"));
    EXPECT_THAT(attachFrame.at("ctg.gds.id"), ElementsAre("0x12ff"));
    // The variable's length counts its own 4-byte header: 4 + 13 = 17 for "hello, region".
    EXPECT_THAT(attachFrame.at("ctg.gds.length"), ElementsAre("17"));
    EXPECT_THAT(attachFrame.at("_ws.col.Info"),
                ElementsAre(::testing::HasSubstr("CTG Header  Length:         43  Session:          7  Role:   client  "
                                                 "Type: attach")));

    const Frame &senseFrame = result.frames[2];
    EXPECT_THAT(senseFrame.at("ctg.fmh7.sense"), ElementsAre("1008-6021"));
    EXPECT_THAT(senseFrame.at("ctg.fmh7.description"), ElementsAre("allocation error: TPN not recognized"));
    EXPECT_THAT(senseFrame.at("ctg.fmh7.log_message"), ElementsAre("program PAYROLL is not known"));
    EXPECT_FALSE(senseFrame.contains("ctg.gds.id")) << "an FMH-7 is no GDS variable";

    // The split packet's body is a single variable, so its length is the whole packet less the
    // 12-byte CTG header.
    EXPECT_THAT(result.frames[3].at("ctg.gds.length"), ElementsAre(std::to_string(split.size() - 12)));
    EXPECT_THAT(result.frames[4].at("_ws.col.Info"),
                ElementsAre(::testing::AllOf(::testing::HasSubstr("Role:   client  Type: detach"),
                                             ::testing::HasSubstr("Role: unknown (0x 7)  Type: unknown (0x55)"))));
}

// Each sense code the connector describes, and one it does not, as the
// connector's trace describes them.
TEST_F(WrittenCapture, SenseCodesAreDescribedAsTheConnectorDoes)
{
    struct Case {
        uint16_t sense;
        uint16_t qualifier;
        const char *description;
    };
    // The qualifier refines the sense, and an unlisted one falls back to a wider text: 0864-0002
    // is a timer abend, 0864-1234 just an abend. For 1008 the fallback depends on the qualifier
    // too: 6FFF is still an allocation error, 5000 has no description.
    const Case cases[] = {
        {0x080F, 0x0983, "allocation error: access denied"},
        {0x080F, 0x81FF, "allocation error: security not valid"},
        {0x0824, 0x0003, "backed out: resync in progress"},
        {0x0864, 0x0002, "deallocate: timer abend"},
        {0x0864, 0x1234, "deallocate: abend"},
        {0x1008, 0x600B, "resource failure, no retry"},
        {0x1008, 0x6FFF, "allocation error"},
        {0x1008, 0x5000, ""},
    };
    TcpConversation conversation{40002, ctgPort, {}};
    std::vector<std::string> expected;
    for (const Case &c : cases) {
        // One packet to a segment, so each frame holds one description at most and the results
        // keep the order of the cases.
        conversation.segments.push_back({false, packets::CtgPacket(wire::kCtgTypeLuwActive, 1, wire::kCtgRoleServer,
                                                                   SenseData(c.sense, c.qualifier, "x"))});
        expected.emplace_back(c.description);
    }
    // ctg.length is asked for although it is not checked: the packet without a description would
    // otherwise have none of the fields, and its frame would be missing from the result.
    const TsharkResult result = Read({conversation}, {"ctg.length", "ctg.fmh7.description"});
    std::vector<std::string> descriptions;
    for (const Packet &packet : Packets(result.frames, {"ctg.length", "ctg.fmh7.description"}))
        descriptions.push_back(packet.contains("ctg.fmh7.description") ? packet.at("ctg.fmh7.description") : "");
    EXPECT_THAT(descriptions, ElementsAreArray(expected)) << result.command;
}

// Every EBCDIC code of an error-log message is shown as code page 037 gives
// it in Latin-1, or as '.' where that is not printable, as the trace shows it.
TEST_F(WrittenCapture, TextsAreEbcdic037WithUnprintablesAsDots)
{
    std::string message;
    std::string shown;
    // Going through the table in order puts each character it holds into the message. Printable
    // means 0x20 to 0x7E: 0x41 stays 'A', while 0x7F and 0xE9 are expected as dots.
    for (const uint8_t latin1 : wire::kEbcdic037ToLatin1) {
        message.push_back(static_cast<char>(latin1));
        shown.push_back(latin1 >= 0x20 && latin1 < 0x7F ? static_cast<char>(latin1) : '.');
    }
    const TcpConversation conversation{40006,
                                       ctgPort,
                                       {{false, packets::CtgPacket(wire::kCtgTypeResponse, 1, wire::kCtgRoleServer,
                                                                   SenseData(0x1008, 0x6021, message))}}};
    const TsharkResult result = Read({conversation}, {"ctg.fmh7.log_message"});
    ASSERT_EQ(result.frames.size(), 1u) << result.command;
    const std::vector<std::string> &parts = result.frames[0].at("ctg.fmh7.log_message");
    std::string text; // the message's own '|' split it
    // Puts back one bar between neighbouring parts and none before the first, so two parts give
    // one bar.
    for (size_t i = 0; i < parts.size(); ++i)
        text += (i == 0 ? "" : "|") + parts[i];
    EXPECT_EQ(text, shown);
}

// The count leaves out its own 4 bytes. The request counts 21, the name padded to 8 and 13 of
// data; the sense data counts 43, an FMH-7 of 7, 8 before the message and 28 of message. The
// request is cut after 3 bytes, inside the count itself.
TEST_F(WrittenCapture, P2PRequestsAndReplies)
{
    const Bytes request = packets::P2PMessage(packets::P2PRequest(wire::EncodeEbcdic037("ECHO"), "hello, region"));
    const Bytes sense = packets::P2PMessage(SenseData(0x1008, 0x6021, "program PAYROLL is not known"));
    const Bytes reply = packets::P2PMessage(Bytes{'h', 'i'});
    const TcpConversation conversation{
        40003,
        iscPort,
        {{true, Cut(request, 0, 3)}, {true, Cut(request, 3, request.size())}, {false, Joined(reply, sense)}}};

    const TsharkResult result = Read(
        {conversation}, {"p2p.count", "p2p.program", "ctg.fmh7.sense", "ctg.fmh7.description", "ctg.fmh7.log_message"});
    ASSERT_EQ(result.frames.size(), 2u) << result.command;
    EXPECT_THAT(result.frames[0].at("p2p.count"), ElementsAre("21"));
    EXPECT_THAT(result.frames[0].at("p2p.program"), ElementsAre("ECHO    "));
    // Reply and sense data share a segment, so the frame has two counts, in the order they were
    // joined.
    EXPECT_THAT(result.frames[1].at("p2p.count"), ElementsAre("2", std::to_string(sense.size() - 4)));
    EXPECT_THAT(result.frames[1].at("ctg.fmh7.sense"), ElementsAre("1008-6021"));
    EXPECT_THAT(result.frames[1].at("ctg.fmh7.description"), ElementsAre("allocation error: TPN not recognized"));
    EXPECT_THAT(result.frames[1].at("ctg.fmh7.log_message"), ElementsAre("program PAYROLL is not known"));
    EXPECT_FALSE(result.frames[1].contains("p2p.program")) << "a reply names no program";
}

// A port the preferences do not name is read once "Decode As" names it,
// a P2P request being what is sent to that port; without it, the frames
// are neither.
TEST_F(WrittenCapture, DecodeAsOnAnotherPort)
{
    // Neither this port nor 43211 is in the preferences Read passes, so only the "-d" options can
    // bring in the dissector.
    const TcpConversation conversation{40004, 43210, {{true, CtgAttach(3, "ECHO", "x")}}};
    const TsharkResult plain = Read({conversation}, {"ctg.length"});
    EXPECT_TRUE(plain.frames.empty()) << plain.command;
    const TcpConversation peer{
        40007, 43211, {{true, packets::P2PMessage(packets::P2PRequest(wire::EncodeEbcdic037("ECHO"), "x"))}}};
    // The conversations are written one after the other, so the CTG frame comes first and the P2P
    // frame second.
    const TsharkResult decoded = Read({conversation, peer}, {"ctg.length", "ctg.fmh5.tp_name", "p2p.program"},
                                      {"-d", "tcp.port==43210,ctg", "-d", "tcp.port==43211,p2p"});
    ASSERT_EQ(decoded.frames.size(), 2u) << decoded.command;
    EXPECT_THAT(decoded.frames[0].at("ctg.fmh5.tp_name"), ElementsAre("ECHO"));
    EXPECT_THAT(decoded.frames[1].at("p2p.program"), ElementsAre("ECHO    ")) << "a request to the port decoded";
}

// Packets whose lengths lie, cut short where each structure is read: each
// is shown as far as it goes, with a warning where a length is more than the
// packet holds, and none stops the dissector.
TEST_F(WrittenCapture, LyingLengthsAreShownNotFollowed)
{
    const Bytes attach = CtgAttach(1, "ECHO", "data");
    Bytes longFmh = attach;
    // Offset 12 is the first byte after the CTG header, the FMH-5's length. It now says 240 where
    // the body has 22 bytes: 10 + 4 of FMH-5, then 4 + 4 of variable.
    longFmh[12] = 0xF0; // an FMH-5 longer than the body
    Bytes longName = attach;
    // The last of the FMH-5's 10 fixed bytes is the length of the name: 48 instead of 4.
    longName[12 + 9] = 0x30; // a program name longer than the FMH-5
    Bytes longGds = CtgResponse(1, "data");
    // The low byte of the variable's two-byte length: 112 instead of 8.
    longGds[13] = 0x70; // a GDS variable longer than the body
    // The FMH-7 claims 7 bytes but the body ends after 4, with the sense there and the qualifier
    // missing.
    Bytes shortFmh7 = packets::CtgPacket(wire::kCtgTypeResponse, 1, wire::kCtgRoleServer, {0x07, 0x07, 0x10, 0x08});
    Bytes lyingLog =
        packets::CtgPacket(wire::kCtgTypeResponse, 1, wire::kCtgRoleServer, SenseData(0x1008, 0x6021, "abc"));
    // Past the CTG header and the 7 bytes of FMH-7, this is the low byte of the message's length:
    // 64 instead of 3.
    lyingLog[12 + 7 + 7] = 0x40; // an error-log message longer than its variable
    const Bytes tooShort = packets::CtgPacket({.totalLength = 5, .session = 1, .role = 0x03, .type = 0x01}, {});
    // The first five packets keep a true total length, since only bytes of their bodies are wrong,
    // so the packet after each is still found. The one whose total length is wrong comes last,
    // where no other packet depends on it.
    const TcpConversation conversation{40005,
                                       ctgPort,
                                       {{true, longFmh},
                                        {true, longName},
                                        {false, longGds},
                                        {false, shortFmh7},
                                        {false, lyingLog},
                                        {false, tooShort}}};
    const std::vector<std::string> fields = {"ctg.length",           "ctg.fmh5.tp_name",   "ctg.fmh7.sense",
                                             "ctg.fmh7.log_message", "_ws.expert.message", "_ws.lua.error"};
    const TsharkResult result = Read({conversation}, fields);
    ASSERT_EQ(result.frames.size(), 6u) << result.command;
    // The message after the assertion is evaluated only when it fails, so at() is not called on a
    // frame without the field.
    for (const Frame &frame : result.frames)
        EXPECT_FALSE(frame.contains("_ws.lua.error")) << result.command << ": " << frame.at("_ws.lua.error").at(0);
    EXPECT_THAT(result.frames[0].at("_ws.expert.message"), ElementsAre("FMH-05 length 240 truncated"));
    EXPECT_FALSE(result.frames[1].contains("ctg.fmh5.tp_name")) << "a name longer than its FMH-5 is none";
    EXPECT_THAT(result.frames[2].at("_ws.expert.message"), ElementsAre("GDS 12ff length 112 truncated"));
    EXPECT_FALSE(result.frames[3].contains("ctg.fmh7.sense")) << "an FMH-7 shorter than 7 bytes is not read";
    // The sense stands before the damaged message and must still be read: a wrong length costs
    // only the part it describes.
    EXPECT_THAT(result.frames[4].at("ctg.fmh7.sense"), ElementsAre("1008-6021"));
    EXPECT_FALSE(result.frames[4].contains("ctg.fmh7.log_message")) << "a message longer than its variable is none";
    EXPECT_THAT(result.frames[5].at("_ws.expert.message"),
                ElementsAre("The total length is less than the 12 bytes of the CTG header"));
}

} // namespace
} // namespace wireshark_test
