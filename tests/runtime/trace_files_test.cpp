// One trace file shared by many conversations at once: each thread's lines
// and dumps whole and in their order, a line handed on from one thread to
// another after the line that handed it on; files bounded by their size and
// the files kept; the dump cap; and files that cannot be written.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ostrin/file_rotation.h"
#include "platform/ostrin/trace_output.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/runtime/trace_support.h"

namespace runtime_test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

using TraceFilesTest = RuntimeTest;

// The size and files kept for one test; unbounded again after it.
class RotationLimitFor {
public:
    explicit RotationLimitFor(ostrin::RotationLimit limit) { ostrin::SetRotationLimit(limit); }
    ~RotationLimitFor() { ostrin::SetRotationLimit({0, 1}); }
};

class DumpMaxFor {
public:
    explicit DumpMaxFor(uint64_t bytes) { ostrin::SetTraceDumpMax(bytes); }
    ~DumpMaxFor() { ostrin::SetTraceDumpMax(0); }
};

size_t CountLines(const std::vector<std::string> &lines, const std::string &text)
{
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string &line) {
        return line.find(text) != std::string::npos;
    }));
}

// A dump line of 16 bytes that are all `byte`, as xxd shows it.
std::string DumpLineOf(const std::string &before, unsigned offset, char byte)
{
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04x: ", offset);
    char pair[8];
    std::snprintf(pair, sizeof pair, "%02x%02x", static_cast<unsigned char>(byte), static_cast<unsigned char>(byte));
    std::string line = before + hex;
    for (int group = 0; group < 8; ++group)
        line += std::string(group == 0 ? "" : " ") + pair;
    return line + "  " + std::string(16, byte);
}

// What one thread traces, in its order: each item a line, or a dump's run
// of lines, which no other line may enter.
struct Traced {
    std::vector<std::string> lines;
    std::vector<size_t> runs; // at each run's first line, its length; 0 inside a run
};

// Thread t's i-th call: a line, and every third one a dump after it (a
// large one every 99th, over more than one block).
void TraceAs(const std::string &trace, int t, int i, Traced *expected)
{
    const std::string filler(80, static_cast<char>('a' + t % 26));
    if (expected == nullptr) {
        EXPECT_EQ(WriteTraceLine(trace.c_str(), "t%02d line %04d %s end", t, i, filler.c_str()), ResultOk);
    } else {
        char line[160];
        std::snprintf(line, sizeof line, "t%02d line %04d %s end", t, i, filler.c_str());
        expected->lines.emplace_back(line);
        expected->runs.push_back(1);
    }
    if (i % 3 != 0)
        return;
    const size_t bytes = i % 99 == 0 ? 16 * 1024 : 64;
    char before[32];
    std::snprintf(before, sizeof before, "t%02d dump %04d ", t, i);
    if (expected == nullptr) {
        const std::vector<uint8_t> data(bytes, static_cast<uint8_t>('A' + t % 26));
        const std::string prefix = std::string(before) + "%04x: ";
        EXPECT_EQ(QxHexDump(trace.c_str(), prefix.c_str(), data.data(), static_cast<uint32_t>(bytes)), ResultOk);
        return;
    }
    for (size_t offset = 0; offset < bytes; offset += 16) {
        expected->lines.push_back(DumpLineOf(before, static_cast<unsigned>(offset), static_cast<char>('A' + t % 26)));
        expected->runs.push_back(offset == 0 ? bytes / 16 : 0);
    }
}

