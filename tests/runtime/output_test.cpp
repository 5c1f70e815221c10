// The host log, the access log, trace lines and hex dumps, and when they
// reach their files.
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/ostrin/access_log.h"
#include "platform/ostrin/host_log.h"
#include "platform/ostrin/trace_output.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/runtime/trace_support.h"

namespace runtime_test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using OutputTest = RuntimeTest;

// How long the flusher lets a line wait, for one test: a long bound leaves
// the other flushes to be seen alone.
class FlushBound {
public:
    explicit FlushBound(std::chrono::milliseconds bound) { ostrin::SetTraceFlushBound(bound); }
    ~FlushBound() { ostrin::SetTraceFlushBound(ostrin::traceFlushBound); }
};

constexpr std::chrono::hours neverByTheFlusher{1};

// Waits, within a generous bound, until the file has a line holding text:
// woken by every change in its directory, never by a clock.
bool WaitForLine(const std::string &path, const std::string &text)
{
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(watch, std::filesystem::path(path).parent_path().c_str(), IN_MODIFY | IN_CREATE);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto present = [&] {
        const std::vector<std::string> lines = FileLines(path);
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string &line) { return line.find(text) != std::string::npos; });
    };
    bool found = present();
    while (!found && std::chrono::steady_clock::now() < deadline) {
        pollfd changed{watch, POLLIN, 0};
        poll(&changed, 1, loopback::MillisecondsUntil(deadline));
        char events[4096];
        while (read(watch, events, sizeof events) > 0) {
        }
        found = present();
    }
    close(watch);
    return found;
}

TEST_F(OutputTest, ALogMessageIsOneLineWithATimeStamp)
{
    QxFormatAndLogMsg("ISC connector: [%lu] %s", 7ul, "no error");
    EXPECT_THAT(LogLines(),
                ElementsAre(MatchesRegex(R"([0-9]{4}-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\.[0-9]{3} )"
                                         R"(ISC connector: \[7\] no error)")));
}

