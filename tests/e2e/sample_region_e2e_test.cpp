// End to end: ostrin-host runs the shipped connector with the sample region,
// and ctgcall talks to it over loopback, as CTG client and as ISC peer.
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/host_under_test.h"

namespace e2e {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs ctgcall as a child process against a live ostrin-host and compares its exit code and
// printed output with fixed text. The host is static: it starts once before a suite's first test
// and stops after its last, so the tests of a suite share its ports, log and trace files. EachKind
// inherits that set-up, so its suite starts and stops a host of its own through the same static
// members. The tests go through Ctgcall, which takes port and framing from the endpoint's name;
// DataLines and Count then pick the output apart.
class SampleRegion : public ::testing::Test {
protected:
    // Keeps the outcome and its error text rather than asserting here, so that SetUp can fail each
    // test with the reason before its body runs.
    static void SetUpTestSuite()
    {
        host = new HostUnderTest;
        std::string error;
        started = host->Start(TestConfig(), error);
        startError = error;
    }

    static void TearDownTestSuite()
    {
        // Stopping comes first, so that the log read next also holds what the host wrote while
        // shutting down.
        EXPECT_EQ(host->Stop(), 0) << "ostrin-host ends with exit code 0 on SIGTERM";
        EXPECT_THAT(host->File("host.log"), Not(HasSubstr("ORV region"))) << "no region call failed";
        delete host;
        host = nullptr;
    }

    void SetUp() override { ASSERT_TRUE(started) << startError; }

    static Finished Ctgcall(const std::string &endpoint, std::vector<std::string> arguments)
    {
        std::vector<std::string> argv = {CTGCALL, "--port", std::to_string(host->Port(endpoint))};
        // Only the exact name ISC1 adds --isc; CTG1 and CTGF are spoken to as CTG.
        if (endpoint == "ISC1")
            argv.push_back("--isc");
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return RunToEnd(argv, host->Directory());
    }

    static HostUnderTest *host;
    static bool started;
    static std::string startError;
};

HostUnderTest *SampleRegion::host = nullptr;
bool SampleRegion::started = false;
std::string SampleRegion::startError;

// The data lines of ctgcall's output, one per reply that carries data.
std::vector<std::string> DataLines(const std::string &out)
{
    std::vector<std::string> data;
    std::istringstream lines(out);
    // rfind at position 0 matches only a prefix. Dropping its six characters leaves the quotes in
    // place, which is why expected values carry quotes of their own.
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("data: ", 0) == 0)
            data.push_back(line.substr(6));
    return data;
}