// Sixteen threads trace lines and dumps into one file at once: in the file
// each thread's lines are all there, whole and in order, and each dump's
// lines stand together.
TEST_F(TraceFilesTest, ManyThreadsKeepEachThreadsLinesAndDumpsWholeAndInOrder)
{
    constexpr int writers = 16;
    constexpr int calls = 300;
    const std::string trace = Path("trace.log");
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i)
                TraceAs(trace, t, i, nullptr);
        });
    std::vector<Traced> expected(writers);
    for (int t = 0; t < writers; ++t)
        for (int i = 0; i < calls; ++i)
            TraceAs(trace, t, i, &expected[t]);
    for (std::thread &thread : threads)
        thread.join();
    ostrin::FlushTraceFiles();

    const std::vector<std::string> lines = FileLines(trace);
    std::vector<size_t> seen(writers, 0);
    for (size_t at = 0; at < lines.size();) {
        int t = -1;
        ASSERT_EQ(std::sscanf(lines[at].c_str(), "t%d ", &t), 1) << "line " << at << ": " << lines[at];
        ASSERT_TRUE(t >= 0 && t < writers && seen[t] < expected[t].lines.size()) << lines[at];
        const size_t run = expected[t].runs[seen[t]];
        ASSERT_NE(run, 0u) << "line " << at << " is inside a dump of thread " << t << ": " << lines[at];
        for (size_t k = 0; k < run; ++k, ++at, ++seen[t]) {
            ASSERT_LT(at, lines.size());
            ASSERT_EQ(lines[at], expected[t].lines[seen[t]]) << "line " << at << ", item " << seen[t] << " of thread " << t;
        }
    }
    for (int t = 0; t < writers; ++t)
        EXPECT_EQ(seen[t], expected[t].lines.size()) << "thread " << t;
    EXPECT_THAT(LogLines(), IsEmpty());
}

// Pairs of threads hand a turn back and forth, each tracing before it hands
// it on (a conversation's own thread and its region's thread): in the file
// each pair's lines alternate exactly as they were traced.
TEST_F(TraceFilesTest, ALineTracedAfterAnotherThreadsLineFollowsItInTheFile)
{
    constexpr int pairs = 4;
    constexpr int rounds = 500;
    const std::string trace = Path("trace.log");
    std::vector<std::atomic<int>> turns(pairs); // even: the first's turn, odd: the second's
    std::vector<std::thread> threads;
    for (int p = 0; p < pairs; ++p)
        for (int side = 0; side < 2; ++side)
            threads.emplace_back([&, p, side] {
                std::atomic<int> &turn = turns[p];
                for (int i = 0; i < rounds; ++i) {
                    const int mine = 2 * i + side;
                    for (int now = turn.load(); now != mine; now = turn.load())
                        turn.wait(now);
                    EXPECT_EQ(WriteTraceLine(trace.c_str(), "pair %d %c %d", p, side == 0 ? 'A' : 'B', i), ResultOk);
                    turn.store(mine + 1);
                    turn.notify_all();
                }
            });
    for (std::thread &thread : threads)
        thread.join();
    ostrin::FlushTraceFiles();

    std::vector<std::vector<std::string>> seen(pairs);
    for (const std::string &line : FileLines(trace)) {
        int p = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "pair %d ", &p), 1) << line;
        ASSERT_TRUE(p >= 0 && p < pairs) << line;
        seen[p].push_back(line);
    }
    for (int p = 0; p < pairs; ++p) {
        std::vector<std::string> alternating;
        for (int i = 0; i < rounds; ++i)
            for (const char side : {'A', 'B'})
                alternating.push_back("pair " + std::to_string(p) + " " + side + " " + std::to_string(i));
        EXPECT_THAT(seen[p], ElementsAreArray(alternating)) << "pair " << p;
    }
}

constexpr size_t lineBytes = 20; // with its line end

std::string Numbered(size_t i)
{
    char line[32];
    std::snprintf(line, sizeof line, "line %06zu .......", i % 1000000);
    return line;
}

std::string Rotated(const std::string &trace, uint32_t number)
{
    return number == 0 ? trace : trace + "." + std::to_string(number);
}

struct Rotation {
    const char *name;
    uint64_t maxSize;
    uint32_t keep;
    size_t lines;
    size_t flushEvery; // 0: one pass for all of them
};

