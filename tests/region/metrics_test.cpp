// The region's figures as the host asks for them through OrvMetrics: each
// program's requests and sense replies, a name the region does not know
// under its one label, and the retry of a caller whose buffer was too small.
#include <map>
#include <regex>
#include <sstream>

#include "tests/region/region_test.h"

extern "C" int32_t OrvMetrics(char *text, uint32_t size);

namespace regiontest {
namespace {

using ::testing::ElementsAre;

std::string Metrics()
{
    const int32_t length = OrvMetrics(nullptr, 0);
    EXPECT_GT(length, 0);
    std::string text(static_cast<size_t>(length) + 1, '\0');
    EXPECT_EQ(OrvMetrics(text.data(), static_cast<uint32_t>(text.size())), length);
    text.resize(static_cast<size_t>(length));
    return text;
}

// "name{labels}" to its value, for each sample line.
std::map<std::string, uint64_t> Samples(const std::string &text)
{
    std::map<std::string, uint64_t> samples;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("#"))
            samples[line.substr(0, line.rfind(' '))] = std::stoull(line.substr(line.rfind(' ') + 1));
    return samples;
}

std::string Calls(const std::string &program)
{
    return "ostrin_region_program_calls_total{program=\"" + program + "\"}";
}

std::string Senses(const std::string &program)
{
    return "ostrin_region_program_sense_replies_total{program=\"" + program + "\"}";
}

// The counters are the region's, kept since it was loaded: each test reads
// what its own calls added.
TEST_F(RegionTest, EachProgramsCallsAndSenseRepliesAreCountedUnderTheRegionsOwnNames)
{
    const std::map<std::string, uint64_t> before = Samples(Metrics());

    const Reply echo = Call(CONVERSE, 0, CtgAttach("ECHO", "a"));
    Call(CONVERSE, echo.taskToken, CtgData(0x20, "b")); // runs the attached program again
    Close(echo.taskToken);
    const Reply iscEcho = Call(CONVERSE, 0, P2PRequest("ECHO", "c"), true);
    Close(iscEcho.taskToken, true);
    const Reply more = Call(CONVERSE, 0, P2PRequest("MORE", "abc"), true);
    Continue();
    Continue();
    Close(more.taskToken, true);
    const Reply quit = Call(CONVERSE, 0, CtgAttach("QUIT", "q"));
    Close(quit.taskToken);
    // Names of the peer's own, and a request that names no program.
    for (const auto &[request, isc] : {std::pair{CtgAttach("NOSUCH", "x"), false},
                                       std::pair{P2PRequest("ECHO\"} 9", "x"), true},
                                       std::pair{CtgData(0x20, "x"), false}}) {
        const Reply refused = Call(CONVERSE, 0, request, isc);
        Close(refused.taskToken, isc);
    }

    const std::string text = Metrics();
    const std::map<std::string, uint64_t> after = Samples(text);
    const std::map<std::string, uint64_t> added = {
        {Calls("ECHO"), 3},      {Calls("MORE"), 1},      {Calls("PUSH"), 0},      {Calls("QUIT"), 1},
        {Calls("(unknown)"), 3}, {Senses("ECHO"), 0},     {Senses("MORE"), 0},     {Senses("PUSH"), 0},
        {Senses("QUIT"), 0},     {Senses("(unknown)"), 3},
    };
    ASSERT_EQ(after.size(), added.size()) << text;
    for (const auto &[sample, count] : added) {
        ASSERT_TRUE(after.contains(sample) && before.contains(sample)) << sample << " in\n" << text;
        EXPECT_EQ(after.at(sample) - before.at(sample), count) << sample;
    }
    EXPECT_EQ(text.find("NOSUCH"), std::string::npos) << "a peer's name is never a label";
}

TEST_F(RegionTest, TheFiguresAreTwoCounterFamiliesOfTheTextExposition)
{
    std::istringstream lines(Metrics());
    const std::regex sample(R"(ostrin_region_program_(calls|sense_replies)_total\{program="[A-Z()a-z]+"\} [0-9]+)");
    std::vector<std::string> families;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("# HELP ")) {
            families.push_back(line.substr(7, line.find(' ', 7) - 7));
            EXPECT_GT(line.size(), 8 + families.back().size()) << "a help text follows the name";
            ASSERT_TRUE(std::getline(lines, line));
            EXPECT_EQ(line, "# TYPE " + families.back() + " counter");
        } else {
            ASSERT_FALSE(families.empty()) << "a sample before its family's HELP: " << line;
            EXPECT_TRUE(std::regex_match(line, sample)) << line;
            EXPECT_TRUE(line.starts_with(families.back() + "{")) << line;
        }
    }
    EXPECT_THAT(families, ElementsAre("ostrin_region_program_calls_total", "ostrin_region_program_sense_replies_total"));
}

// Like snprintf: what fits, a NUL at its end, nothing past the size, and
// always the whole text's length.
TEST_F(RegionTest, ACallerWhoseBufferIsTooSmallLearnsTheLengthAndRetries)
{
    const std::string whole = Metrics();
    const int32_t length = static_cast<int32_t>(whole.size());
    for (const uint32_t size : {1u, 10u, static_cast<uint32_t>(length)}) {
        SCOPED_TRACE(size);
        std::string buffer(static_cast<size_t>(length) + 8, 'G');
        EXPECT_EQ(OrvMetrics(buffer.data(), size), length);
        EXPECT_EQ(buffer.substr(0, size - 1), whole.substr(0, size - 1));
        EXPECT_EQ(buffer[size - 1], '\0');
        EXPECT_EQ(buffer.substr(size), std::string(buffer.size() - size, 'G')) << "nothing past the size";
    }
    std::string buffer(static_cast<size_t>(length) + 1, 'G');
    EXPECT_EQ(OrvMetrics(buffer.data(), static_cast<uint32_t>(buffer.size())), length);
    EXPECT_EQ(buffer, whole + '\0');
    EXPECT_EQ(OrvMetrics(nullptr, 100), length) << "no buffer: the length alone";
}

} // namespace
} // namespace regiontest
