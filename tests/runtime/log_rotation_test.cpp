// The host log and the access log kept to [host] trace_max_size: each file
// cut between lines before the line that would pass the size, the newest
// trace_keep files kept in order, and a rotation that cannot rename told once
// while the log goes on in the file it has.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/ostrin/file_rotation.h"
#include "tests/runtime/runtime_fixture.h"

namespace runtime_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;

// The time stamp every line of the logs begins with.
constexpr size_t stampLength = 24;

// Messages of one length, numbered.
std::string Message(int number)
{
    char text[64];
    std::snprintf(text, sizeof text, "line %06d %s", number, std::string(30, 'x').c_str());
    return text;
}

const size_t lineLength = stampLength + Message(0).size() + 1;

std::string Contents(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool Exists(const std::string &path)
{
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// The file's lines without their time stamps.
std::vector<std::string> Messages(const std::string &path)
{
    std::vector<std::string> messages;
    for (const std::string &line : FileLines(path))
        messages.push_back(line.size() >= stampLength ? line.substr(stampLength) : "(short) " + line);
    return messages;
}

std::string Numbered(const std::string &path, uint32_t number)
{
    return number == 0 ? path : path + "." + std::to_string(number);
}

class HostLogRotation : public RuntimeTest, public ::testing::WithParamInterface<uint32_t> {};

// Three lines fill a file to its size exactly: a file may reach it, and the
// fourth goes first into a new file. Of 15 lines the log holds the last
// three, FILE.1 the three before, and so on up to FILE.keep; older ones are
// gone.
TEST_P(HostLogRotation, EachFileIsCutBeforeTheLineThatWouldPassItsSizeAndTheNewestAreKept)
{
    const uint32_t keep = GetParam();
    Configure([&](ostrin::HostConfig &c) {
        c.traceMaxSize = 3 * lineLength;
        c.traceKeep = keep;
    });
    for (int i = 0; i < 15; ++i)
        QxFormatAndLogMsg("%s", Message(i).c_str());
    for (uint32_t kept = 0; kept <= keep; ++kept) {
        const std::string file = Numbered(Path("host.log"), kept);
        const int first = 12 - 3 * static_cast<int>(kept);
        EXPECT_THAT(Messages(file), ElementsAre(Message(first), Message(first + 1), Message(first + 2))) << file;
        EXPECT_EQ(Contents(file).size(), 3 * lineLength) << file << " ends with a whole line";
    }
    EXPECT_FALSE(Exists(Numbered(Path("host.log"), keep + 1)));
}

INSTANTIATE_TEST_SUITE_P(FilesKept, HostLogRotation, ::testing::Values(0u, 1u, 2u, 3u));

using LogRotationTest = RuntimeTest;

// Many threads logging across many rotations: every line whole, in one of
// the files exactly once, and no file past its size.
TEST_F(LogRotationTest, LinesOfManyThreadsAreAllKeptWholeAcrossRotations)
{
    constexpr uint32_t files = 200;
    Configure([&](ostrin::HostConfig &c) {
        c.traceMaxSize = 10 * lineLength + lineLength / 2;
        c.traceKeep = files;
    });
    constexpr int threads = 8;
    constexpr int perThread = 150;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t)
        running.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                QxFormatAndLogMsg("%s", Message(t * perThread + i).c_str());
        });
    for (std::thread &thread : running)
        thread.join();
    std::vector<std::string> logged;
    for (uint32_t number = 0; number <= files; ++number) {
        const std::string file = Numbered(Path("host.log"), number);
        if (!Exists(file))
            continue;
        const std::string text = Contents(file);
        EXPECT_EQ(text.size(), 10 * lineLength) << file << " was cut where a line still fitted";
        const std::vector<std::string> messages = Messages(file);
        logged.insert(logged.end(), messages.begin(), messages.end());
    }
    std::sort(logged.begin(), logged.end());
    std::vector<std::string> expected;
    for (int i = 0; i < threads * perThread; ++i)
        expected.push_back(Message(i));
    EXPECT_EQ(logged, expected);
}

// A line is never cut: one longer than the size has a file of its own.
TEST_F(LogRotationTest, ALineLongerThanTheSizeHasAFileOfItsOwn)
{
    Configure([&](ostrin::HostConfig &c) {
        c.traceMaxSize = 100;
        c.traceKeep = 2;
    });
    const std::string longLine(200, 'y');
    QxFormatAndLogMsg("short one");
    QxFormatAndLogMsg("%s", longLine.c_str());
    QxFormatAndLogMsg("short two");
    EXPECT_THAT(Messages(Path("host.log.2")), ElementsAre("short one"));
    EXPECT_THAT(Messages(Path("host.log.1")), ElementsAre(longLine));
    EXPECT_THAT(Messages(Path("host.log")), ElementsAre("short two"));
}

// FILE.1 is a folder that holds something: the rename fails, once told in
// the log itself, which keeps every line in order. Once the way is clear the
// next rotation takes it all to FILE.1, and a later failure is told again.
TEST_F(LogRotationTest, ARenameThatFailsIsToldOnceAndTheLogGoesOnInItsFile)
{
    Configure([&](ostrin::HostConfig &c) {
        c.traceMaxSize = 2 * lineLength;
        c.traceKeep = 1;
    });
    const std::string blocked = Path("host.log.1");
    std::filesystem::create_directories(blocked + "/held");
    for (int i = 0; i < 6; ++i)
        QxFormatAndLogMsg("%s", Message(i).c_str());
    const std::string cannotRotate = "ostrin: cannot rotate the log " + Path("host.log") + ": Is a directory";
    const std::vector<std::string> written = {Message(0), Message(1), cannotRotate, Message(2),
                                              Message(3), Message(4), Message(5)};
    EXPECT_THAT(Messages(Path("host.log")), ElementsAreArray(written));

    std::filesystem::remove_all(blocked);
    QxFormatAndLogMsg("%s", Message(6).c_str());
    EXPECT_THAT(Messages(blocked), ElementsAreArray(written));
    EXPECT_THAT(Messages(Path("host.log")), ElementsAre(Message(6)));

    std::filesystem::remove(blocked);
    std::filesystem::create_directories(blocked + "/held");
    for (int i = 7; i < 9; ++i)
        QxFormatAndLogMsg("%s", Message(i).c_str());
    EXPECT_THAT(Messages(Path("host.log")), ElementsAre(Message(6), Message(7), cannotRotate, Message(8)));
}