// Lines of one length into a file bounded at maxSize: each file full but
// for the newest, none larger than maxSize, FILE.keep the oldest kept, and
// the files from the oldest to FILE the newest lines, in order, none lost
// between them.
TEST_F(TraceFilesTest, AFileIsRotatedAtItsSizeBetweenLinesKeepingTheNewest)
{
    const Rotation rotations[] = {
        {"exactlyFull", 10 * lineBytes, 1, 10, 1},
        {"oneLinePast", 10 * lineBytes, 1, 11, 1},
        {"oneLinePastInOnePass", 10 * lineBytes, 1, 11, 0},
        {"sizeBetweenLines", 10 * lineBytes + 5, 1, 11, 1},
        {"keepTwoOfMany", 10 * lineBytes, 2, 100, 7},
        {"keepTwoOfManyInOnePass", 10 * lineBytes, 2, 100, 0},
        {"keepNone", 10 * lineBytes, 0, 25, 3},
    };
    for (const Rotation &rotation : rotations) {
        SCOPED_TRACE(rotation.name);
        const RotationLimitFor limit({rotation.maxSize, rotation.keep});
        const std::string trace = Path(std::string(rotation.name) + ".log");
        for (size_t i = 0; i < rotation.lines; ++i) {
            ASSERT_EQ(WriteTraceLine(trace.c_str(), "%s", Numbered(i).c_str()), ResultOk);
            if (rotation.flushEvery != 0 && (i + 1) % rotation.flushEvery == 0)
                ostrin::FlushTraceFiles();
        }
        ostrin::FlushTraceFiles();

        const size_t perFile = rotation.maxSize / lineBytes;
        const size_t files = (rotation.lines + perFile - 1) / perFile;
        const auto kept = static_cast<uint32_t>(std::min<size_t>(files - 1, rotation.keep));
        EXPECT_FALSE(std::filesystem::exists(Rotated(trace, kept + 1))) << "beyond the files kept";
        std::vector<std::string> newest;
        for (uint32_t number = kept + 1; number-- > 0;) {
            const std::string file = Rotated(trace, number);
            ASSERT_TRUE(std::filesystem::exists(file)) << file;
            EXPECT_LE(std::filesystem::file_size(file), rotation.maxSize) << file;
            const std::vector<std::string> lines = FileLines(file);
            if (number != 0) {
                EXPECT_THAT(lines, SizeIs(perFile)) << file;
            }
            newest.insert(newest.end(), lines.begin(), lines.end());
        }
        const size_t inFile = (rotation.lines - 1) % perFile + 1;
        std::vector<std::string> expected;
        for (size_t i = rotation.lines - inFile - kept * perFile; i < rotation.lines; ++i)
            expected.push_back(Numbered(i));
        EXPECT_THAT(newest, ElementsAreArray(expected));
    }
    EXPECT_THAT(LogLines(), IsEmpty());
}

// A line longer than the size has a file of its own: whole, never cut.
TEST_F(TraceFilesTest, ALineLongerThanTheSizeHasAFileOfItsOwn)
{
    const RotationLimitFor limit({50, 3});
    const std::string trace = Path("trace.log");
    const std::string longLine(100, 'L');
    for (const std::string &line : {std::string("before"), longLine, std::string("after")})
        ASSERT_EQ(WriteTraceLine(trace.c_str(), "%s", line.c_str()), ResultOk);
    ostrin::FlushTraceFiles();
    EXPECT_THAT(FileLines(trace + ".2"), ElementsAre("before"));
    EXPECT_THAT(FileLines(trace + ".1"), ElementsAre(longLine));
    EXPECT_THAT(FileLines(trace), ElementsAre("after"));
}

