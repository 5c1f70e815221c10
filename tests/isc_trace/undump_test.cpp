// isc-trace undump: a trace file's dumps, written in the host's dump lines
// (the kit's own line composer) beside other trace lines, back to the exact
// bytes of each conversation and direction, whatever the width of the
// conversation's number; a dump the cap cut is told; and a capture made of
// the dumps decodes to the same packets.
#include <gmock/gmock.h>
#include <pcap/pcap.h>

#include <sstream>

#include "platform/kit/hex_dump_line.h"
#include "tests/isc_trace/trace_scene.h"
#include "tools/isc-trace/capture_decode.h"
#include "tools/isc-trace/dump_lines.h"
#include "tools/isc-trace/undump.h"

namespace isctrace_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The dump of a packet as the host writes it for the data trace's prefix.
std::string DumpText(uint64_t conversation, bool received, const Bytes &bytes, size_t shown = SIZE_MAX)
{
    // Widest prefix is 28 bytes with its terminator: 20 digits, the direction and "%04x: ". The
    // doubled percent leaves one "%04x" in the prefix, which AppendDumpLine fills with each line's
    // offset: conversation 7 received gives "0007>%04x: ".
    char prefix[40];
    std::snprintf(prefix, sizeof prefix, "%04llu%c%%04x: ", static_cast<unsigned long long>(conversation),
                  received ? '>' : '<');
    std::string text;
    // At most this many bytes become dump lines. The default of SIZE_MAX cuts nothing, and an
    // empty packet leaves no line at all.
    const size_t upTo = std::min(shown, bytes.size());
    for (size_t offset = 0; offset < upTo; offset += kit::dumpBytesPerLine) {
        kit::AppendDumpLine(text, prefix, static_cast<uint32_t>(offset), bytes.data() + offset,
                            std::min(kit::dumpBytesPerLine, upTo - offset));
        text += '\n';
    }
    // The note stands where the next dump line would, at the offset of the first byte left out.
    // 100 bytes cut at 32 give lines at 0000 and 0010, then "0009>0020: (68 more bytes not dumped:
    // trace_dump_max is 32)" for conversation 9.
    if (upTo < bytes.size()) {
        char note[120];
        std::snprintf(note, sizeof note, "%04llu%c%04zx: (%zu more bytes not dumped: trace_dump_max is %zu)\n",
                      static_cast<unsigned long long>(conversation), received ? '>' : '<', upTo,
                      bytes.size() - upTo, upTo);
        text += note;
    }
    return text;
}

// Bytes that count up by 7, modulo 256. As 7 is odd, no value returns within 256 bytes, so a line
// lost, repeated or moved changes the result.
Bytes Counting(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    return bytes;
}