// Many threads at once, to the log and to one trace file: every line whole.
TEST_F(OutputTest, LinesFromManyThreadsStayWhole)
{
    const std::string trace = Path("trace.log");
    const std::string filler(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                QxFormatAndLogMsg("thread %d line %d %s end", t, i, filler.c_str());
                WriteTraceLine(trace.c_str(), "thread %d line %d %s end", t, i, filler.c_str());
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    ostrin::FlushTraceFiles();
    const std::string whole = "thread [0-7] line [0-9]+ x{300} end";
    const std::vector<std::string> log = LogLines();
    const std::vector<std::string> traced = FileLines(trace);
    EXPECT_EQ(log.size(), 1600u);
    EXPECT_EQ(traced.size(), 1600u);
    EXPECT_THAT(log, Each(MatchesRegex(".{24}" + whole)));
    EXPECT_THAT(traced, Each(MatchesRegex(whole)));
}

TEST_F(OutputTest, ATraceFileIsAppendedToAndAnUnopenableOneIsLoggedOnce)
{
    const std::string trace = Path("kept.log");
    {
        std::ofstream earlier(trace);
        earlier << "earlier\n";
    }
    EXPECT_EQ(WriteTraceLine(trace.c_str(), "first %d", 1), ResultOk);
    EXPECT_EQ(WriteTraceLine(trace.c_str(), "second %d", 2), ResultOk);
    ostrin::FlushTraceFiles();
    EXPECT_THAT(FileLines(trace), ElementsAre("earlier", "first 1", "second 2"));

    const std::string nowhere = Path("no/such/dir/trace.log");
    EXPECT_EQ(WriteTraceLine(nowhere.c_str(), "lost"), ResultFailed);
    EXPECT_EQ(WriteTraceLine(nowhere.c_str(), "lost"), ResultFailed);
    EXPECT_THAT(LogLines(), ElementsAre(MatchesRegex(".*ostrin: cannot open trace file .*no/such/dir/trace.log: "
                                                     "No such file or directory")));
}

TEST_F(OutputTest, XxdRebuildsTheDumpedBytesOnceThePrefixIsCutOff)
{
    // A packet's dump, and one longer than the host writes in one piece.
    for (const size_t size : {size_t{1000}, size_t{100000}}) {
        Bytes packet(size);
        for (size_t i = 0; i < packet.size(); ++i)
            packet[i] = static_cast<uint8_t>((i * 37) ^ (i >> 3));
        const std::string dump = Path("dump-" + std::to_string(size) + ".log");
        ASSERT_EQ(QxHexDump(dump.c_str(), "0042<%04x: ", packet.data(), static_cast<uint32_t>(packet.size())),
                  ResultOk);
        ostrin::FlushTraceFiles();
        EXPECT_EQ(FileLines(dump).size(), (size + 15) / 16);
        const std::string rebuilt = Path("rebuilt-" + std::to_string(size) + ".bin");
        const std::string command = "cut -c6- '" + dump + "' | xxd -r > '" + rebuilt + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::ifstream file(rebuilt, std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, packet) << size << " bytes";
    }
}

// Lines wait in their file's block until something writes it out: a flush,
// the end of a conversation, the files' closing.
TEST_F(OutputTest, BufferedLinesReachTheFileAtEachFlush)
{
    const FlushBound bound(neverByTheFlusher);
    const std::vector<std::pair<std::string, std::function<void()>>> flushes = {
        {"flush", [] { ostrin::FlushTraceFiles(); }},
        {"release",
         [this] {
             Connection connection = Connect();
             Release(connection);
         }},
        {"close", [] { ostrin::CloseTraceFiles(); }},
    };
    for (const auto &[name, flush] : flushes) {
        const std::string trace = Path(name + ".log");
        EXPECT_EQ(WriteTraceLine(trace.c_str(), "first at %s", name.c_str()), ResultOk);
        const uint8_t bytes[] = {'d', 'u', 'm', 'p'};
        EXPECT_EQ(QxHexDump(trace.c_str(), "%04x: ", bytes, sizeof bytes), ResultOk);
        EXPECT_THAT(FileLines(trace), ElementsAre()) << name;
        flush();
        const std::string dumped = "0000: 6475 6d70" + std::string(32, ' ') + "dump";
        EXPECT_THAT(FileLines(trace), ElementsAre("first at " + name, dumped)) << name;
    }
}

TEST_F(OutputTest, StandardOutputIsGatheredAlike)
{
    const FlushBound bound(neverByTheFlusher);
    const std::string captured = Path("stdout.log");
    std::fflush(stdout);
    const int kept = dup(STDOUT_FILENO);
    {
        std::ofstream create(captured);
    }
    FILE *file = std::fopen(captured.c_str(), "a");
    ASSERT_NE(file, nullptr);
    dup2(fileno(file), STDOUT_FILENO);
    std::fclose(file);
    EXPECT_EQ(WriteTraceLine(nullptr, "to standard output %d", 1), ResultOk);
    const std::vector<std::string> beforeFlush = FileLines(captured);
    ostrin::FlushTraceFiles();
    dup2(kept, STDOUT_FILENO);
    close(kept);
    EXPECT_THAT(beforeFlush, ElementsAre());
    EXPECT_THAT(FileLines(captured), ElementsAre("to standard output 1"));
}

// A text larger than the block goes straight out, after what the block held
// and before what comes after it.
TEST_F(OutputTest, ATextLargerThanTheBlockKeepsItsPlace)
{
    const FlushBound bound(neverByTheFlusher);
    const std::string trace = Path("large.log");
    const std::string large(100 * 1024, 'L');
    EXPECT_EQ(WriteTraceLine(trace.c_str(), "before"), ResultOk);
    EXPECT_EQ(WriteTraceLine(trace.c_str(), "%s", large.c_str()), ResultOk);
    EXPECT_EQ(WriteTraceLine(trace.c_str(), "after"), ResultOk);
    EXPECT_THAT(FileLines(trace), ElementsAre("before", large));
    ostrin::FlushTraceFiles();
    EXPECT_THAT(FileLines(trace), ElementsAre("before", large, "after"));
}

// With nothing else happening, the flusher writes a line out by itself.
TEST_F(OutputTest, ALineWithNothingAfterItReachesTheFile)
{
    const std::string trace = Path("alone.log");
    EXPECT_EQ(WriteTraceLine(trace.c_str(), "the last line for a while"), ResultOk);
    EXPECT_TRUE(WaitForLine(trace, "the last line for a while"));
}

// The flusher meets the failure and the file's next call returns it; a call
// that meets it itself returns it at once; the log has it once.
TEST_F(OutputTest, AFailedWriteIsLoggedOnceAndReturned)
{
    const char *full = "/dev/full";
    EXPECT_EQ(WriteTraceLine(full, "kept in the block"), ResultOk);
    ASSERT_TRUE(WaitForLine(Path("host.log"), "cannot write the trace"));
    EXPECT_EQ(WriteTraceLine(full, "after the flusher failed"), ResultFailed);
    const std::string large(100 * 1024, 'L');
    EXPECT_EQ(WriteTraceLine(full, "%s", large.c_str()), ResultFailed);
    const uint8_t bytes[16] = {};
    EXPECT_EQ(QxHexDump(full, "%04x: ", bytes, sizeof bytes), ResultOk);
    ostrin::FlushTraceFiles();
    EXPECT_EQ(QxHexDump(full, "%04x: ", bytes, sizeof bytes), ResultFailed);
    EXPECT_THAT(LogLines(), ElementsAre(MatchesRegex(".*ostrin: cannot write the trace to /dev/full: "
                                                     "No space left on device")));
}

// Everything the reading end has now, without waiting for more.
std::string ReadAvailable(int reader)
{
    std::string text;
    char bytes[65536];
    ssize_t count = 0;
    while ((count = read(reader, bytes, sizeof bytes)) > 0)
        text.append(bytes, static_cast<size_t>(count));
    return text;
}

std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

int ReaderOf(const std::string &fifo)
{
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(reader, 0);
    return reader;
}

// Standard output into a pipe whose reading end the test holds, for the
// helper's life; the reading end does not wait.
class StandardOutputPiped {
public:
    StandardOutputPiped()
    {
        std::fflush(stdout);
        kept_ = dup(STDOUT_FILENO);
        int ends[2] = {-1, -1};
        if (pipe2(ends, O_CLOEXEC) != 0)
            return;
        fcntl(ends[0], F_SETFL, O_NONBLOCK);
        dup2(ends[1], STDOUT_FILENO);
        close(ends[1]);
        reader_ = ends[0];
    }
    ~StandardOutputPiped()
    {
        dup2(kept_, STDOUT_FILENO);
        close(kept_);
        close(reader_);
    }
    int Reader() const { return reader_; }

private:
    int kept_ = -1;
    int reader_ = -1;
};

constexpr int outrunningLines = 20000;

// The line the tests write i-th, as the destination shows it.
std::string NumberedLine(size_t i)
{
    char number[32];
    std::snprintf(number, sizeof number, "line %06zu ", i);
    return number + std::string(100, 'x');
}

// What a destination that took nothing for a while got, once it took again.
struct CaughtUp {
    bool wroteWithoutWaiting = false;
    bool flagsKept = true; // standard output's own description stays as it was
    std::vector<std::string> received;
};

// Far more lines than the destination and the host hold, with nothing read;
// then all it holds is read, flush by flush, until it has caught up, and one
// line more.
CaughtUp OutrunAndCatchUp(const char *file, int reader)
{
    CaughtUp seen;
    const std::string filler(100, 'x');
    seen.wroteWithoutWaiting = EndsWithoutWaiting(
        [&] {
            for (int i = 0; i < outrunningLines; ++i)
                WriteTraceLine(file, "line %06d %s", i, filler.c_str());
        },
        [&] { ReadAvailable(reader); });
    seen.flagsKept = (fcntl(STDOUT_FILENO, F_GETFL) & O_NONBLOCK) == 0;
    std::string text;
    for (int round = 0; round < 100 && text.find("could not keep up") == std::string::npos; ++round) {
        text += ReadAvailable(reader);
        ostrin::FlushTraceFiles();
    }
    WriteTraceLine(file, "after catching up");
    ostrin::FlushTraceFiles();
    text += ReadAvailable(reader);
    seen.received = SplitLines(text);
    return seen;
}

// The lines kept are the first ones, whole and in order; then the count of
// those left out, which the log has too; then what came after.
void ExpectCaughtUp(const CaughtUp &seen, const std::string &destination, const std::vector<std::string> &log)
{
    EXPECT_TRUE(seen.wroteWithoutWaiting) << "a trace call waited for its destination";
    EXPECT_TRUE(seen.flagsKept) << "standard output's open file description was made non-blocking";
    ASSERT_GE(seen.received.size(), 2u);
    const size_t kept = seen.received.size() - 2;
    for (size_t i = 0; i < kept; ++i)
        ASSERT_EQ(seen.received[i], NumberedLine(i));
    EXPECT_LT(kept, static_cast<size_t>(outrunningLines));
    const std::string note = "ostrin: trace output to " + destination + " could not keep up: " +
                             std::to_string(outrunningLines - kept) + " lines left out";
    EXPECT_EQ(seen.received[kept], note);
    EXPECT_EQ(seen.received[kept + 1], "after catching up");
    EXPECT_THAT(log, ElementsAre(HasSubstr("ostrin: trace output to " + destination +
                                           " does not keep up: lines are left out until it has taken what is held"),
                                 HasSubstr(note)));
}

// A FIFO that nobody reads and standard output piped to a reader that reads
// nothing: no call waits, and the lines past what the host holds are left
// out and counted, in the log and in the trace where they are missing.
TEST_F(OutputTest, ADestinationThatTakesNothingNeverHoldsUpATraceCall)
{
    const FlushBound bound(neverByTheFlusher);
    const std::string fifo = Path("trace.fifo");
    const int reader = ReaderOf(fifo);
    const CaughtUp seen = OutrunAndCatchUp(fifo.c_str(), reader);
    ExpectCaughtUp(seen, fifo, LogLines());
    close(reader);
}

TEST_F(OutputTest, StandardOutputThatTakesNothingNeverHoldsUpATraceCall)
{
    const FlushBound bound(neverByTheFlusher);
    CaughtUp seen;
    {
        // Nothing is asserted while standard output is the test's pipe: a
        // failure would be printed into it.
        const StandardOutputPiped piped;
        seen = OutrunAndCatchUp(nullptr, piped.Reader());
    }
    ExpectCaughtUp(seen, "standard output", LogLines());
}

// A reader that falls behind and reads again later gets every line that fit
// in what the host holds: the flusher writes them out without another call.
TEST_F(OutputTest, ADestinationThatFallsBehindGetsWhatWasHeldFromTheFlusher)
{
    const std::string fifo = Path("trace.fifo");
    const int reader = ReaderOf(fifo);
    constexpr size_t lines = 2000; // about 220 KiB: more than the FIFO takes, less than the host holds
    for (size_t i = 0; i < lines; ++i)
        WriteTraceLine(fifo.c_str(), "%s", NumberedLine(i).c_str());
    ostrin::FlushTraceFiles();
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + loopback::generous;
    while (std::count(text.begin(), text.end(), '\n') < static_cast<long>(lines)) {
        pollfd readable{reader, POLLIN, 0};
        if (poll(&readable, 1, loopback::MillisecondsUntil(deadline)) != 1)
            break;
        text += ReadAvailable(reader);
    }
    close(reader);
    const std::vector<std::string> received = SplitLines(text);
    ASSERT_EQ(received.size(), lines);
    for (size_t i = 0; i < lines; ++i)
        ASSERT_EQ(received[i], NumberedLine(i));
    EXPECT_THAT(LogLines(), ElementsAre());
}

// A FIFO without a reader is a trace file that cannot be opened: at once,
// logged once, and tried again at the next reopen, which finds its reader.
TEST_F(OutputTest, AFifoWithoutAReaderFailsAtOnceAndIsOpenedAgainAtTheReopen)
{
    const std::string fifo = Path("trace.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int reader = -1;
    int32_t results[2] = {};
    EXPECT_TRUE(EndsWithoutWaiting(
        [&] {
            results[0] = WriteTraceLine(fifo.c_str(), "lost");
            results[1] = WriteTraceLine(fifo.c_str(), "lost");
        },
        [&] {
            if (reader < 0)
                reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ReadAvailable(reader);
        }))
        << "opening a FIFO without a reader waited for one";
    EXPECT_THAT(results, Each(ResultFailed));
    const std::string cannotOpen = "ostrin: cannot open trace file " + fifo + ": No such device or address";
    EXPECT_THAT(LogLines(), ElementsAre(HasSubstr(cannotOpen)));
    ostrin::ReopenTraceFiles();
    EXPECT_THAT(LogLines(), ElementsAre(HasSubstr(cannotOpen), HasSubstr(cannotOpen)));

    if (reader < 0)
        reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ostrin::ReopenTraceFiles();
    EXPECT_EQ(WriteTraceLine(fifo.c_str(), "found"), ResultOk);
    ostrin::FlushTraceFiles();
    EXPECT_EQ(ReadAvailable(reader), "found\n");
    EXPECT_EQ(LogLines().size(), 2u);
    close(reader);
}

// The access log on a FIFO that nobody reads: no conversation's end waits
// for it; once it has caught up, a line says how many were left out, and
// every line before that one is whole.
TEST_F(OutputTest, AnAccessLogThatTakesNothingNeverHoldsUpAConversation)
{
    const std::string fifo = Path("access.fifo");
    const int reader = ReaderOf(fifo);
    Configure([&](ostrin::HostConfig &c) { c.accessLog = fifo; });
    constexpr size_t conversations = 3000;
    std::atomic<size_t> ended{0};
    const bool withoutWaiting = EndsWithoutWaiting(
        [&] {
            for (size_t i = 0; i < conversations; ++i) {
                Connection connection = Connect();
                Release(connection);
                ++ended;
            }
        },
        [&] { ReadAvailable(reader); }, &ended);
    std::string text;
    size_t after = 0; // conversations ended while it catches up
    for (; after < 100 && text.find("could not keep up") == std::string::npos; ++after) {
        text += ReadAvailable(reader);
        Connection connection = Connect(2);
        Release(connection);
    }
    text += ReadAvailable(reader);
    ostrin::UseAccessLog({});
    close(reader);

    EXPECT_TRUE(withoutWaiting) << "a conversation's end waited for the access log";
    const std::vector<std::string> received = SplitLines(text);
    const auto note = std::find_if(received.begin(), received.end(), [](const std::string &line) {
        return line.find("the access log could not keep up: ") != std::string::npos;
    });
    ASSERT_NE(note, received.end());
    const auto kept = static_cast<size_t>(note - received.begin());
    EXPECT_LT(kept, conversations);
    // Ended by the host before a request: by neither peer nor host rule.
    EXPECT_THAT(std::vector<std::string>(received.begin(), note),
                Each(AllOf(HasSubstr(" endpoint=CTG1 peer=127.0.0.1:"),
                           HasSubstr(" requests=0 bytes_in=0 bytes_out=0 duration="), EndsWith(" end=other"))));
    const std::vector<std::string> written(note + 1, received.end());
    EXPECT_THAT(written, Each(HasSubstr(" endpoint=ISC1 ")));
    EXPECT_EQ(note->substr(24), "the access log could not keep up: " +
                                    std::to_string(conversations + after - kept - written.size()) + " lines left out");
}

// The log on a FIFO that nobody reads: no line waits, and once it has
// caught up a line says how many were left out.
TEST_F(OutputTest, ALogThatTakesNothingNeverHoldsUpALine)
{
    const std::string fifo = Path("log.fifo");
    const int reader = ReaderOf(fifo);
    ASSERT_EQ(ostrin::OpenHostLog(fifo), "");
    const std::string filler(100, 'x');
    constexpr int lines = 5000;
    const bool withoutWaiting = EndsWithoutWaiting(
        [&] {
            for (int i = 0; i < lines; ++i)
                QxFormatAndLogMsg("line %06d %s", i, filler.c_str());
        },
        [&] { ReadAvailable(reader); });
    std::string text;
    for (int round = 0; round < 100 && text.find("could not keep up") == std::string::npos; ++round) {
        text += ReadAvailable(reader);
        QxFormatAndLogMsg("after catching up");
    }
    text += ReadAvailable(reader);
    ASSERT_EQ(ostrin::OpenHostLog(Path("host.log")), "");
    close(reader);

    EXPECT_TRUE(withoutWaiting) << "a log line waited for the log's destination";
    const std::vector<std::string> received = SplitLines(text);
    const auto note = std::find_if(received.begin(), received.end(), [](const std::string &line) {
        return line.find("ostrin: the log could not keep up: ") != std::string::npos;
    });
    ASSERT_NE(note, received.end());
    const auto kept = static_cast<size_t>(note - received.begin());
    for (size_t i = 0; i < kept; ++i)
        ASSERT_EQ(received[i].substr(24), NumberedLine(i));
    EXPECT_EQ(note->substr(24), "ostrin: the log could not keep up: " + std::to_string(lines - kept) + " lines left out");
    EXPECT_THAT(std::vector<std::string>(note + 1, received.end()), Each(HasSubstr("after catching up")));
    EXPECT_LT(kept, static_cast<size_t>(lines));
}

} // namespace
} // namespace runtime_test
