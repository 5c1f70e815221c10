// The programs, through OrvCall as the connector calls them: each reply's
// output and function word on CTG (packets) and ISC (the output as it is).
#include "tests/region/region_test.h"

#include "platform/region/tasks.h"

namespace regiontest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One expected or received reply: the function word the region left in the block, and the
// program's output as text.
struct Part {
    int32_t function;
    std::string data;
};

struct ProgramCase {
    std::string program;
    std::string data;
    std::vector<Part> parts; // the CONVERSE reply, then each CONTINUE's
};

// MORE splits its input into three parts, the earlier ones taking the remainder: 8 bytes go out as
// 3, 3 and 2, and 4 bytes as 2, 1 and 1. One byte still makes three replies, two of them empty.
// The last part carries REPLY_OPEN, while QUIT answers with 0.
const ProgramCase kPrograms[] = {
    {"ECHO", "hello, region", {{REPLY_OPEN, "hello, region"}}},
    {"QUIT", "bye", {{0, "bye"}}},
    {"MORE", "abcdefgh", {{REPLY_MORE, "abc"}, {REPLY_MORE, "def"}, {REPLY_OPEN, "gh"}}},
    {"MORE", "abcd", {{REPLY_MORE, "ab"}, {REPLY_MORE, "c"}, {REPLY_OPEN, "d"}}},
    {"MORE", "a", {{REPLY_MORE, "a"}, {REPLY_MORE, ""}, {REPLY_OPEN, ""}}},
    {"ECHO", "", {{REPLY_OPEN, ""}}},
};

// Runs one request and its CONTINUEs; the output of each reply as data.
std::vector<Part> Exchange(Reply first, bool isc, size_t replies, const std::function<Reply()> &next)
{
    std::vector<Part> parts;
    Reply reply = first;
    for (size_t i = 0; i < replies; ++i) {
        EXPECT_EQ(reply.result, 0);
        if (isc) {
            // On ISC the output is not wrapped, so an empty part has to come back as a null
            // pointer and not as a pointer to zero bytes.
            EXPECT_EQ(reply.data == nullptr, reply.bytes.empty()) << "an empty output is no output";
            parts.push_back({reply.function, Text(reply.bytes)});
        } else {
            // On CTG even an empty part arrives as a whole packet. Its header must state the
            // packet's real length and carry the request's session.
            const CtgReply packet = ReadCtgReply(reply.bytes);
            EXPECT_EQ(packet.length, reply.bytes.size());
            EXPECT_EQ(packet.session, 7u);
            EXPECT_EQ(packet.role, 0x03);
            EXPECT_EQ(packet.type, 0x01);
            parts.push_back({reply.function, ApplicationData(packet.body)});
        }
        // The next part is fetched only while another is expected, because a CONTINUE with no
        // output pending is refused and logged.
        if (i + 1 < replies)
            reply = next();
    }
    return parts;
}

// The flag picks the kind of gateway: false for CTG, true for ISC.
class Programs : public RegionTest, public ::testing::WithParamInterface<std::tuple<ProgramCase, bool>> {};

TEST_P(Programs, ReplyWithTheirOutputAndTheirFunctionWords)
{
    const auto &[program, isc] = GetParam();
    const Bytes request = isc ? P2PRequest(program.program, program.data) : CtgAttach(program.program, program.data);
    const Reply first = Call(CONVERSE, 0, request, isc);
    EXPECT_NE(first.taskToken, 0u) << "the first request of an inbound conversation opens its task";
    // The number of replies comes from the case, so the last function word, checked below, is what
    // shows that the program finished when it should.
    const std::vector<Part> parts = Exchange(first, isc, program.parts.size(), [&] { return Continue(); });
    ASSERT_EQ(parts.size(), program.parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
        EXPECT_EQ(parts[i].function, program.parts[i].function) << "reply " << i;
        EXPECT_EQ(parts[i].data, program.parts[i].data) << "reply " << i;
    }
    // These programs answer only through their replies, so a push or a log line here means
    // something else ran.
    EXPECT_THAT(pushes.Requests(), IsEmpty());
    EXPECT_THAT(host.Logs(), IsEmpty());
    Close(first.taskToken, isc);
}