size_t Count(const std::string &text, const std::string &what)
{
    size_t count = 0;
    // Going on from at + 1, not from the end of the match, counts overlapping matches too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

TEST_F(SampleRegion, EchoOnCtg)
{
    const Finished run = Ctgcall("CTG1", {"--program", "ECHO", "--data", "hello, region"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The text is 13 bytes; the GDS length of 17 adds its 4-byte header, and the CTG length of 29
    // is 12 more than that.
    EXPECT_EQ(run.out, "Receive CTG Header  Length:         29  Session:          1  Role:   server  Type: response\n"
                       "Receive GDS 12ff (Application Data)  Length: 17\n"
                       "data: \"hello, region\"\n");
}

TEST_F(SampleRegion, EchoOnIsc)
{
    const Finished run = Ctgcall("ISC1", {"--program", "ECHO", "--data", "hello, region"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // With ISC framing the printed length is the 13 bytes of the text alone, and no GDS line
    // appears.
    EXPECT_EQ(run.out, "Receive P2P Packet  Length:         13\n"
                       "data: \"hello, region\"\n");
}

// The parameter is the endpoint's name, which the tests hand to Ctgcall unchanged.
class EachKind : public SampleRegion, public ::testing::WithParamInterface<const char *> {};

TEST_P(EachKind, MoreRepliesInThreeParts)
{
    const Finished run = Ctgcall(GetParam(), {"--program", "MORE", "--data", "abcdefgh", "--repeat", "3"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Eight bytes split into 3, 3 and 2, and three repeats give nine lines in strict order.
    EXPECT_THAT(DataLines(run.out), ElementsAre("\"abc\"", "\"def\"", "\"gh\"", "\"abc\"", "\"def\"", "\"gh\"",
                                                "\"abc\"", "\"def\"", "\"gh\""));
}

// The three pushed parts come whole and in order, and the acknowledgement
// comes before or after them, never between.
TEST_P(EachKind, PushSendsThreePartsBesideItsAcknowledgement)
{
    const int rounds = 25;
    const Finished run =
        Ctgcall(GetParam(), {"--program", "PUSH", "--data", "abcdefgh", "--repeat", std::to_string(rounds)});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    const std::vector<std::string> data = DataLines(run.out);
    // This has to be fatal: the loop below indexes four lines per round, the acknowledgement and
    // three parts, and would run past the end of a shorter list.
    ASSERT_EQ(data.size(), 4u * rounds) << run.out;
    const std::vector<std::string> parts = {"\"abc\"", "\"def\"", "\"gh\""};
    const std::string acknowledgement = "\"PUSH: 8 bytes follow in 3 parts\"";
    for (int round = 0; round < rounds; ++round) {
        const auto first = data.begin() + 4 * round;
        const bool acknowledgedFirst = *first == acknowledgement;
        std::vector<std::string> pushed(first + (acknowledgedFirst ? 1 : 0), first + (acknowledgedFirst ? 4 : 3));
        EXPECT_EQ(pushed, parts) << "round " << round;
        EXPECT_EQ(acknowledgedFirst ? *first : *(first + 3), acknowledgement) << "round " << round;
    }
}

TEST_P(EachKind, QuitEndsItsConversation)
{
    const Finished run = Ctgcall(GetParam(), {"--program", "QUIT", "--data", "bye", "--repeat", "2"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(DataLines(run.out), ElementsAre("\"bye\"", "\"bye\""));
    // Both repeats get their reply and then the end, so the second request cannot have used the
    // conversation that the first one ended.
    EXPECT_EQ(Count(run.out, "the host ended the conversation\n"), 2u) << run.out;
}

TEST_P(EachKind, AnUnknownProgramGetsSenseData)
{
    const Finished run = Ctgcall(GetParam(), {"--program", "NOPE", "--data", "x"});
    EXPECT_EQ(run.exitCode, 3) << "sense data\n" << run.err;
    EXPECT_THAT(run.out, HasSubstr("Receive FMH-7 SNA SENSE DATA  Sense code: 1008-6021  Description: allocation error:"
                                   " TPN not recognized  Log message: program NOPE is not known\n"));
    EXPECT_THAT(DataLines(run.out), ::testing::IsEmpty());
}

TEST_P(EachKind, LoadFromManyConversations)
{
    // Each of the 8 connections sends 20 requests, which makes the 160 of the summary.
    const Finished run = Ctgcall(GetParam(), {"--program", "PUSH", "--data", "load", "--repeat", "20",
                                              "--connections", "8"});
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    const std::regex summary("PUSH: 160 requests on 8 connections in [0-9.]+ s: [0-9]+ requests/s\n"
                             "latency: p50 [0-9.]+ ms  p99 [0-9.]+ ms  p99.9 [0-9.]+ ms\n");
    // regex_match has to cover the whole output, so a stray data or error line fails the test. The
    // figures are checked for their form only, not against a speed limit.
    EXPECT_TRUE(std::regex_match(run.out, summary))
        << run.out;
}

INSTANTIATE_TEST_SUITE_P(CtgAndIsc, EachKind, ::testing::Values("CTG1", "ISC1"));

// At data-trace "fmh" the connector's trace shows the attach it received and
// the sense data it sent back, decoded.
TEST_F(SampleRegion, TheDataTraceDecodesTheSenseData)
{
    const Finished run = Ctgcall("CTGF", {"--program", "NOPE", "--data", "x"});
    EXPECT_EQ(run.exitCode, 3) << "sense data\n" << run.err;
    // The wait is for the later of the two lines, since the attach is received before the sense
    // data goes out.
    const std::string trace = host->AwaitInFile("CTGF-trace.log", "Send FMH-7");
    EXPECT_THAT(trace, HasSubstr("Receive FMH-5 ATTACH  Length: 14  Transaction Program \"NOPE\""));
    EXPECT_THAT(trace, HasSubstr("Send FMH-7 SNA SENSE DATA  Sense code: 1008-6021  Description: allocation error:"
                                 " TPN not recognized  Log message: program NOPE is not known"));
}

// A client naming a program with a line break and a line of the trace's own
// behind it: the attach's name, and the region's message that quotes it, show
// the break as '.', and no line of the trace is the peer's.
TEST_F(SampleRegion, APeerCannotWriteALineIntoTheTrace)
{
    const std::string forged = "2026-12-24 09:00:00 [7:10.1.1.1:2000] Receive CTG Header";
    const Finished run = Ctgcall("CTGF", {"--program", "X\n" + forged, "--data", "x"});
    EXPECT_EQ(run.exitCode, 3) << "sense data\n" << run.err;
    EXPECT_THAT(run.out, HasSubstr("Log message: program X." + forged + " is not known\n"));
    // The host and its trace file are shared with the other CTGF test, so the wait is for text
    // that only this request produces.
    const std::string trace = host->AwaitInFile("CTGF-trace.log", "program X." + forged);
    // The attach line shows just the first 19 characters of the name, while the log message quotes
    // all of it.
    EXPECT_THAT(trace, HasSubstr("Transaction Program \"X.2026-12-24 09:00:\""));
    std::istringstream lines(trace);
    // The forged text may stand inside a line, as the checks above require, but no line may begin
    // with it.
    for (std::string line; std::getline(lines, line);)
        EXPECT_NE(line.rfind(forged, 0), 0u) << line;
}

} // namespace
} // namespace e2e