// Eight threads trace into a file rotated again and again: every file is
// within the size, and read from the oldest to FILE they hold every line of
// every thread, each thread's in order.
TEST_F(TraceFilesTest, RotationsUnderManyThreadsLoseNoLineAndKeepEachThreadsOrder)
{
    constexpr int writers = 8;
    constexpr size_t lines = 500;
    constexpr uint32_t keep = 1000; // more than are made: none removed
    const RotationLimitFor limit({4096, keep});
    const std::string trace = Path("trace.log");
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t)
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < lines; ++i)
                EXPECT_EQ(WriteTraceLine(trace.c_str(), "t%d %04zu %s", t, i, std::string(40, 'x').c_str()), ResultOk);
        });
    for (std::thread &thread : threads)
        thread.join();
    ostrin::FlushTraceFiles();

    uint32_t oldest = 0;
    while (std::filesystem::exists(Rotated(trace, oldest + 1)))
        ++oldest;
    ASSERT_GT(oldest, 10u) << "the file was hardly rotated";
    ASSERT_LT(oldest, keep);
    std::vector<size_t> seen(writers, 0);
    for (uint32_t number = oldest + 1; number-- > 0;) {
        const std::string file = Rotated(trace, number);
        EXPECT_LE(std::filesystem::file_size(file), 4096u) << file;
        for (const std::string &line : FileLines(file)) {
            int t = -1;
            size_t i = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "t%d %zu ", &t, &i), 2) << line;
            ASSERT_TRUE(t >= 0 && t < writers) << line;
            ASSERT_EQ(i, seen[t]++) << "in " << file << ": " << line;
            ASSERT_EQ(line.size(), 48u) << line;
        }
    }
    EXPECT_THAT(seen, ::testing::Each(lines));
    EXPECT_THAT(LogLines(), IsEmpty());
}

// FILE.1 is a folder that is not empty: the rename fails, is logged once,
// and the trace goes on in FILE, nothing lost.
TEST_F(TraceFilesTest, ARotationThatCannotRenameIsLoggedOnceAndTheFileGoesOn)
{
    const RotationLimitFor limit({10 * lineBytes, 1});
    const std::string trace = Path("trace.log");
    std::filesystem::create_directory(trace + ".1");
    std::ofstream(trace + ".1/held") << "held\n";
    std::vector<std::string> expected;
    for (size_t i = 0; i < 55; ++i) {
        ASSERT_EQ(WriteTraceLine(trace.c_str(), "%s", Numbered(i).c_str()), ResultOk);
        expected.push_back(Numbered(i));
        if (i % 4 == 3)
            ostrin::FlushTraceFiles();
    }
    ostrin::FlushTraceFiles();
    EXPECT_THAT(FileLines(trace), ElementsAreArray(expected));
    EXPECT_THAT(LogLines(), ElementsAre(HasSubstr("ostrin: cannot rotate the trace file " + trace + ": ")));
}

// A dump capped at trace_dump_max: its first bytes, then one line at the
// offset where it stops saying how many were left out.
TEST_F(TraceFilesTest, ADumpShowsTheBytesUpToTheCapThenHowManyWereLeftOut)
{
    uint8_t packet[100];
    for (size_t i = 0; i < sizeof packet; ++i)
        packet[i] = static_cast<uint8_t>('A' + i % 26);
    const std::string whole = Path("whole.log");
    ASSERT_EQ(QxHexDump(whole.c_str(), "7<%04x: ", packet, sizeof packet), ResultOk);
    ostrin::FlushTraceFiles();
    const std::vector<std::string> all = FileLines(whole);
    ASSERT_THAT(all, SizeIs(7));

    struct Cap {
        uint64_t bytes;
        std::vector<std::string> lines;
    };
    const Cap caps[] = {
        {32, {all[0], all[1], "7<0020: (68 more bytes not dumped: trace_dump_max is 32)"}},
        {0, all},
        {100, all},
        {1000, all},
    };
    for (const Cap &cap : caps) {
        const DumpMaxFor dumpMax(cap.bytes);
        const std::string trace = Path("capped-" + std::to_string(cap.bytes) + ".log");
        ASSERT_EQ(QxHexDump(trace.c_str(), "7<%04x: ", packet, sizeof packet), ResultOk);
        ostrin::FlushTraceFiles();
        EXPECT_THAT(FileLines(trace), ElementsAreArray(cap.lines)) << "cap " << cap.bytes;
    }
}

