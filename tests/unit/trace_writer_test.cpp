// The trace writer: one line per call, its prefix and header, the pattern
// limit, and the trace mutex around every line.
#include <atomic>
#include <cstring>
#include <thread>

#include "conversation/conversation_records.h"
#include "records/connector_data.h"
#include "tests/support/connector_test.h"
#include "trace/trace_settings.h"
#include "trace/trace_writer.h"

namespace scripted {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class TraceWriter : public ConnectorTest {
protected:
    // Gives the conversation the connector data that TracePrintf requires; one straight from
    // NewConversation is refused with ResultBadParameter.
    Conversation &Traced(const ConversationSetup &setup = {})
    {
        Conversation &conversation = host.NewConversation(setup);
        EXPECT_EQ(CreateORVData(&conversation.context), ResultOk);
        return conversation;
    }

    static void SetTraceFile(Conversation &conversation, const char *name)
    {
        // The copy has room for the closing zero and is not freed here: it passes to the record.
        // Tests that set a name release it with ReleaseTraceFile at their end.
        auto *copy = static_cast<char *>(QxMalloc(std::strlen(name) + 1));
        std::strcpy(copy, name);
        ReplaceTraceFile(conversation.context.connectorData, copy);
    }
};

TEST_F(TraceWriter, LineToTheHostsOutputCarriesTheFixedPrefixAndTheConversationHeader)
{
    Conversation &conversation = Traced();
    EXPECT_EQ(TracePrintf(&conversation.context, "sending %lu bytes", 42ul), ResultOk);
    const std::vector<TraceLine> lines = host.Traces();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "ISC connector:  [7:192.0.2.10:40001] sending 42 bytes");
    // With no trace file set the file name is empty, and the line has the fixed prefix where a
    // file's line has the time stamp.
    EXPECT_EQ(lines[0].file, "");
}

TEST_F(TraceWriter, LineToATraceFileBeginsWithTheTimeStamp)
{
    // Read as a signed 32-bit number, 0x80000001 is -2147483648 + 1, which gives the -2147483647
    // expected in the header.
    Conversation &conversation = Traced({.conversationId = 0x80000001u});
    SetTraceFile(conversation, "ctg1.trc");
    host.SetTimestamp("2026-12-22 16:41:03.125");
    TracePrintf(&conversation.context, "locked send mutex");
    const std::vector<TraceLine> lines = host.Traces();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "2026-12-22 16:41:03.125 [-2147483647:192.0.2.10:40001] locked send mutex")
        << "the number is printed signed";
    EXPECT_EQ(lines[0].file, "ctg1.trc");
    ReleaseTraceFile(conversation.context.connectorData);
}

TEST_F(TraceWriter, PercentSignsOfThePeerStandAsTheyAreAndConsumeNoArgument)
{
    // If the port text were taken as part of the pattern, its %s would consume the 12 meant for
    // the first %lu. The expected line shows both numbers still reaching their own conversions.
    Conversation &conversation = Traced({.peerAddress = "fe80::1%eth0", .peerPort = "%s%n%d"});
    TracePrintf(&conversation.context, "received %lu bytes for packet of %lu bytes", 12ul, 40ul);
    EXPECT_THAT(host.TraceTexts(),
                ElementsAre("ISC connector:  [7:fe80::1%eth0:%s%n%d] received 12 bytes for packet of 40 bytes"));
}

TEST_F(TraceWriter, PatternIsCutAt255CharactersNeverInsideAConversion)
{
    Conversation &conversation = Traced();
    const std::string header = "ISC connector:  [7:192.0.2.10:40001] ";
    // The tail after the filler is 18 characters long. Growing the filler one character at a time
    // from 200 to 259 carries the limit across every place in that tail, including the middle of
    // each conversion.
    for (size_t filler = 200; filler < 260; ++filler) {
        SCOPED_TRACE(filler);
        host.ClearRecords();
        const std::string format = std::string(filler, 'x') + "%-10.3s|%lu|%%|end";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // The pattern is built at run time, so the compiler cannot check it against the arguments.
        // They must be kept in step by hand: one text for %-10.3s and one unsigned long for %lu,
        // with %% taking none.
        TracePrintf(&conversation.context, format.c_str(), "abcdef", 5ul);
#pragma GCC diagnostic pop
        const std::vector<TraceLine> lines = host.Traces();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_LE(lines[0].pattern.size(), 255u);
        // %-10.3s takes three characters of "abcdef" and pads them to ten, hence "abc" and seven
        // blanks.
        const std::string whole = header + std::string(filler, 'x') + "abc       |5|%|end";
        // The line is the whole line cut where the pattern was cut, with no
        // half conversion expanded from what the cut left.
        EXPECT_EQ(whole.compare(0, lines[0].text.size(), lines[0].text), 0) << lines[0].text;
        // A conversion dropped whole leaves the line shorter than the limit, so 243 characters are
        // enough. This bound keeps a writer that cuts far too early from passing the prefix check
        // above.
        EXPECT_GE(lines[0].text.size(), std::min<size_t>(whole.size(), 255 - 12));
    }
}