// A file that cannot be opened reads as no bytes, just like an empty one, so a test for a missing
// file has to ask the file system.
Bytes ReadAll(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Conversation 12345's two packets each way, conversation 7's one, between
// the trace's other lines.
std::string TraceFile()
{
    // The conversations interleave, so a packet's bytes must be collected by its number and
    // direction, not by its neighbours. The line of another kind holds "0001>0000" in its middle,
    // which must not count as a dump. Counting(33) ends in a line of a single byte.
    return "2026-12-24 16:00:00 [12345:127.0.0.1:40001] Receive CTG Header  Length: 29\n" +
           DumpText(12345, true, ClientAttach()) + DumpText(7, true, Counting(100)) +
           DumpText(12345, false, ServerReply()) + "a line of another kind: 0001>0000 is not at its start\n" +
           DumpText(12345, true, Counting(33)) + DumpText(12345, false, Counting(16));
}

using UndumpTest = TraceScene;

TEST_F(UndumpTest, RebuildsEachConversationsBytesByDirection)
{
    std::istringstream trace(TraceFile());
    const isctrace::Dumps dumps = isctrace::ReadDumps(trace);
    EXPECT_TRUE(dumps.notes.empty());
    ASSERT_TRUE(isctrace::WriteConversationFiles(dumps, folder.string(), stderr));
    // Packets of one direction are joined in the trace's order, with nothing between them. The
    // file's name pads the number to four digits, as the dump does, and a direction without
    // packets gets no file.
    EXPECT_EQ(ReadAll(File("12345-received.bin")), ClientAttach() + Counting(33));
    EXPECT_EQ(ReadAll(File("12345-sent.bin")), ServerReply() + Counting(16));
    EXPECT_EQ(ReadAll(File("0007-received.bin")), Counting(100));
    EXPECT_FALSE(std::filesystem::exists(File("0007-sent.bin")));
}

TEST_F(UndumpTest, ACutDumpAndAnOffsetOutOfPlaceAreTold)
{
    std::string dump = DumpText(42, false, Counting(40));
    // Takes out the whole middle line, its newline included. Of 40 bytes at offsets 0000, 0010 and
    // 0020, the first 16 and the last 8 remain.
    dump.erase(dump.find("0042<0010"), dump.find('\n', dump.find("0042<0010")) + 1 - dump.find("0042<0010"));
    std::istringstream trace(DumpText(9, true, Counting(100), 32) + dump);
    const isctrace::Dumps dumps = isctrace::ReadDumps(trace);
    EXPECT_THAT(dumps.notes,
                ElementsAre("line 3: a packet of 0009 received is cut: 68 more bytes not dumped (trace_dump_max is "
                            "32); its first 32 bytes are kept",
                            "line 5: offset 32 of 0042 sent follows no dump line of the bytes before it; skipped"));
    ASSERT_EQ(dumps.packets.size(), 2u);
    EXPECT_EQ(dumps.packets[0].bytes, Cut(Counting(100), 32));
    // The 8 bytes after the gap are dropped rather than joined to the first 16, which would give a
    // packet that never was.
    EXPECT_EQ(dumps.packets[1].bytes, Cut(Counting(40), 16));
}

TEST(DumpLineTest, TellsDumpLinesFromOthers)
{
    struct Case {
        const char *line;
        isctrace::DumpLine::What what;
        uint64_t conversation;
        // How many bytes the line carries; 0 for a note of bytes left out, though its conversation
        // is still read.
        uint32_t count;
    };
    // A dump line has at least four digits of conversation, '>' or '<', at least four of offset,
    // then a colon and a space. Two spaces end the bytes, so "ABCDEF" in the shown text is not
    // taken for more digits. A refused line answers conversation 0 even where its number was
    // readable, as in "0007>000: 0000".
    const Case cases[] = {
        {"0007>0000: 0000 001d  ..", isctrace::DumpLine::What::Bytes, 7, 4},
        {"123456<0010: 41                                       A", isctrace::DumpLine::What::Bytes, 123456, 1},
        {"0007>00000: 4142 4344 4546 4748 494a 4b4c 4d4e 4f50  ABCDEFGHIJKLMNOP", isctrace::DumpLine::What::Bytes,
         7, 16},
        {"0007>0020: (5 more bytes not dumped: trace_dump_max is 32)", isctrace::DumpLine::What::LeftOut, 7, 0},
        {"007>0000: 0000", isctrace::DumpLine::What::None, 0, 0},
        {"0007=0000: 0000", isctrace::DumpLine::What::None, 0, 0},
        {"0007>000: 0000", isctrace::DumpLine::What::None, 0, 0},
        {"0007>0000:0000", isctrace::DumpLine::What::None, 0, 0},
        {"0007>0000: zz", isctrace::DumpLine::What::None, 0, 0},
        {"2026-12-24 16:00:00 [7:127.0.0.1:1] Receive", isctrace::DumpLine::What::None, 0, 0},
        {"", isctrace::DumpLine::What::None, 0, 0},
    };
    for (const Case &scene : cases) {
        const isctrace::DumpLine line = isctrace::ParseDumpLine(scene.line);
        EXPECT_EQ(line.what, scene.what) << scene.line;
        EXPECT_EQ(line.conversation, scene.conversation) << scene.line;
        EXPECT_EQ(line.count, scene.count) << scene.line;
    }
}

TEST_F(UndumpTest, ACaptureOfTheDumpsDecodesToTheSamePackets)
{
    // Conversation 3 carries the same bytes as the first packet of 12345, so the bytes alone
    // cannot tell the two apart.
    std::istringstream trace(DumpText(12345, true, ClientAttach()) + DumpText(12345, false, ServerReply()) +
                             DumpText(3, true, ClientAttach()));
    const isctrace::Dumps dumps = isctrace::ReadDumps(trace);
    // Ethernet puts a link header before each IP packet and DLT_RAW has none. Both rounds write
    // the same path, so the second capture must replace the first.
    for (const int linkType : {DLT_EN10MB, DLT_RAW}) {
        const std::string path = File("dumps.pcap");
        ASSERT_TRUE(isctrace::WriteDumpCapture(dumps, path, linkType, stderr));
        isctrace::DecodeOptions options;
        options.level = isctrace::Level::Dump;
        const std::vector<std::string> lines =
            LinesOf([&](std::FILE *out) { EXPECT_TRUE(isctrace::DecodeCapture(path, options, out)); });
        // The dump of each packet again, behind its made-up connection.
        std::istringstream again([&] {
            std::string text;
            // The first two spaces of a line end the connection's addresses; what follows is a
            // plain dump line, as ReadDumps takes it.
            for (const std::string &line : lines)
                text += line.substr(line.find("  ") + 2) + "\n";
            return text;
        }());
        const isctrace::Dumps back = isctrace::ReadDumps(again);
        ASSERT_EQ(back.packets.size(), 3u);
        // Conversation numbers are not compared: the decoder gives its own, so 12345 comes back as
        // 0001. The made-up client port still carries the original, as the last check shows.
        for (size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(back.packets[i].bytes, dumps.packets[i].bytes);
            EXPECT_EQ(back.packets[i].received, dumps.packets[i].received);
        }
        EXPECT_THAT(lines[0], HasSubstr("127.0.0.1:" + std::to_string(isctrace::UndumpClientPort(12345)) +
                                        " -> 127.0.0.1:2006  0001>0000: "));
    }
}

} // namespace
} // namespace isctrace_test
