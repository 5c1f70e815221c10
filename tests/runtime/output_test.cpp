// The host log, trace lines and hex dumps.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <thread>
#include <vector>

#include "platform/ostrin/host_log.h"
#include "platform/ostrin/trace_output.h"
#include "tests/runtime/runtime_fixture.h"

namespace runtime_test {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

using OutputTest = RuntimeTest;

int32_t WriteTraceLine(const char *file, const char *format, ...) QX_PRINTF_FORMAT(2, 3);
int32_t WriteTraceLine(const char *file, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int32_t result = QxFormatAndWriteV(file, 0, format, args);
    va_end(args);
    return result;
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
    EXPECT_THAT(FileLines(trace), ElementsAre("earlier", "first 1", "second 2"));

    const std::string nowhere = Path("no/such/dir/trace.log");
    EXPECT_EQ(WriteTraceLine(nowhere.c_str(), "lost"), ResultFailed);
    EXPECT_EQ(WriteTraceLine(nowhere.c_str(), "lost"), ResultFailed);
    EXPECT_THAT(LogLines(), ElementsAre(MatchesRegex(".*ostrin: cannot open trace file .*no/such/dir/trace.log: "
                                                     "No such file or directory")));
}

TEST_F(OutputTest, ADumpLineFillsThePrefixAndShowsBytesAsXxdDoes)
{
    const uint8_t bytes[] = {'H', 'e', 'l', 'l', 'o', ',', ' ', 'w', 'o', 'r', 'l', 'd', '!', 0x00, 0x01, 0xFF, 'A'};
    std::string full;
    std::string partial;
    std::string odd;
    ostrin::AppendDumpLine(full, "0007>%04x: ", 0x10, bytes, 16);
    ostrin::AppendDumpLine(partial, "0007>%04x: ", 0x12345, bytes + 14, 3);
    ostrin::AppendDumpLine(odd, "100%% %s %d %04x|", 0, bytes, 1);
    EXPECT_EQ(full, "0007>0010: 4865 6c6c 6f2c 2077 6f72 6c64 2100 01ff  Hello, world!...");
    EXPECT_EQ(partial, "0007>12345: 01ff 41" + std::string(34, ' ') + "..A");
    EXPECT_EQ(odd, "100% %s %d 0000|48" + std::string(39, ' ') + "H");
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
        EXPECT_EQ(FileLines(dump).size(), (size + 15) / 16);
        const std::string rebuilt = Path("rebuilt-" + std::to_string(size) + ".bin");
        const std::string command = "cut -c6- '" + dump + "' | xxd -r > '" + rebuilt + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::ifstream file(rebuilt, std::ios::binary);
        const Bytes bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes, packet) << size << " bytes";
    }
}

} // namespace
} // namespace runtime_test
