// The SNA structures behind a CTG header, as the data trace shows them at
// each level, the sense-code descriptions and the error-log message; and the
// decoder on its own, writing to a sink of a tool's.
#include <cstdio>

#include "tests/support/data_trace_scene.h"

namespace scripted {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Composes packets byte by byte and compares the decoded text with exact expected lines. Small
// builders make the payloads, and the table of structure cases drives a parameterized test that
// wraps each payload in a packet, places it in the conversation, runs the data trace and reads the
// lines back from the scripted host. Further tests call the sense-code lookup, the log-message
// extraction and the decoder directly. Texts go in as EBCDIC and are expected as plain text, so
// the translation is checked along the way. Tests that loop clear the host's records before each
// round, because trace lines and allocation counts are read from them.
Bytes Ebcdic(const char *text)
{
    // The qualified name reaches the overload outside the unnamed namespace; unqualified, this
    // function would hide it. The std::string made here ends at the text's first NUL, so a text
    // with a NUL inside has to be put together from parts or passed to ErrorLog as a string with a
    // length.
    return scripted::Ebcdic(std::string(text));
}

// An error-log variable whose skip length of 3 puts the message length right
// behind it, and the text behind that.
Bytes ErrorLog(const std::string &message)
{
    // The 8 bytes are the length, the identifier 12e1, the skip length and the message length, two
    // bytes each. "CSMI abended" has 12 characters, which gives 20, written as 00 14.
    const size_t length = 8 + message.size();
    // The message length lies at offset 3 + skip of the variable, so a skip of 3 means offset 6,
    // with the text at offset 8. Both lengths are big-endian.
    return Bytes{static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 0x12, 0xe1, 0x00, 0x03,
                 static_cast<uint8_t>(message.size() >> 8), static_cast<uint8_t>(message.size())} +
           scripted::Ebcdic(message);
}

// An FMH-5 with three bytes of fixed-length parameters and the given name.
Bytes Fmh5(const Bytes &name)
{
    // Byte 5 holds the fixed length 3, so the name length lies at 6 + 3 = 9 and the name begins at
    // 10. "CSMI" makes a header of 14 bytes. The header length is a single byte, so a name may
    // have at most 245 bytes.
    return Bytes{static_cast<uint8_t>(10 + name.size()), 0x05, 0x02, 0xff, 0x00, 0x03, 0xaa, 0xbb, 0xcc,
                 static_cast<uint8_t>(name.size())} +
           name;
}

// One payload with the outcome expected of it. The header line is not among the lines, since the
// test checks and removes it first.
struct StructureCase {
    const char *name;
    uint8_t type;
    Bytes payload;
    std::vector<std::string> lines; // of a received packet
    // Cannot be told from the lines: a payload that is neither GDS nor FMH-7 gives no line and
    // still completes, while a truncated response variable gives a line and does not.
    bool complete;                  // the decode ran to its end: the placeholder follows at level 3
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const StructureCase &c, std::ostream *out)
{
    *out << c.name;
}

// Neighbouring rows differ by one condition. A payload of 8 bytes takes a variable of length 8
// whole but reports length 9 as truncated. A command shows for length 14, which is 4 bytes of
// length and identifier plus 10 characters, and not for 16. Bytes 2 and 3 are tested for a GDS
// identifier before FMH-7 is considered, so 07 07 12 34 reads as variable 1234 of length 0x0707 =
// 1799. In attach packets a truncated variable is reported ahead of the ATTACH line, and an FMH-5
// needs its 6 + 3 = 9 bytes to get a line at all.
const StructureCase structureCases[] = {
    // Response and LUW-active packets.
    {"PayloadOfThreeBytes", wire::kCtgTypeResponse, Hex("00 14 12"), {}, false},
    {"ApplicationData",
     wire::kCtgTypeResponse,
     Hex("00 14 12 ff") + Zeros(26),
     {"Receive GDS 12ff (Application Data)  Length: 20  "},
     true},
    {"LengthTopBitIsNotPartOfIt",
     wire::kCtgTypeLuwActive,
     Hex("80 14 12 ff") + Zeros(16),
     {"Receive GDS 12ff (Application Data)  Length: 20  "},
     true},
    {"UserControlDataCommand",
     wire::kCtgTypeResponse,
     Hex("00 0e 12 f2") + Ebcdic("CSMIINQUIR"),
     {"Receive GDS 12f2 (User Control Data)  Length: 14  Command: CSMIINQUIR"},
     true},
    {"CommandEndsAtItsFirstNul",
     wire::kCtgTypeResponse,
     Hex("00 0e 12 f2") + Ebcdic("CSMI") + Hex("00") + Ebcdic("XXXXX"),
     {"Receive GDS 12f2 (User Control Data)  Length: 14  Command: CSMI"},
     true},
    {"UserControlDataOfAnotherLengthHasNoCommand",
     wire::kCtgTypeResponse,
     Hex("00 10 12 f2") + Ebcdic("CSMIINQUIRE!"),
     {"Receive GDS 12f2 (User Control Data)  Length: 16  "},
     true},
    {"Fmh43InUserControlData",
     wire::kCtgTypeResponse,
     Hex("00 0e 12 f2 0a 43") + Zeros(8),
     {"Receive GDS 12f2 (User Control Data)  Length: 14  ", "Receive FMH-43 CICS FUNCTION  Length: 10"},
     true},
    {"OtherIdentifierHasNoSuffix", wire::kCtgTypeResponse, Hex("00 08 12 34 00 00 00 00"), {"Receive GDS 1234  Length: 8  "}, true},
    {"VariableFillsThePayload", wire::kCtgTypeResponse, Hex("00 08 12 ff") + Zeros(4), {"Receive GDS 12ff (Application Data)  Length: 8  "}, true},
    {"VariableOneByteLongerThanThePayload",
     wire::kCtgTypeResponse,
     Hex("00 09 12 ff") + Zeros(4),
     {"Receive GDS 12ff (Application Data) length 9 truncated"},
     false},
    {"VariableLongerThanThePayload",
     wire::kCtgTypeResponse,
     Hex("00 28 12 f2") + Zeros(16),
     {"Receive GDS 12f2 (User Control Data) length 40 truncated"},
     false},
    {"Fmh7WithLogMessage",
     wire::kCtgTypeResponse,
     Hex("07 07 08 89 00 01 01") + ErrorLog("CSMI abended"),
     {"Receive FMH-7 SNA SENSE DATA  Sense code: 0889-0001  Description: program error: trunc  Log message: CSMI "
      "abended"},
     true},
    // A peer's texts show their control characters as '.', so that each
    // structure stays one line of the trace.
    {"Fmh7LogMessageCannotWriteALineOfItsOwn",
     wire::kCtgTypeResponse,
     Hex("07 07 10 08 60 21 01") +
         ErrorLog("program X\n2026-12-24 09:00:00 [7:10.1.1.1:2000] Receive CTG Header ... is not known"),
     {"Receive FMH-7 SNA SENSE DATA  Sense code: 1008-6021  Description: allocation error: TPN not recognized  Log "
      "message: program X.2026-12-24 09:00:00 [7:10.1.1.1:2000] Receive CTG Header ... is not known"},
     true},
    {"Fmh7LogMessageControlCharactersShowAsDots",
     wire::kCtgTypeResponse,
     Hex("07 07 08 89 00 01 01") + ErrorLog("CR\r LF\n TAB\t ESC\x1b NEL\x85 DEL\x7f end"),
     {"Receive FMH-7 SNA SENSE DATA  Sense code: 0889-0001  Description: program error: trunc  Log message: CR. LF. "
      "TAB. ESC. NEL. DEL. end"},
     true},
    {"Fmh7LogMessageEndsAtItsFirstNul",
     wire::kCtgTypeResponse,
     Hex("07 07 08 89 00 01 01") + ErrorLog(std::string("CSMI\0\nforged", 12)),
     {"Receive FMH-7 SNA SENSE DATA  Sense code: 0889-0001  Description: program error: trunc  Log message: CSMI"},
     true},
    {"CommandControlCharactersShowAsDots",
     wire::kCtgTypeResponse,
     Hex("00 0e 12 f2") + Ebcdic("CSMI\r\nINQ\x85"),
     {"Receive GDS 12f2 (User Control Data)  Length: 14  Command: CSMI..INQ."},
     true},
    {"Fmh7BeginningWith87",
     wire::kCtgTypeLuwActive,
     Hex("87 07 08 64 00 07 00"),
     {"Receive FMH-7 SNA SENSE DATA  Sense code: 0864-0007  Description: deallocate: abend  Log message: (none)"},
     true},
    {"Fmh7OfAnUnlistedSenseCode",
     wire::kCtgTypeResponse,
     Hex("07 07 00 00 00 00 00"),
     {"Receive FMH-7 SNA SENSE DATA  Sense code: 0000-0000  Description:   Log message: (none)"},
     true},
    {"Fmh7WithoutTheLogFlagIgnoresTheVariableBehindIt",
     wire::kCtgTypeResponse,
     Hex("07 07 08 24 00 03 00") + ErrorLog("CSMI abended"),
     {"Receive FMH-7 SNA SENSE DATA  Sense code: 0824-0003  Description: backed out: resync in progress  Log "
      "message: (none)"},
     true},
    {"Fmh7WithAnEmptyLogMessage",
     wire::kCtgTypeResponse,
     Hex("07 07 10 08 60 31 01") + ErrorLog(""),
     {"Receive FMH-7 SNA SENSE DATA  Sense code: 1008-6031  Description: allocation error  Log message: (none)"},
     true},
    {"Fmh7ShorterThanSevenBytes", wire::kCtgTypeResponse, Hex("07 07 08 64 00 00"), {}, true},
    {"SenseCodeBeginningWith12IsAGdsVariable",
     wire::kCtgTypeResponse,
     Hex("07 07 12 34 00 00 00"),
     {"Receive GDS 1234 length 1799 truncated"},
     false},
    {"NeitherGdsNorFmh7", wire::kCtgTypeResponse, Hex("00 10 00 00") + Zeros(12), {}, true},

    // Attach packets.
    {"AttachOfOneByte", wire::kCtgTypeAttach, Hex("0b"), {}, false},
    {"HeaderLongerThanThePayload", wire::kCtgTypeAttach, Hex("28 05 00 00"), {"Receive FMH-05 length 40 truncated"}, false},
    {"Fmh5AndApplicationData",
     wire::kCtgTypeAttach,
     Fmh5(Ebcdic("CSMI")) + Hex("00 0c 12 ff") + Zeros(8),
     {"Receive FMH-5 ATTACH  Length: 14  Transaction Program \"CSMI\"",
      "Receive GDS 12ff (Application Data)  Length: 12"},
     true},
    {"ProgramNameCutTo19",
     wire::kCtgTypeAttach,
     Fmh5(Ebcdic("ABCDEFGHIJKLMNOPQRSTUVWXY")),
     {"Receive FMH-5 ATTACH  Length: 35  Transaction Program \"ABCDEFGHIJKLMNOPQRS\""},
     true},
    {"ControlCharacterInTheNameShowsAsDot",
     wire::kCtgTypeAttach,
     Fmh5(Ebcdic("CS") + Hex("05") + Ebcdic("MI")),
     {"Receive FMH-5 ATTACH  Length: 15  Transaction Program \"CS.MI\""},
     true},
    {"LineBreaksInTheNameShowAsDots",
     wire::kCtgTypeAttach,
     Fmh5(Ebcdic("CS\nMI\r\x85")),
     {"Receive FMH-5 ATTACH  Length: 17  Transaction Program \"CS.MI..\""},
     true},
    {"NameEndsAtItsFirstNul",
     wire::kCtgTypeAttach,
     Fmh5(Ebcdic("CS") + Hex("00") + Ebcdic("MI")),
     {"Receive FMH-5 ATTACH  Length: 15  Transaction Program \"CS\""},
     true},
    {"HeaderEndingBeforeTheNameLength",
     wire::kCtgTypeAttach,
     Hex("09 05 02 ff 00 03 aa bb cc"),
     {"Receive FMH-5 ATTACH  Length: 9  Transaction Program \"\""},
     true},
    {"NameLongerThanTheHeader",
     wire::kCtgTypeAttach,
     Hex("0e 05 02 ff 00 03 aa bb cc 05") + Ebcdic("CSMI"),
     {"Receive FMH-5 ATTACH  Length: 14  Transaction Program \"\""},
     true},
    {"NameLengthZero",
     wire::kCtgTypeAttach,
     Hex("0e 05 02 ff 00 03 aa bb cc 00") + Ebcdic("CSMI"),
     {"Receive FMH-5 ATTACH  Length: 14  Transaction Program \"\""},
     true},
    {"Fmh5OfFiveBytesBeforeATruncatedVariable",
     wire::kCtgTypeAttach,
     Hex("05 05 00 00 00") + Hex("00 40 12 ff") + Zeros(4),
     {"Receive GDS 12ff length 64 truncated"},
     false},
    {"Fmh5OfFiveBytesBeforeAWholeVariable", wire::kCtgTypeAttach, Hex("05 05 00 00 00") + Hex("00 08 12 ff") + Zeros(4), {}, false},
    {"Fmh5ShorterThanItsFixedParameters", wire::kCtgTypeAttach, Hex("08 05 02 ff 00 03 aa bb") + Hex("00 04 12 ff"), {}, false},
    {"Fmh5BeforeATruncatedVariable",
     wire::kCtgTypeAttach,
     Fmh5(Ebcdic("CSMI")) + Hex("00 40 12 ff") + Zeros(4),
     {"Receive GDS 12ff length 64 truncated", "Receive FMH-5 ATTACH  Length: 14  Transaction Program \"CSMI\""},
     true},
    {"FewerThanFourBytesBehindTheHeader",
     wire::kCtgTypeAttach,
     Fmh5(Ebcdic("CSMI")) + Hex("00 03 12"),
     {"Receive FMH-5 ATTACH  Length: 14  Transaction Program \"CSMI\""},
     true},
    {"NoGdsVariableBehindTheHeader",
     wire::kCtgTypeAttach,
     Fmh5(Ebcdic("CSMI")) + Hex("00 08 13 ff") + Zeros(4),
     {"Receive FMH-5 ATTACH  Length: 14  Transaction Program \"CSMI\""},
     true},
    {"OtherHeaderType",
     wire::kCtgTypeAttach,
     Hex("06 0c 00 00 00 00") + Hex("00 06 12 f2 00 00"),
     {"Receive FMH-0c  Length: 6", "Receive GDS 12f2 (User Control Data)  Length: 6"},
     true},
    {"OtherHeaderTypeWithNothingBehind", wire::kCtgTypeAttach, Hex("06 0c 00 00 00 00"), {"Receive FMH-0c  Length: 6"}, true},
};

// Adds the parameter to the existing fixture, which keeps that fixture usable for the plain TEST_F
// tests below.
class StructureLines : public DataTraceTest, public ::testing::WithParamInterface<StructureCase> {};

TEST_P(StructureLines, AtEachLevel)
{
    const StructureCase &c = GetParam();
    const Bytes packet = CtgPacket(c.type, c.payload);
    const auto size = static_cast<uint32_t>(packet.size());
    // Expected allocations: one for each line that shows a real log message. "(none)" stands for
    // no copy made, which also covers an empty message.
    size_t logCopies = 0;
    for (const std::string &line : c.lines)
        logCopies += line.find("Log message: ") != std::string::npos && line.find("(none)") == std::string::npos;

    // The dump level is left out because it writes a dump and no trace lines, so the check for a
    // header line would fail there.
    for (int32_t level : {DataTraceHeader, DataTraceStructure, DataTraceAll}) {
        SCOPED_TRACE(level);
        // Without this the lines and the allocation count of the previous level would add to those
        // of this one.
        host.ClearRecords();
        Data().dataTraceLevel = level;
        Hold(packet);

        // No buffer is passed, so the lines can only come from the packet that Hold put into the
        // conversation.
        EXPECT_EQ(DataTrace(Context(), TraceReceived, nullptr, size, size), ResultOk);

        std::vector<std::string> lines = Lines();
        // Stops here when nothing was traced, since the next lines read and erase the first
        // element.
        ASSERT_FALSE(lines.empty());
        // With a start position of 0, rfind tests only whether the line begins with this text. The
        // rest of the header line is not compared here.
        EXPECT_EQ(lines[0].rfind("Receive CTG Header  Length: ", 0), 0u) << lines[0];
        lines.erase(lines.begin());
        std::vector<std::string> expected;
        // The levels are ordered, so the structure lines are expected at this level and at the one
        // above it.
        if (level >= DataTraceStructure)
            expected = c.lines;
        // The placeholder comes last, behind the structures, and only when the decode was not
        // broken off.
        if (level == DataTraceAll && c.complete)
            expected.push_back("[Receive User Data Trace placeholder]");
        EXPECT_THAT(lines, ElementsAreArray(expected));
        // At the header level the payload is not decoded, so even a packet with a log message must
        // cause no allocation.
        EXPECT_EQ(host.MallocCount(), level >= DataTraceStructure ? logCopies : 0u);
        // The packet goes on to the region as the peer sent it.
        EXPECT_EQ(conversation->Received(), packet);
    }
}

// GoogleTest accepts only unique names of letters, digits and underscores here, so a new row's
// name must keep to that. A row then runs on its own as
// Packets/StructureLines.AtEachLevel/ApplicationData.
INSTANTIATE_TEST_SUITE_P(Packets, StructureLines, ::testing::ValuesIn(structureCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Covers the other direction: the label changes in the header, the structure line and the
// placeholder alike.
TEST_F(DataTraceTest, SentStructuresCarryTheSendLabel)
{
    Data().dataTraceLevel = DataTraceAll;
    // Queued as outgoing data instead of held as received. The trace call below gets neither a
    // buffer nor a length, so it has to find the packet there.
    Queue(CtgPacket(wire::kCtgTypeAttach, Fmh5(Ebcdic("CSMI"))));
    DataTrace(Context(), TraceSent, nullptr, 0, 0);
    EXPECT_THAT(Lines(), ElementsAre(::testing::StartsWith("Send CTG Header"),
                                     "Send FMH-5 ATTACH  Length: 14  Transaction Program \"CSMI\"",
                                     "[Send User Data Trace placeholder]"));
}

// A failed copy of the message must cost only the message: the sense code and its description are
// still shown, with "(none)" in place of the text.
TEST_F(DataTraceTest, LogMessageWithoutMemoryIsNone)
{
    Data().dataTraceLevel = DataTraceStructure;
    Hold(CtgPacket(wire::kCtgTypeResponse, Hex("07 07 08 64 00 00 01") + ErrorLog("CSMI abended")));
    // Makes the next allocation fail. Set up last, directly before the trace, so that the copy of
    // the log message is the one to meet it.
    host.FailMallocCall(1);

    DataTrace(Context(), TraceReceived, nullptr, conversation->context.receivedLength,
              conversation->context.receivedLength);

    EXPECT_THAT(Lines(), ElementsAre(::testing::_, "Receive FMH-7 SNA SENSE DATA  Sense code: 0864-0000  Description: "
                                                   "deallocate: program abend  Log message: (none)"));
}

// --- Sense codes ------------------------------------------------------------

struct SenseCase {
    uint16_t senseCode;
    uint16_t qualifier;
    // Empty for a pair without a description; EXPECT_STREQ tells that apart from null, so the
    // lookup has to return a string for every row.
    const char *description;
};

// Each range is tested at its ends and just outside them: for 080F the qualifiers 8000 and 81FF
// match while 7FFF and 8200 do not. Specific rows win over the range around them, as 1008-6021
// does over 6000 to 6FFF. For 0864, 0007 and FFFF get the general text, whereas 0889 has no such
// fallback and leaves 0002 empty.
TEST(DescribeSenseCode, EveryRowItsRangesAndWhatLiesOutside)
{
    const SenseCase cases[] = {
        {0x080F, 0x0983, "allocation error: access denied"},
        {0x080F, 0x6051, "allocation error: security not valid"},
        {0x080F, 0x8000, "allocation error: security not valid"},
        {0x080F, 0x8123, "allocation error: security not valid"},
        {0x080F, 0x81FF, "allocation error: security not valid"},
        {0x080F, 0x7FFF, ""},
        {0x080F, 0x8200, ""},
        {0x080F, 0x0000, ""},
        {0x0824, 0x0003, "backed out: resync in progress"},
        {0x0824, 0xFFFF, "backed out: resync in progress"},
        {0x0824, 0x0000, "backed out: resync not in progress"},
        {0x0824, 0x8002, "backed out: resync not in progress"},
        {0x084B, 0x6031, "allocation error: TP not available; retry"},
        {0x084B, 0x0000, ""},
        {0x084C, 0x0000, "allocation error: TP not available; no retry"},
        {0x084C, 0x0001, ""},
        {0x0864, 0x0000, "deallocate: program abend"},
        {0x0864, 0x0001, "deallocate: SVC abend"},
        {0x0864, 0x0002, "deallocate: timer abend"},
        {0x0864, 0x0007, "deallocate: abend"},
        {0x0864, 0xFFFF, "deallocate: abend"},
        {0x0889, 0x0000, "program error: no-trunc or purging"},
        {0x0889, 0x0001, "program error: trunc"},
        {0x0889, 0x0100, "SVC error: no-trunc or purging"},
        {0x0889, 0x0101, "SVC error: trunc"},
        {0x0889, 0x0002, ""},
        {0x1008, 0x600B, "resource failure, no retry"},
        {0x1008, 0x6021, "allocation error: TPN not recognized"},
        {0x1008, 0x6031, "allocation error"},
        {0x1008, 0x6000, "allocation error"},
        {0x1008, 0x6FFF, "allocation error"},
        {0x1008, 0x5FFF, ""},
        {0x1008, 0x7000, ""},
        {0x0000, 0x0000, ""},
        {0xFFFF, 0x0983, ""},
        {0x0808, 0x0000, ""},
    };
    for (const SenseCase &c : cases)
        EXPECT_STREQ(DescribeSenseCode(c.senseCode, c.qualifier), c.description)
            << std::hex << c.senseCode << "-" << c.qualifier;
}

// --- The error-log message --------------------------------------------------

struct LogCase {
    const char *name;
    Bytes payload; // beginning with the FMH-7
    const char *message; // null: none
    // Zero for the rejected rows, so every condition must be tested before memory is taken.
    size_t mallocs;
};

// Each rejected row breaks one condition of an otherwise plausible variable, so a dropped check
// shows up under its own name.
TEST_F(DataTraceTest, ExtractLogMessageTakesTheMessageOnlyWhenEachConditionHolds)
{
    // The seventh byte is the log flag. The error-log variable is looked for right behind it, at
    // offset 7.
    const Bytes fmh7 = Hex("07 07 08 64 00 00 01");
    // The variable's length must fit what follows: 00 0b claims 11 bytes where 10 are present. Its
    // top bit counts, so 80 0a means 32778 and fails, unlike the GDS variables above, where 80 14
    // means 20. With skip 3 the message length lies at offset 6, beyond a variable of six bytes.
    // The text is bounded by the payload's end and not by the variable's, which is why a variable
    // length of 6 still yields "AB".
    const LogCase cases[] = {
        {"whole", fmh7 + ErrorLog("CSMI abended"), "CSMI abended", 1},
        {"no log flag", Hex("07 07 08 64 00 00 00") + ErrorLog("CSMI abended"), nullptr, 0},
        {"fewer than six bytes behind", fmh7 + Hex("00 08 12 e1 00"), nullptr, 0},
        {"six bytes behind, message length beyond", fmh7 + Hex("00 06 12 e1 00 03"), nullptr, 0},
        {"message length half beyond", fmh7 + Hex("00 07 12 e1 00 03 00"), nullptr, 0},
        {"other identifier", fmh7 + Hex("00 0a 12 e2 00 03 00 02") + Ebcdic("AB"), nullptr, 0},
        {"variable longer than what follows", fmh7 + Hex("00 0b 12 e1 00 03 00 02") + Ebcdic("AB"), nullptr, 0},
        {"variable length counts its top bit", fmh7 + Hex("80 0a 12 e1 00 03 00 02") + Ebcdic("AB"), nullptr, 0},
        {"skip length beyond the payload", fmh7 + Hex("00 0a 12 e1 ff ff 00 02") + Ebcdic("AB"), nullptr, 0},
        {"message length of zero", fmh7 + Hex("00 08 12 e1 00 03 00 00"), nullptr, 0},
        {"text one byte beyond", fmh7 + Hex("00 09 12 e1 00 03 00 02") + Ebcdic("A"), nullptr, 0},
        {"text ends with the payload", fmh7 + Hex("00 0a 12 e1 00 03 00 02") + Ebcdic("AB"), "AB", 1},
        {"text past the variable but in the payload", fmh7 + Hex("00 06 12 e1 00 03 00 02") + Ebcdic("AB"), "AB", 1},
        {"longer skip", fmh7 + Hex("00 0e 12 e1 00 07 00 00 00 00 00 02") + Ebcdic("AB"), "AB", 1},
        {"control characters show as dots", fmh7 + ErrorLog("A\nB\rC\x85\x1b"), "A.B.C..", 1},
        {"translation gives a NUL", fmh7 + Hex("00 0b 12 e1 00 03 00 03") + Ebcdic("A") + Hex("00") + Ebcdic("B"), "A", 1},
    };
    for (const LogCase &c : cases) {
        SCOPED_TRACE(c.name);
        host.ClearRecords();
        // The block ends with the payload, so under AddressSanitizer reading one byte too far
        // stops the test.
        const std::unique_ptr<uint8_t[]> payload = ExactCopy(c.payload);
        // The second argument points just past the last byte, not at it.
        char *message = ExtractLogMessage(payload.get(), payload.get() + c.payload.size());
        // The message is streamed only if the check fails, and then it is not null.
        if (c.message == nullptr)
            EXPECT_EQ(message, nullptr) << message;
        else
            EXPECT_STREQ(message, c.message);
        EXPECT_EQ(host.MallocCount(), c.mallocs);
        // The caller owns the returned text. It is freed in each round so that the count behind
        // the loop holds; for rejected rows the pointer passed is null.
        QxFree(message);
    }
    // Only 6 of the 7 bytes are given, so the log flag lies outside and must not be read.
    EXPECT_EQ(ExtractLogMessage(fmh7.data(), fmh7.data() + 6), nullptr) << "an FMH-7 that is not whole";
    EXPECT_EQ(host.OutstandingAllocations(), 1u) << "only the connector data";
}

// --- The decoder on its own -------------------------------------------------

// A tool's sink: the lines as text, and the formats they came from.
struct CollectingSink {
    std::vector<std::string> lines;
    std::vector<std::string> formats;

    // Static, so that it can serve as a plain function pointer; the object comes back through
    // target. The arguments are consumed by the one formatting call and cannot be read again
    // afterwards.
    static void WriteLine(void *target, const char *format, va_list args)
    {
        auto *sink = static_cast<CollectingSink *>(target);
        // A longer line would be cut to 511 characters, still ending in a NUL.
        char text[512];
        std::vsnprintf(text, sizeof text, format, args);
        sink->lines.emplace_back(text);
        sink->formats.emplace_back(format);
    }

    // The sink keeps a pointer to this object, which therefore has to outlive it and stay where it
    // is.
    SnaLineSink Sink() { return {&CollectingSink::WriteLine, this}; }
};

// Shows that the decoder can be used without the data trace: lines go through the callback and
// nothing reaches the host.
TEST_F(DataTraceTest, DecoderWritesOnlyToItsSink)
{
    CollectingSink collected;
    // A variable of 14 bytes whose content begins with 0a 43, an FMH-43 of 10 bytes. It fills the
    // variable exactly, 4 + 10, and takes the place of the command that this length would
    // otherwise show.
    const Bytes payload = Hex("00 0e 12 f2 0a 43") + Zeros(8);

    // The label is the caller's own text, put at the front of each line. True means that the
    // decode ran to its end.
    EXPECT_TRUE(TraceSNAStructures(collected.Sink(), "Send", payload.data(), static_cast<uint32_t>(payload.size()),
                                   wire::kCtgTypeResponse));

    EXPECT_THAT(collected.lines, ElementsAre("Send GDS 12f2 (User Control Data)  Length: 14  ",
                                             "Send FMH-43 CICS FUNCTION  Length: 10"));
    // The sink gets the format unexpanded, so a tool can tell the kinds of line apart without
    // parsing their text.
    EXPECT_THAT(collected.formats,
                ElementsAre("%s GDS %04x%s  Length: %u  %s", "%s FMH-43 CICS FUNCTION  Length: %u"));
    EXPECT_THAT(host.TraceTexts(), IsEmpty());
    // The trace mutex is not taken either, so any locking around a sink of its own is up to the
    // caller.
    EXPECT_EQ(host.MutexAcquisitions(traceMutex), 0u);
}

TEST(TraceSNAStructures, OnlyResponseLuwActiveAndAttachCarryStructures)
{
    // The counter is wider than the type it tests: a uint8_t would wrap from 255 to 0 and the loop
    // would not end.
    for (unsigned type = 0; type < 256; ++type)
        EXPECT_EQ(CarriesSNAStructures(static_cast<uint8_t>(type)),
                  type == wire::kCtgTypeResponse || type == wire::kCtgTypeLuwActive || type == wire::kCtgTypeAttach)
            << type;
}

} // namespace
} // namespace scripted