// Six cases on two kinds of gateway make twelve tests.
INSTANTIATE_TEST_SUITE_P(CtgAndIsc, Programs, ::testing::Combine(::testing::ValuesIn(kPrograms), ::testing::Bool()));

// An unknown name is the peer's mistake and not a failed call: the result is 0 and the sense data
// is the reply. REPLY_OPEN keeps the conversation going, so the peer can try another program; a
// request that cannot be read ends it instead.
TEST_F(RegionTest, AnUnknownProgramIsAnsweredWithTpnNotRecognized)
{
    for (const bool isc : {false, true}) {
        const Reply reply = Call(CONVERSE, 0, isc ? P2PRequest("NOPE", "x") : CtgAttach("NOPE", "x"), isc);
        ASSERT_EQ(reply.result, 0);
        EXPECT_EQ(reply.function, REPLY_OPEN);
        const Bytes body = isc ? reply.bytes : ReadCtgReply(reply.bytes).body;
        const Sense sense = ReadSense(body);
        EXPECT_EQ(sense.code, 0x1008);
        EXPECT_EQ(sense.qualifier, 0x6021);
        EXPECT_EQ(sense.message, "program NOPE is not known");
        if (!isc) {
            EXPECT_EQ(ReadCtgReply(reply.bytes).length, reply.bytes.size());
        }
        Close(reply.taskToken, isc);
    }
}

// The message quotes the peer's name, which could otherwise carry a line of
// the peer's own into every trace and log that shows the message.
TEST_F(RegionTest, AnUnknownProgramsNameIsQuotedWithItsUnprintableCharactersAsDots)
{
    struct NameCase {
        std::string name; // Latin-1, sent in EBCDIC
        bool isc;
        const char *message;
    };
    // Only printable ASCII passes unchanged, so the Latin-1 letter 0xE9 becomes a dot just as
    // control characters do. The NUL case gives its length, or the string would stop at the NUL.
    // The NEL literal is split because the E after \x85 would be read as another hex digit.
    const NameCase cases[] = {
        {"X\n2026-12-24 09:00:00 [7:10.1.1.1:2000] Receive CTG Header", false,
         "program X.2026-12-24 09:00:00 [7:10.1.1.1:2000] Receive CTG Header is not known"},
        {"CR\rLF\n", false, "program CR.LF. is not known"},
        {std::string("NUL\0X", 5), false, "program NUL.X is not known"},
        {"NEL\x85" "ESC\x1b", false, "program NEL.ESC. is not known"},
        {"caf\xe9", false, "program caf. is not known"},
        {"A~{|}!", false, "program A~{|}! is not known"},
        {"P\nQ\r", true, "program P.Q. is not known"},
    };
    for (const NameCase &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.name));
        const Reply reply = Call(CONVERSE, 0, c.isc ? P2PRequest(c.name, "x") : CtgAttach(c.name, "x"), c.isc);
        // ISC returns the sense data bare, while on CTG it has to be taken out of the packet
        // first.
        EXPECT_EQ(ReadSense(c.isc ? reply.bytes : ReadCtgReply(reply.bytes).body).message, c.message);
        Close(reply.taskToken, c.isc);
    }
}

// A prefix, a longer name or another case must not reach ECHO. Padding is the exception, since
// blanks at the end are dropped before the comparison.
TEST_F(RegionTest, ProgramNamesAreComparedWholeAndAsTheyStand)
{
    // An attach's name runs to its length; lower case and a longer name are other programs.
    for (const char *name : {"echo", "ECHOX", "ECH"}) {
        const Reply reply = Call(CONVERSE, 0, CtgAttach(name, "x"));
        EXPECT_EQ(ReadSense(ReadCtgReply(reply.bytes).body).message, std::string("program ") + name + " is not known");
        Close(reply.taskToken);
    }
    // Trailing blanks are padding, on both kinds.
    const Reply padded = Call(CONVERSE, 0, CtgAttach("ECHO    ", "x"));
    // Getting the data back, and not sense data, proves that the padded name found ECHO.
    EXPECT_EQ(ApplicationData(ReadCtgReply(padded.bytes).body), "x");
    Close(padded.taskToken);
}