// The conversation numbers of an access log's lines, in the file's order.
std::vector<unsigned long> Conversations(const std::string &path)
{
    std::vector<unsigned long> numbers;
    for (const std::string &line : FileLines(path))
        if (const size_t at = line.find(" conversation="); at != std::string::npos)
            numbers.push_back(std::stoul(line.substr(at + 14)));
    return numbers;
}

// Lines of different lengths: every kept file within the size, ending with a
// whole line, and cut only where the next line would have passed it; the
// newest lines kept, in order, the oldest gone.
TEST_F(LogRotationTest, TheAccessLogRotatesBetweenLinesAtItsSize)
{
    constexpr uint64_t size = 400;
    Configure([&](ostrin::HostConfig &c) {
        c.accessLog = Path("access.log");
        c.traceMaxSize = size;
        c.traceKeep = 2;
    });
    std::vector<unsigned long> ended;
    for (int i = 0; i < 12; ++i) {
        Connection connection = Connect(1 + i % 2);
        ended.push_back(connection.context->conversationId);
        Release(connection);
    }
    std::vector<unsigned long> kept;
    for (uint32_t number = 2;; --number) {
        const std::string file = Numbered(Path("access.log"), number);
        const std::string text = Contents(file);
        EXPECT_LE(text.size(), size) << file;
        EXPECT_THAT(text, EndsWith("\n")) << file;
        if (number != 0) {
            const std::string next = Contents(Numbered(Path("access.log"), number - 1));
            EXPECT_GT(text.size() + next.find('\n') + 1, size) << file << " was cut before a line that fitted";
        }
        const std::vector<unsigned long> numbers = Conversations(file);
        kept.insert(kept.end(), numbers.begin(), numbers.end());
        if (number == 0)
            break;
    }
    EXPECT_FALSE(Exists(Path("access.log.3")));
    ASSERT_LT(kept.size(), ended.size()) << "the oldest file was dropped";
    EXPECT_THAT(kept, ElementsAreArray(ended.end() - static_cast<std::ptrdiff_t>(kept.size()), ended.end()));
}

// An access log whose FILE.1 cannot be made: told once, in the host log, and
// every line in the file it has.
TEST_F(LogRotationTest, AnAccessLogThatCannotRotateIsToldOnceInTheLogAndGoesOn)
{
    Configure([&](ostrin::HostConfig &c) {
        c.accessLog = Path("access.log");
        c.traceMaxSize = 200;
        c.traceKeep = 1;
    });
    std::filesystem::create_directories(Path("access.log.1/held"));
    std::vector<unsigned long> ended;
    for (int i = 0; i < 5; ++i) {
        Connection connection = Connect();
        ended.push_back(connection.context->conversationId);
        Release(connection);
    }
    EXPECT_EQ(Conversations(Path("access.log")), ended);
    const std::vector<std::string> log = LogLines();
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string &line) { return line.find("cannot rotate") != std::string::npos; }),
              1);
    EXPECT_THAT(log, Contains(EndsWith("ostrin: cannot rotate the access log " + Path("access.log") +
                                                ": Is a directory")));
}

void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Older files move up only into the first gap, so none is written over but
// the oldest; a move that fails stops the rotation before any younger file
// is written over.
TEST_F(LogRotationTest, RotatingFillsAGapAndAFailedMoveWritesNothingOver)
{
    const std::string file = Path("trace.log");
    WriteFile(file, "newest");
    WriteFile(file + ".2", "older");
    WriteFile(file + ".3", "oldest");
    EXPECT_EQ(ostrin::RotateFileNames(file, 3), 0);
    EXPECT_FALSE(Exists(file));
    EXPECT_EQ(Contents(file + ".1"), "newest");
    EXPECT_EQ(Contents(file + ".2"), "older");
    EXPECT_EQ(Contents(file + ".3"), "oldest");

    WriteFile(file, "now");
    std::filesystem::remove(file + ".3");
    std::filesystem::create_directories(file + ".3/held");
    EXPECT_EQ(ostrin::RotateFileNames(file, 3), EISDIR);
    EXPECT_EQ(Contents(file), "now");
    EXPECT_EQ(Contents(file + ".1"), "newest");
    EXPECT_EQ(Contents(file + ".2"), "older");

    EXPECT_EQ(ostrin::RotateFileNames(file, 0), 0);
    EXPECT_FALSE(Exists(file)) << "none kept: the file is removed";
    EXPECT_EQ(Contents(file + ".1"), "newest");
}

// Off unless configured: the log grows as it always has.
TEST_F(LogRotationTest, WithoutASizeNothingRotates)
{
    for (int i = 0; i < 20; ++i)
        QxFormatAndLogMsg("%s", Message(i).c_str());
    EXPECT_EQ(LogLines().size(), 20u);
    EXPECT_FALSE(Exists(Path("host.log.1")));
}

} // namespace
} // namespace runtime_test
