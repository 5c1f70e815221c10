// The data trace: the choice of the traced bytes, the CTG header line, the
// P2P packet line, the placeholder, the dump, and the trace mutex around it
// all. The SNA structure lines have their own tests.
#include <optional>
#include <thread>

#include "tests/support/data_trace_scene.h"

namespace scripted {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The packet of the header example: 32 bytes, session 7, a client's response.
const Bytes responseOf32 = Hex("00000020 00000007 00 0b 00 01") + Zeros(20);

// A received packet of 100 bytes of which the latest reception brought the
// header and 8 bytes of body, behind 20 bytes of the reception before.
const Bytes partOfAPacket = Zeros(20) + Hex("00000064 00000007 00 0b 00 01") + Hex("00 14 12 ff") + Zeros(4);

// One packet and the lines it must leave. An entry names just what differs from a received CTG
// packet traced at header level; empty lines mean that nothing may be written.
struct Scene {
    const char *name;
    int32_t kind = KindCTG;
    int32_t level = DataTraceHeader;
    int32_t direction = TraceReceived;
    Bytes buffer;                        // the receive buffer's, or for sent data the send buffer's
    std::optional<uint32_t> length;      // else all of the buffer received, or 0 sent
    std::optional<uint32_t> chunkLength; // else all of the receive buffer
    std::vector<std::string> lines;
};

void PrintTo(const Scene &scene, std::ostream *out)
{
    *out << scene.name;
}

// The lengths choose the bytes. OnlyThePacketIsTracedNotTheBytesBehindIt holds 60 bytes with
// length 20, so tracing starts at the front and ends after 20.
// PacketNotWhollyHeldIsTracedAsTheLatestChunk holds 40 bytes of a packet of 100, so the last 20
// are taken, from offset 20, where the header starts. With a chunk of 8 there are fewer than the
// 12 bytes a CTG header needs, and no line appears. "Truncated" comes from a structure that gives
// its length as 0x14, that is 20, with 8 bytes of body present.
const Scene scenes[] = {
    {.name = "ResponseHeaderReceived",
     .buffer = responseOf32,
     .lines = {"Receive CTG Header  Length:         32  Session:          7  Role:   client  Type: response"}},
    {.name = "UnknownRoleAndTypeBytes",
     .level = DataTraceAll,
     .buffer = Hex("00000010 00000001 00 05 00 02") + Zeros(4),
     .lines = {"Receive CTG Header  Length:         16  Session:          1  Role: unknown (0x 5)  Type: unknown (0x 2)",
               "[Receive User Data Trace placeholder]"}},
    {.name = "HeaderFieldsAreUnsigned",
     .buffer = Hex("fffffff0 80000000 00 03 00 a0"),
     .length = 12,
     .lines = {"Receive CTG Header  Length: 4294967280  Session: 2147483648  Role:   server  Type: attach"}},
    {.name = "DetachGetsThePlaceholder",
     .level = DataTraceAll,
     .buffer = CtgPacket(wire::kCtgTypeDetach, Zeros(8)),
     .lines = {"Receive CTG Header  Length:         20  Session:          7  Role:   client  Type: detach",
               "[Receive User Data Trace placeholder]"}},
    {.name = "ElevenBytesAreNoHeader", .level = DataTraceAll, .buffer = Hex("0000000b 00000007 00 0b 00")},
    {.name = "EmptyResponseBodyStopsTheDecode",
     .level = DataTraceAll,
     .buffer = CtgPacket(wire::kCtgTypeResponse, {}),
     .lines = {"Receive CTG Header  Length:         12  Session:          7  Role:   client  Type: response"}},
    {.name = "OnlyThePacketIsTracedNotTheBytesBehindIt",
     .level = DataTraceStructure,
     .buffer = CtgPacket(wire::kCtgTypeResponse, Hex("00 14 12 ff") + Zeros(4)) + Zeros(40),
     .length = 20,
     .lines = {"Receive CTG Header  Length:         20  Session:          7  Role:   client  Type: response",
               "Receive GDS 12ff (Application Data) length 20 truncated"}},
    {.name = "PacketNotWhollyHeldIsTracedAsTheLatestChunk",
     .level = DataTraceStructure,
     .buffer = partOfAPacket,
     .length = 100,
     .chunkLength = 20,
     .lines = {"Receive CTG Header  Length:        100  Session:          7  Role:   client  Type: response",
               "Receive GDS 12ff (Application Data) length 20 truncated"}},
    {.name = "ChunkShorterThanAHeaderGivesNoLine",
     .level = DataTraceStructure,
     .buffer = partOfAPacket,
     .length = 100,
     .chunkLength = 8},
    {.name = "CtgSend",
     .direction = TraceSent,
     .buffer = CtgPacket(wire::kCtgTypeResponse, Zeros(4), 0x03),
     .lines = {"Send CTG Header  Length:         16  Session:          7  Role:   server  Type: response"}},
    {.name = "OtherDirectionIsSentDataWithTheEmptyLabel",
     .level = DataTraceAll,
     .direction = 2,
     .buffer = CtgPacket(wire::kCtgTypeDetach, {}),
     .lines = {" CTG Header  Length:         12  Session:          7  Role:   client  Type: detach",
               "[ User Data Trace placeholder]"}},
    {.name = "EmptySendBufferGivesNothing", .level = DataTraceAll, .direction = TraceSent},
    {.name = "P2PRequestReceived",
     .kind = KindISC,
     .level = DataTraceAll,
     .buffer = Hex("00 14 12 ff") + Zeros(296),
     .lines = {" P2P Packet  Length:        300", "[ User Data Trace placeholder]"}},
    {.name = "P2PSendOfTheWholeSendBufferShowsSendLength",
     .kind = KindISC,
     .direction = TraceSent,
     .buffer = Zeros(45),
     .lines = {" P2P Packet  Length:         45"}},
    {.name = "LevelOffWritesNothing", .level = DataTraceOff, .buffer = responseOf32},
};

class DataTraceScene : public DataTraceTest, public ::testing::WithParamInterface<Scene> {};

TEST_P(DataTraceScene, WritesTheLinesOfThePacket)
{
    const Scene &scene = GetParam();
    Data().kind = scene.kind;
    Data().dataTraceLevel = scene.level;
    const auto size = static_cast<uint32_t>(scene.buffer.size());
    // Zero with a null data pointer stands for the whole send buffer: the P2P scene with 45 queued
    // bytes shows a length of 45.
    uint32_t length = 0;
    // Anything but TraceReceived takes the send buffer, so the scene with direction 2 is queued as
    // well.
    if (scene.direction == TraceReceived) {
        Hold(scene.buffer);
        length = scene.length.value_or(size);
    } else {
        Queue(scene.buffer);
    }

    // ResultOk is expected of the scenes without lines too: having nothing to trace is no failure.
    EXPECT_EQ(DataTrace(Context(), scene.direction, nullptr, length, scene.chunkLength.value_or(size)), ResultOk);

    EXPECT_THAT(Lines(), ElementsAreArray(scene.lines));
    EXPECT_THAT(host.Dumps(), IsEmpty());
    EXPECT_THAT(host.Logs(), IsEmpty());
    EXPECT_EQ(host.MallocCount(), 0u);
    // Where no line is written nothing may be formatted either, so a trace that is switched off
    // costs no formatting.
    if (scene.lines.empty()) {
        EXPECT_EQ(host.FormatCount(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Packets, DataTraceScene, ::testing::ValuesIn(scenes),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DataTraceTest, RoleAndTypeWords)
{
    struct Word {
        uint8_t role;
        uint8_t type;
        const char *shown;
    };
    // Unknown bytes are shown in hexadecimal, padded with a blank to two places: 0x00 becomes "0x
    // 0" and 0xFF becomes "0xff".
    const Word words[] = {
        {0x03, wire::kCtgTypeResponse, "Role:   server  Type: response"},
        {0x0B, wire::kCtgTypeLuwActive, "Role:   client  Type: LUW-active"},
        {0x0B, wire::kCtgTypeDetach, "Role:   client  Type: detach"},
        {0x0B, wire::kCtgTypeAttach, "Role:   client  Type: attach"},
        {0x00, 0xFF, "Role: unknown (0x 0)  Type: unknown (0xff)"},
    };
    for (const Word &word : words) {
        host.ClearRecords();
        Data().dataTraceLevel = DataTraceHeader;
        Hold(CtgPacket(word.type, Zeros(4), word.role));
        DataTrace(Context(), TraceReceived, nullptr, 16, 16);
        EXPECT_THAT(Lines(),
                    ElementsAre(std::string("Receive CTG Header  Length:         16  Session:          7  ") + word.shown));
    }
}

TEST_F(DataTraceTest, WithoutValidConnectorDataNothingIsWrittenButTheMutexIsTakenFirst)
{
    Data().dataTraceLevel = DataTraceAll;
    Hold(responseOf32);
    EXPECT_EQ(DataTrace(nullptr, TraceReceived, nullptr, 32, 32), ResultBadParameter);
    // The count of 1 after a null context shows that the mutex is taken before the parameters are
    // checked.
    EXPECT_EQ(host.MutexAcquisitions(traceMutex), 1u);

    Data().marker = 0xC1C6;
    EXPECT_EQ(DataTrace(Context(), TraceReceived, nullptr, 32, 32), ResultBadParameter);
    // Put back, so that the next call is refused for the missing record and for nothing else.
    Data().marker = connectorDataMarker;

    ConnectorData *data = conversation->context.connectorData;
    conversation->context.connectorData = nullptr;
    EXPECT_EQ(DataTrace(Context(), TraceReceived, nullptr, 32, 32), ResultBadParameter);
    conversation->context.connectorData = data;

    // One acquisition for each of the three refused calls; a written line would have added
    // another.
    EXPECT_EQ(host.MutexAcquisitions(traceMutex), 3u);
    EXPECT_THAT(host.TraceTexts(), IsEmpty());
    EXPECT_THAT(host.Logs(), IsEmpty());
}

TEST_F(DataTraceTest, WritesWhetherTheLineTraceIsOnOrOff)
{
    Data().dataTraceLevel = DataTraceHeader;
    Hold(responseOf32);
    // The line trace flag and the data trace level are independent: one header line comes from
    // each pass.
    for (uint32_t traceEnabled : {0u, 1u}) {
        Data().traceEnabled = traceEnabled;
        DataTrace(Context(), TraceReceived, nullptr, 32, 32);
    }
    EXPECT_EQ(Lines().size(), 2u);
}

// A region thread's send or another conversation's line must not fall
// between the lines of one packet.
TEST_F(DataTraceTest, HoldsTheTraceMutexAcrossThePacketsLines)
{
    Data().dataTraceLevel = DataTraceAll;
    // The body is 14 bytes long, as its first two bytes 00 0e say, so the packet has 12 + 14 = 26.
    Hold(CtgPacket(wire::kCtgTypeResponse, Hex("00 0e 12 f2 0a 43") + Zeros(8)));

    DataTrace(Context(), TraceReceived, nullptr, 26, 26);

    const std::vector<TraceLine> lines = host.Traces();
    ASSERT_EQ(lines.size(), 4u);
    for (const TraceLine &line : lines)
        EXPECT_EQ(line.watchedMutexDepth, 2u) << line.text;
    // One acquisition for the packet as a whole and one more for each of the 4 lines. The nested
    // ones explain the depth of 2 above, so the mutex must allow the thread that holds it to take
    // it again.
    EXPECT_EQ(host.MutexAcquisitions(traceMutex), 5u);
    EXPECT_TRUE(host.MutexFree(traceMutex));

    host.ClearRecords();
    Data().dataTraceLevel = DataTraceDump;
    DataTrace(Context(), TraceReceived, nullptr, 26, 26);
    ASSERT_EQ(host.Dumps().size(), 1u);
    // The dump adds no hold of its own, so it depends on DataTrace keeping the mutex around it.
    EXPECT_EQ(host.Dumps()[0].watchedMutexDepth, 1u);
}

TEST_F(DataTraceTest, PacketsOfTwoThreadsDoNotInterleave)
{
    Data().dataTraceLevel = DataTraceAll;
    const Bytes packet = CtgPacket(wire::kCtgTypeResponse, Hex("00 08 12 ff") + Zeros(4));
    constexpr int packetsPerThread = 200;
    // The driver's send and a region thread's push, told apart by their labels.
    auto send = [&](int32_t direction) {
        // The bytes are passed in directly, so neither thread depends on what the send buffer
        // holds.
        for (int i = 0; i < packetsPerThread; ++i)
            DataTrace(Context(), direction, packet.data(), static_cast<uint32_t>(packet.size()), 0);
    };
    std::thread region(send, 2);
    send(TraceSent);
    region.join();

    const std::vector<std::string> lines = Lines();
    // 2 threads times 200 packets times 3 lines (header, structure, placeholder) makes 1200. The
    // check is fatal because the loop below reads the lines in threes.
    ASSERT_EQ(lines.size(), 2u * packetsPerThread * 3);
    for (size_t first = 0; first < lines.size(); first += 3) {
        // The first line of a group tells the sender: TraceSent is labelled "Send", direction 2
        // has an empty label. The other two lines must carry the same label, so a foreign line
        // inside a packet breaks the match.
        const bool sent = lines[first].rfind("Send ", 0) == 0;
        EXPECT_EQ(lines[first + 1].rfind(sent ? "Send GDS" : " GDS", 0), 0u) << first;
        EXPECT_EQ(lines[first + 2], sent ? "[Send User Data Trace placeholder]" : "[ User Data Trace placeholder]");
    }
}

TEST_F(DataTraceTest, LinesAndDumpsGoToTheTraceFile)
{
    SetTraceFile("isc.trc");
    Hold(responseOf32);
    Data().dataTraceLevel = DataTraceAll;
    DataTrace(Context(), TraceReceived, nullptr, 32, 32);
    Data().dataTraceLevel = DataTraceDump;
    DataTrace(Context(), TraceReceived, nullptr, 32, 32);

    const std::vector<TraceLine> lines = host.Traces();
    // Both lines come from the first call; dump level hands over bytes and writes no lines.
    ASSERT_EQ(lines.size(), 2u);
    for (const TraceLine &line : lines)
        EXPECT_EQ(line.file, "isc.trc");
    ASSERT_EQ(host.Dumps().size(), 1u);
    EXPECT_EQ(host.Dumps()[0].file, "isc.trc");
}

// --- Dump mode --------------------------------------------------------------

TEST_F(DataTraceTest, DumpOfReceivedDataIsTheLatestChunkFromTheEndOfTheBuffer)
{
    Data().dataTraceLevel = DataTraceDump;
    // The packet of 16 bytes arrives in two parts, 10 and then 6, and the split falls inside the
    // header.
    const Bytes earlier = Hex("00000010 00000007 00 0b");
    const Bytes latest = Hex("00 01 de ad be ef");
    Hold(earlier + latest);

    // The whole packet is held, yet dump level takes the chunk: 16 bytes held less 6 new ones
    // gives offset 10. Starting at the front would include the bytes of the earlier reception.
    EXPECT_EQ(DataTrace(Context(), TraceReceived, nullptr, 16, 6), ResultOk);

    ASSERT_EQ(host.Dumps().size(), 1u);
    EXPECT_EQ(host.Dumps()[0].file, "");
    // The conversation number is already filled in, while %04x stays in the text handed to the
    // dump.
    EXPECT_EQ(host.Dumps()[0].prefix, "0007>%04x: ");
    EXPECT_EQ(host.Dumps()[0].bytes, latest);
    EXPECT_THAT(host.TraceTexts(), IsEmpty());
    EXPECT_EQ(host.MallocCount(), 0u);
}

TEST_F(DataTraceTest, DumpPrefixesByDirectionAndConversationNumber)
{
    struct Dumped {
        uint32_t conversationId;
        int32_t direction;
        const char *prefix;
    };
    // TraceReceived gives ">", while TraceSent and the other value 2 give "<". The number is
    // padded to at least four digits but not cut to four: 7 becomes 0007 and 123456 stays whole.
    const Dumped cases[] = {
        {7, TraceReceived, "0007>%04x: "},
        {7, TraceSent, "0007<%04x: "},
        {7, 2, "0007<%04x: "},
        {123456, TraceSent, "123456<%04x: "},
    };
    Data().dataTraceLevel = DataTraceDump;
    Hold(responseOf32);
    Queue(responseOf32);
    for (const Dumped &dumped : cases) {
        host.ClearRecords();
        conversation->context.conversationId = dumped.conversationId;
        DataTrace(Context(), dumped.direction, nullptr, dumped.direction == TraceReceived ? 32 : 0, 32);
        ASSERT_EQ(host.Dumps().size(), 1u);
        EXPECT_EQ(host.Dumps()[0].prefix, dumped.prefix);
        EXPECT_EQ(host.Dumps()[0].bytes, responseOf32);
    }
}

TEST_F(DataTraceTest, DumpOfGivenBytes)
{
    Data().dataTraceLevel = DataTraceDump;
    Data().kind = KindISC;
    const Bytes pushed = Hex("01 02 03 04 05 06 07 08");
    // These zeros would appear in the dumps if the given pointer were ignored in favour of the
    // receive buffer.
    Hold(Zeros(64));

    // For sent bytes the length of 8 counts and the chunk length of 0 is ignored.
    DataTrace(Context(), TraceSent, pushed.data(), 8, 0);
    // Received bytes given by their caller are the chunk, from where they begin.
    DataTrace(Context(), TraceReceived, pushed.data(), 100, 5);

    ASSERT_EQ(host.Dumps().size(), 2u);
    EXPECT_EQ(host.Dumps()[0].bytes, pushed);
    // The chunk length of 5 sets the size. The packet length of 100 must not, as just 8 bytes were
    // given.
    EXPECT_EQ(host.Dumps()[1].bytes, Hex("01 02 03 04 05"));
}

TEST_F(DataTraceTest, ChunkLongerThanTheReceiveBufferHoldsIsLoggedAndNotTraced)
{
    Hold(Zeros(20));
    // Both levels come to the chunk: dump level by rule, structure level because a packet of 100
    // bytes is not wholly held in 20.
    for (int32_t level : {DataTraceDump, DataTraceStructure}) {
        host.ClearRecords();
        Data().dataTraceLevel = level;

        // A chunk of 50 that ends at byte 20 would begin 30 bytes before the buffer, so the call
        // fails with a log line and traces nothing.
        EXPECT_EQ(DataTrace(Context(), TraceReceived, nullptr, 100, 50), ResultFailed);

        EXPECT_THAT(host.Logs(), ElementsAre("ISC connector: Invalid trace length 50 for receive in dump mode (only 20 "
                                             "bytes in buffer)"));
        EXPECT_THAT(host.TraceTexts(), IsEmpty());
        EXPECT_THAT(host.Dumps(), IsEmpty());
        EXPECT_EQ(conversation->context.receivedLength, 20u);
    }
}

TEST_F(DataTraceTest, EmptyChunkIsNotDumped)
{
    Data().dataTraceLevel = DataTraceDump;
    Hold(responseOf32);
    // Zero is a valid chunk length: the 32 held bytes do not take its place.
    EXPECT_EQ(DataTrace(Context(), TraceReceived, nullptr, 32, 0), ResultOk);
    EXPECT_THAT(host.Dumps(), IsEmpty());
}

} // namespace
} // namespace scripted