// Only an attach names a program; the task remembers it for the data packets that follow. The
// steps share one task, so each depends on what the earlier ones left there.
TEST_F(RegionTest, LaterCtgPacketsRunTheProgramTheirConversationAttached)
{
    const Reply attach = Call(CONVERSE, 0, CtgAttach("MORE", "abc"));
    // MORE's two remaining parts are taken before the next request, so that the task has no output
    // left over.
    ASSERT_EQ(Continue().function, REPLY_MORE);
    ASSERT_EQ(Continue().function, REPLY_OPEN);
    // Both packet types count as data for the attached program.
    for (const uint8_t type : {uint8_t{0x20}, uint8_t{0x01}}) {
        // The session changes to 9 here to show that a reply takes it from the request at hand and
        // not from the attach. Of xyz, the first part is just x.
        const Reply later = Call(CONVERSE, attach.taskToken, CtgData(type, "xyz", 9));
        EXPECT_EQ(later.taskToken, attach.taskToken);
        EXPECT_EQ(later.function, REPLY_MORE);
        EXPECT_EQ(ReadCtgReply(later.bytes).session, 9u) << "a reply carries its request's session";
        EXPECT_EQ(ApplicationData(ReadCtgReply(later.bytes).body), "x");
        Continue();
        Continue();
    }
    // A new attach replaces the program.
    EXPECT_EQ(Call(CONVERSE, attach.taskToken, CtgAttach("ECHO", "e")).function, REPLY_OPEN);
    // ECHO was attached by the line above, so a data packet now gets its whole input back in one
    // reply.
    EXPECT_EQ(ApplicationData(ReadCtgReply(Call(CONVERSE, attach.taskToken, CtgData(0x20, "f")).bytes).body), "f");
    // A short reply after a long one on the same task carries nothing of the long one.
    Call(CONVERSE, attach.taskToken, CtgData(0x20, std::string(300, 'L')));
    // The task's previous reply carried 300 bytes. Leftovers of it would show as a packet longer
    // than its header says, or as extra data after the s.
    const Reply shorter = Call(CONVERSE, attach.taskToken, CtgData(0x20, "s"));
    EXPECT_EQ(ReadCtgReply(shorter.bytes).length, shorter.bytes.size());
    EXPECT_EQ(ApplicationData(ReadCtgReply(shorter.bytes).body), "s");
    Close(attach.taskToken);
}

// The storage of a task's reply, used again for its next one, keeps no more
// than a small reply needs once a large one has been handed out.
TEST_F(RegionTest, AReplysStorageShrinksBackAfterALargeReply)
{
    const std::string large(1024 * 1024, 'L');
    // ISC is used because its output has no packet around it, so the sizes can be compared
    // directly.
    const Reply first = Call(CONVERSE, 0, P2PRequest("ECHO", large), true);
    ASSERT_EQ(first.bytes.size(), large.size());
    // This reference is used only until the next call on the task, which may replace the storage.
    // The check after the small reply looks the task up again for that reason.
    const region::Bytes &storage = region::FindTask(first.taskToken)->exchange.parts.front();
    // Without this the test could pass for nothing: it proves that the large buffer was still held
    // before the small request.
    ASSERT_GE(storage.capacity(), large.size());
    const Reply small = Call(CONVERSE, first.taskToken, P2PRequest("ECHO", "small"), true);
    EXPECT_EQ(Text(small.bytes), "small");
    // The limit is the region's own constant, so changing how much storage is kept does not break
    // the test.
    EXPECT_LE(region::FindTask(first.taskToken)->exchange.parts.front().capacity(), region::kKeptOutputStorage);
    Close(first.taskToken, true);
}

// Each task owns the storage of its reply, so the pointer handed out for one must survive a call
// for another. A buffer shared by the region would now hold the second output.
TEST_F(RegionTest, OutputStaysValidWhileOtherTasksAreCalled)
{
    const Reply first = Call(CONVERSE, 0, CtgAttach("ECHO", "first task's output"));
    const Reply second = Call(CONVERSE, 0, CtgAttach("ECHO", "second"));
    EXPECT_NE(first.taskToken, second.taskToken);
    // The bytes are read again through the first reply's pointer, before the CLOSE that gives up
    // its task.
    EXPECT_EQ(Bytes(first.data, first.data + first.bytes.size()), first.bytes);
    Close(first.taskToken);
    Close(second.taskToken);
}