// A small file system of the test's own, mounted for its life (root only).
class SmallFileSystem {
public:
    explicit SmallFileSystem(const std::string &folder) : folder_(folder)
    {
        std::filesystem::create_directory(folder_);
        if (mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=64k") == 0)
            mounted_ = true;
        else
            error_ = std::strerror(errno);
    }
    ~SmallFileSystem()
    {
        ostrin::CloseTraceFiles(); // its file is let go of first
        if (mounted_)
            umount2(folder_.c_str(), MNT_DETACH);
    }
    bool Mounted() const { return mounted_; }
    const std::string &Error() const { return error_; }

private:
    std::string folder_;
    bool mounted_ = false;
    std::string error_;
};

// Lines until the file system is full: no call waits, the failure is logged
// once, and the file holds whole lines, the first ones, in order.
TEST_F(TraceFilesTest, AFullFileSystemIsLoggedOnceAndKeepsTheLinesBeforeIt)
{
    const SmallFileSystem small(Path("small"));
    if (!small.Mounted())
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << small.Error();
    const std::string trace = Path("small/trace.log");
    constexpr size_t mostLines = 64 * 1024 / 100 * 4; // far more than it holds
    const std::string filler(93, 'x');                  // lines of 100 bytes: none ends where the space does
    bool failed = false;
    EXPECT_TRUE(EndsWithoutWaiting(
        [&] {
            for (size_t i = 0; i < mostLines && !failed; ++i) {
                failed = WriteTraceLine(trace.c_str(), "%06zu%s", i, filler.c_str()) == ResultFailed;
                if (i % 50 == 49)
                    ostrin::FlushTraceFiles();
            }
        },
        [] {}));
    ostrin::FlushTraceFiles();
    EXPECT_TRUE(failed) << "no call returned the failure";

    std::ifstream file(trace, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n') << "the file ends inside a line";
    const std::vector<std::string> lines = FileLines(trace);
    for (size_t i = 0; i + 1 < lines.size() || (i < lines.size() && text.back() == '\n'); ++i) {
        char number[8];
        std::snprintf(number, sizeof number, "%06zu", i);
        ASSERT_EQ(lines[i], number + filler) << "line " << i;
    }
    EXPECT_THAT(LogLines(), ElementsAre(HasSubstr("ostrin: cannot write the trace to " + trace +
                                                  ": No space left on device")));
}

struct GoneFolder {
    const char *name;
    bool renamedAway; // else removed, its file first
};

// The trace file's folder goes while the file is open: every call goes on
// without failing or waiting, into the file it has; the rotations that
// cannot rename it are logged once.
TEST_F(TraceFilesTest, AFileWhoseFolderIsGoneGoesOnAndItsRotationIsLoggedOnce)
{
    for (const GoneFolder gone : {GoneFolder{"renamedAway", true}, GoneFolder{"removed", false}}) {
        SCOPED_TRACE(gone.name);
        const RotationLimitFor limit({10 * lineBytes, 1});
        const std::string folder = Path(gone.name);
        std::filesystem::create_directory(folder);
        const std::string trace = folder + "/trace.log";
        std::vector<std::string> expected;
        auto traceLines = [&](size_t count) {
            for (size_t n = 0; n < count; ++n) {
                expected.push_back(Numbered(expected.size()));
                EXPECT_EQ(WriteTraceLine(trace.c_str(), "%s", expected.back().c_str()), ResultOk);
                if (expected.size() % 4 == 0)
                    ostrin::FlushTraceFiles();
            }
            ostrin::FlushTraceFiles();
        };
        traceLines(5);
        if (gone.renamedAway) {
            std::filesystem::rename(folder, folder + ".old");
        } else {
            std::filesystem::remove(trace);
            std::filesystem::remove(folder);
        }
        EXPECT_TRUE(EndsWithoutWaiting([&] { traceLines(60); }, [] {}));
        if (gone.renamedAway) {
            EXPECT_THAT(FileLines(folder + ".old/trace.log"), ElementsAreArray(expected));
        }
        EXPECT_EQ(CountLines(LogLines(), trace), 1u) << ::testing::PrintToString(LogLines());
    }
}

} // namespace
} // namespace runtime_test