TEST_F(TraceWriter, RefusesBadArgumentsWithoutWriting)
{
    Conversation &bare = host.NewConversation();
    Conversation &conversation = Traced();
    EXPECT_EQ(TracePrintf(nullptr, "x"), ResultBadParameter);
    EXPECT_EQ(TracePrintf(&bare.context, "x"), ResultBadParameter);
    EXPECT_EQ(TracePrintf(&conversation.context, nullptr), ResultBadParameter);
    EXPECT_THAT(host.Traces(), IsEmpty());
    EXPECT_THAT(host.Logs(), IsEmpty());
    // The three refused calls account for all three acquisitions, so creating the two
    // conversations took the mutex not once.
    EXPECT_EQ(host.MutexAcquisitions(traceMutex), 3u) << "the mutex is taken before any check";
}

TEST_F(TraceWriter, ReturnsTheWritersResultAndAllocatesNothing)
{
    Conversation &conversation = Traced();
    SetTraceFile(conversation, "ctg1.trc");
    // Copying the file name above allocated a block. Clearing the records here makes MallocCount()
    // below cover the TracePrintf calls alone.
    host.ClearRecords();
    // The prepared result serves one call only: the first TracePrintf returns it and the second is
    // back to ResultOk.
    host.Next(Service::FormatAndWriteV, {.result = ResultCommsError});
    EXPECT_EQ(TracePrintf(&conversation.context, "OrvCall(CONVERSE) returned %d", -1), ResultCommsError);
    EXPECT_EQ(TracePrintf(&conversation.context, "unlocking send mutex"), ResultOk);
    EXPECT_EQ(host.MallocCount(), 0u);
    ReleaseTraceFile(conversation.context.connectorData);
}

TEST_F(TraceWriter, StepLinesAreFormattedOnlyWhileTheLineTraceIsOn)
{
    Conversation &conversation = Traced();
    // The macro looks at traceEnabled before anything is formatted. TracePrintf itself does not:
    // the other tests get their lines without ever setting the switch.
    TRACE_LINE(&conversation.context, "sending %lu bytes", 1ul);
    EXPECT_EQ(host.FormatCount(), 0u);
    conversation.context.connectorData->traceEnabled = 1;
    TRACE_LINE(&conversation.context, "sending %lu bytes", 1ul);
    EXPECT_THAT(host.TraceTexts(), ElementsAre(StartsWith("ISC connector:  [7:")));
}

// The driver thread replaces the trace file while region threads write lines
// for the same conversation: no line ever reads a released name.
TEST_F(TraceWriter, FileReplacedWhileOtherThreadsWriteLines)
{
    Conversation &conversation = Traced();
    constexpr int writers = 4;
    constexpr int linesPerWriter = 300;
    std::atomic<int> writersDone{0};

    std::vector<std::thread> threads;
    // Each writer takes w by value, because the loop changes it while the threads run; everything
    // else is shared by reference and outlives them through the join below.
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            for (int i = 0; i < linesPerWriter; ++i)
                TracePrintf(&conversation.context, "writer %d line %d", w, i);
            writersDone.fetch_add(1);
        });
    // Neighbouring entries differ, so each refresh really changes the name: pass 0 sets a.trc,
    // pass 1 sets b.trc, pass 2 removes the item, and pass 3 starts over.
    const char *names[] = {"a.trc", "b.trc", nullptr};
    // Replacing goes on for as long as a writer is busy, so the two overlap. The bound of 100000
    // ends the loop even if a writer never finishes.
    for (int refresh = 0; writersDone.load() < writers && refresh < 100000; ++refresh) {
        if (const char *name = names[refresh % 3])
            conversation.SetStore("Trace", "file", name);
        else
            conversation.RemoveStore("Trace", "file");
        configStamp.store(refresh + 1);
        RefreshTraceSettings(&conversation.context);
    }
    for (std::thread &thread : threads)
        thread.join();

    // Read only after the joins, when no thread can add a line any more. Four writers of 300 lines
    // each must have left 1200, none lost or doubled.
    const std::vector<TraceLine> lines = host.Traces();
    EXPECT_EQ(lines.size(), static_cast<size_t>(writers * linesPerWriter));
    // A name read after its release could show up as some other text, so only the two names and
    // the empty one are accepted.
    for (const TraceLine &line : lines)
        EXPECT_TRUE(line.file == "" || line.file == "a.trc" || line.file == "b.trc") << line.file;
    ReleaseTraceFile(conversation.context.connectorData);
}

} // namespace
} // namespace scripted