// Requests the region cannot read get SNA sense data naming the fault, and
// end their conversation.
struct FaultCase {
    const char *name;
    bool isc;
    Bytes request;
    const char *message;
};

// Takes its own copy, so the packet given stays whole. A size beyond the packet's end would pad it
// with zeros instead of cutting it.
Bytes Cut(Bytes bytes, size_t size)
{
    bytes.resize(size);
    return bytes;
}

// Changes one byte of a copy. An offset outside the packet throws, so a case cannot silently test
// an unchanged request.
Bytes With(Bytes bytes, size_t at, uint8_t value)
{
    bytes.at(at) = value;
    return bytes;
}

const std::vector<FaultCase> &FaultCases()
{
    // Each case damages one field of a good request. A CTG header takes 12 bytes, with the type at
    // offset 11. In a data packet the GDS length follows at 12 and its identifier at 14. One data
    // byte makes that length 5, so 9 runs past the packet and 3 is less than the variable's own
    // 4-byte header. On ISC the name takes 8 bytes, so 7 are too few.
    static const std::vector<FaultCase> cases = {
        {"ShortPacket", false, Cut(CtgAttach("ECHO", "x"), 11), "the packet is shorter than a CTG header"},
        {"DetachPacket", false, With(CtgData(0x20, "x"), 11, 0x81),
         "the packet is neither an attach nor data for the attached program"},
        {"AttachWithoutFmh5", false, With(CtgAttach("ECHO", "x"), 13, 0x0C), "the attach has no FMH-5"},
        {"Fmh5LongerThanPacket", false, With(CtgAttach("ECHO", "x"), 12, 0xF0), "the FMH-5 does not fit the request"},
        {"NameBeyondFmh5", false, With(CtgAttach("ECHO", "x"), 21, 0x05), "the FMH-5 names no program"},
        {"FixedPartBeyondFmh5", false, With(CtgAttach("ECHO", "x"), 17, 0x0C), "the FMH-5 names no program"},
        {"AttachWithoutGds", false, Cut(CtgAttach("ECHO", "x"), 26), "the request has no GDS variable 12FF"},
        {"OtherGds", false, With(CtgData(0x20, "x"), 15, 0xF2), "the request has no GDS variable 12FF"},
        {"GdsLongerThanPacket", false, With(CtgData(0x20, "x"), 13, 0x09),
         "the GDS variable 12FF does not fit the request"},
        {"GdsShorterThanItsHeader", false, With(CtgData(0x20, "x"), 13, 0x03),
         "the GDS variable 12FF does not fit the request"},
        {"LaterPacketWithoutAttach", false, CtgData(0x20, "x"), "no program is attached to the conversation"},
        {"ShortP2PRequest", true, Cut(P2PRequest("ECHO", ""), 7), "the request is shorter than a program name"},
    };
    return cases;
}

class Faults : public RegionTest, public ::testing::WithParamInterface<FaultCase> {};

// A fault found in the peer's data still makes a successful call, because the answer is meant for
// the peer. It differs from an unknown program in its qualifier, 0x600B, and in the function word
// 0, which ends the conversation.
TEST_P(Faults, AreAnsweredWithSenseDataAndEndTheConversation)
{
    const FaultCase &fault = GetParam();
    const Reply reply = Call(CONVERSE, 0, fault.request, fault.isc);
    ASSERT_EQ(reply.result, 0);
    EXPECT_EQ(reply.function, 0);
    const Sense sense = ReadSense(fault.isc ? reply.bytes : ReadCtgReply(reply.bytes).body);
    EXPECT_EQ(sense.code, 0x1008);
    EXPECT_EQ(sense.qualifier, 0x600B);
    EXPECT_EQ(sense.message, fault.message);
    // The task outlives the conversation's end, so it still has to be closed by its token.
    Close(reply.taskToken, fault.isc);
}

// The case's name replaces the index in the test's name, so names must be unique and hold no
// spaces or punctuation.
INSTANTIATE_TEST_SUITE_P(Requests, Faults, ::testing::ValuesIn(FaultCases()),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace regiontest
