// ostrin-host's command line as an operator first meets it: --help,
// --version, --check-config, and a start on a configuration with a fault or
// with something likely not meant.
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/child_process.h"
#include "tests/host/host_process.h"

namespace host_test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Splits on newlines. The newline that ends the last line adds no empty element, so "a\nb\n" gives
// two lines and an empty text gives none. The tests rely on that when ElementsAre fixes how many
// lines the program may print.
std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The line of the configuration that holds the text, as the host numbers it.
std::string LineOf(const std::string &config, const std::string &text)
{
    // Only the first occurrence counts, so the text looked for must not stand earlier in the
    // configuration. Text that is absent would not fail here: find gives npos, substr then takes
    // the whole configuration, and the result is the number of its end.
    const std::string before = config.substr(0, config.find(text));
    // Newlines before the hit, plus one, because the host counts lines from 1: text in the very
    // first line has 0 newlines before it and gives "1".
    return std::to_string(std::count(before.begin(), before.end(), '\n') + 1);
}

// Runs the program through to its end rather than by HostProcess::Start, so the HostProcess serves
// only for its directory and its files. The arguments are taken by value because the program's
// path is put in front of them.
e2e::Finished RunHost(const HostProcess &host, std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), OSTRIN_HOST);
    return e2e::RunToEnd(arguments, host.Directory());
}

TEST(HostCommand, HelpPrintsTheWholeUsageOnStandardOutput)
{
    HostProcess host;
    for (const char *option : {"--help", "-h"}) {
        const e2e::Finished run = RunHost(host, {option});
        EXPECT_EQ(run.exitCode, 0) << option;
        EXPECT_THAT(run.err, IsEmpty()) << option;
        // Looked for as substrings, so wording and order of the usage may change around them. The
        // status digits carry two blanks on either side so that they match as a column of their
        // own and not as part of another number.
        for (const char *part : {"--config FILE", "--ready-file PATH", "--check-config FILE", "--version", "SIGHUP",
                                 "SIGTERM", "Exit status:", "  0  ", "  1  ", "  2  "})
            EXPECT_THAT(run.out, HasSubstr(part)) << option;
    }
    // An unknown option ends with 2, the status a faulty configuration gives as well; 1 is kept
    // for a start or a load that fails.
    const e2e::Finished wrong = RunHost(host, {"--no-such-option"});
    EXPECT_EQ(wrong.exitCode, 2);
}

TEST(HostCommand, VersionNamesTheProgramAndTheConnectorStartUpWouldLoad)
{
    HostProcess host;
    host.WriteConfig(BaseConfig(host));
    const e2e::Finished run = RunHost(host, {"--version", "--config", host.Path("host.toml")});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_THAT(run.err, IsEmpty());
    // The second line is checked twice: the regular expression must match the whole line and fixes
    // its shape, while the module's path is compared as plain text, since in a pattern its dots
    // would match any character.
    EXPECT_THAT(SplitLines(run.out),
                ElementsAre("ostrin-host (ISC connector) " PROJECT_VERSION,
                            AllOf(MatchesRegex("ISC connector [0-9]+\\.[0-9]+\\.[0-9]+ \\(.*\\) loaded from .*"),
                                  HasSubstr(" loaded from " CONNECTOR_MODULE))));
    // BaseConfig names the log at this path, so a host that had really started would have left the
    // file here.
    EXPECT_FALSE(std::filesystem::exists(host.Path("host.log"))) << "--version starts nothing";

    // Without --config: the connector built beside the program.
    const e2e::Finished beside = RunHost(host, {"--version"});
    EXPECT_EQ(beside.exitCode, 0) << beside.err;
    EXPECT_THAT(beside.out, HasSubstr("ISC connector "));
}

TEST(HostCommand, VersionSaysSoWhenTheConnectorDoesNotLoad)
{
    HostProcess host;
    // The connector is named without a directory. The message expected below holds its full path
    // beside host.toml, which shows what the name is taken relative to.
    host.WriteConfig("[host]\nconnector = \"none.so\"\n[[endpoint]]\nname = \"E\"\nlisten = \"127.0.0.1:0\"\n");
    const e2e::Finished run = RunHost(host, {"--version", "--config", host.Path("host.toml")});
    EXPECT_EQ(run.exitCode, 1);
    // The program's own line still comes out on standard output although the run ends with 1; only
    // the connector's line is missing.
    EXPECT_THAT(SplitLines(run.out), ElementsAre("ostrin-host (ISC connector) " PROJECT_VERSION));
    // Compared up to the colon only: what follows is the reason for the failed load, whose wording
    // the test does not fix.
    EXPECT_THAT(SplitLines(run.err),
                ElementsAre(StartsWith("ostrin-host: cannot load the connector: " + host.Path("none.so") + ":")));
}

TEST(HostCommand, CheckConfigPassesAGoodFileWithItsWarningsAndStartsNothing)
{
    HostProcess host;
    // One oddity for each endpoint: BaseConfig puts the empty allow list under CTG1 and the
    // unknown data-trace value under ISC1. Endpoints are numbered from 1 in the order they are
    // written, hence endpoint[1] and endpoint[2] in the warnings.
    const std::string text = BaseConfig(host, "", "allow = []\n", "[endpoint.store.Trace]\ndata-trace = \"bogus\"\n");
    host.WriteConfig(text);
    const std::string config = host.Path("host.toml");
    const e2e::Finished run = RunHost(host, {"--check-config", config});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, config + ": configuration is good\n");
    // Warnings go to standard error and leave the status at 0. LineOf works the numbers out from
    // the text, so a line added to BaseConfig does not break this test.
    EXPECT_THAT(SplitLines(run.err),
                ElementsAre(StartsWith("ostrin-host: warning: " + config + ":" + LineOf(text, "allow = []") +
                                       ": endpoint[1].allow: admits no peer"),
                            StartsWith("ostrin-host: warning: " + config + ":" + LineOf(text, "data-trace") +
                                       ": endpoint[2].store.Trace.data-trace: the connector does not recognise "
                                       "\"bogus\"")));
    EXPECT_FALSE(std::filesystem::exists(host.Path("host.log"))) << "no log opened";
}

TEST(HostCommand, CheckConfigNamesEveryFaultAndExitsTwo)
{
    HostProcess host;
    // The numbers expected below count these lines by hand: 1 is [host], 3 send_timeout, 4
    // [[endpoint]], 6 type, 7 listen, 8 the Trace section and 9 its trace key. A line added or
    // taken out here moves them.
    host.WriteConfig("[host]\nlog = \"host.log\"\nsend_timeout = -5\n"
                     "[[endpoint]]\nname = \"E\"\ntype = 7\nlisten = \"127.0.0.1:70000\"\n"
                     "[endpoint.store.Trace]\ntrace = \"on\"\n");
    const std::string config = host.Path("host.toml");
    const e2e::Finished run = RunHost(host, {"--check-config", config});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_THAT(run.out, IsEmpty());
    // Three faults and a warning from a single run: the check goes on after a fault, and what it
    // finds is reported in the order of the file.
    EXPECT_THAT(SplitLines(run.err),
                ElementsAre("ostrin-host: " + config + ":3: host.send_timeout: must lie between 0 and 2147483647",
                            "ostrin-host: " + config + ":6: endpoint[1].type: must be 1 (ISC) or 2 (CTG), not 7",
                            "ostrin-host: " + config + ":7: endpoint[1].listen: \"127.0.0.1:70000\": port 70000 is "
                                                       "out of range (0 to 65535)",
                            StartsWith("ostrin-host: warning: " + config + ":9: endpoint[1].store.Trace.trace: ")));
    EXPECT_FALSE(std::filesystem::exists(host.Path("host.log")));

    // A file that cannot be read counts as a configuration fault too, but the message has no line
    // number to give.
    const e2e::Finished missing = RunHost(host, {"--check-config", host.Path("none.toml")});
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_THAT(SplitLines(missing.err),
                ElementsAre("ostrin-host: " + host.Path("none.toml") +
                            ": cannot read the file: No such file or directory"));
}

// One configuration the host must refuse, with the beginning of the one line it must print. The
// name becomes part of the test's name.
struct BadStart {
    const char *name;
    const char *config;
    const char *line; // "%s" stands for the configuration file
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadStart. Without it a failure would show the parameter as raw bytes.
void PrintTo(const BadStart &start, std::ostream *out)
{
    *out << start.name;
}

class BadStartTest : public ::testing::TestWithParam<BadStart> {};

TEST_P(BadStartTest, ExitsTwoWithOneLineNamingTheFileTheLineAndTheKey)
{
    HostProcess host;
    host.WriteConfig(GetParam().config);
    host.Start();
    // Waiting for the exit comes first: once the process has ended, its stderr file is complete
    // and can be compared as a whole.
    EXPECT_EQ(host.WaitExit(), 2);
    std::string line = GetParam().line;
    // Replaces the first "%s" only, and each expected line must hold one: without it, find gives
    // npos and replace throws.
    line.replace(line.find("%s"), 2, host.Path("host.toml"));
    EXPECT_THAT(host.Lines("stderr"), ElementsAre(StartsWith(line)));
    // A line here would mean that the host had announced a port before it gave up.
    EXPECT_THAT(host.Lines("ready"), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Starts, BadStartTest,
    ::testing::Values(
        BadStart{"emptyFile", "",
                 "ostrin-host: %s:1: endpoint: the file holds no configuration: at least one [[endpoint]] is needed"},
        BadStart{"portOutOfRange", "[[endpoint]]\nname = \"E\"\nlisten = \"127.0.0.1:70000\"\n",
                 "ostrin-host: %s:3: endpoint[1].listen: \"127.0.0.1:70000\": port 70000 is out of range (0 to 65535)"},
        BadStart{"unresolved", "[[endpoint]]\nname = \"E\"\nconnect = \"nowhere.invalid:2007\"\n",
                 "ostrin-host: %s:3: endpoint[1].connect: cannot resolve nowhere.invalid:2007: "},
        BadStart{"metricsNotHostPort", "[host]\nmetrics = \"9464\"\n[[endpoint]]\nname = \"E\"\nlisten = \"127.0.0.1:0\"\n",
                 "ostrin-host: %s:2: host.metrics: \"9464\" is not host:port"},
        BadStart{"metricsAllowNotARange",
                 "[host]\nmetrics = \"127.0.0.1:0\"\nmetrics_allow = [\"loopback\"]\n[[endpoint]]\nname = \"E\"\n"
                 "listen = \"127.0.0.1:0\"\n",
                 "ostrin-host: %s:3: host.metrics_allow: not an address range such as \"127.0.0.0/8\""},
        BadStart{"typeThree", "[[endpoint]]\nname = \"E\"\ntype = 3\nlisten = \"127.0.0.1:0\"\n",
                 "ostrin-host: %s:3: endpoint[1].type: must be 1 (ISC) or 2 (CTG), not 3"}),
    [](const auto &info) { return std::string(info.param.name); });

// Log and trace file named relative to the configuration, the host started
// from another working directory: both land beside the configuration; what
// is likely not meant is in the log at start-up and again at SIGHUP.
TEST(HostCommand, RelativePathsFollowTheFileAndWarningsReachTheLog)
{
    HostProcess host;
    const std::string ctgTrace = "[endpoint.store.Trace]\ntrace = \"on\"\n";
    const std::string iscTrace = "[endpoint.store.Trace]\ntrace = \"yes\"\nfile = \"isc1-trace.log\"\n";
    std::string config = BaseConfig(host, "", ctgTrace, iscTrace);
    // BaseConfig writes the log's full path; cutting it down to the bare name makes it relative.
    // ISC1's trace file is already given that way.
    config.replace(config.find(host.Path("host.log")), host.Path("host.log").size(), "host.log");
    host.WriteConfig(config);
    // Were the two directories the same, the files would land in the right place whichever one the
    // host went by, and the test would prove nothing.
    ASSERT_NE(host.Directory(), std::filesystem::current_path().string());
    host.Start();
    ASSERT_NE(host.Port("ISC1"), 0);
    // The quotes belong to the text LineOf looks for; a bare "on" would be found earlier, inside
    // "connector" for one.
    const std::string warning = "ostrin: warning: " + host.Path("host.toml") + ":" + LineOf(config, "\"on\"") +
                                ": endpoint[1].store.Trace.trace: the connector takes \"on\" as no";
    EXPECT_TRUE(host.WaitForLog(warning));

    const int isc = ConnectTo(host.Port("ISC1"));
    const Bytes request = P2PMessage(Text("traced beside the configuration"));
    SendAll(isc, request);
    EXPECT_EQ(ReceiveExactly(isc, request.size()), request);
    close(isc);
    // The answer may arrive before the trace is on disk, so the file is waited for.
    EXPECT_TRUE(host.WaitUntil([&] { return !host.Lines("isc1-trace.log").empty(); }));

    // WaitForLog reads the log from its beginning, where the warning about "on" already stands.
    // Only a value new to the file can show that SIGHUP brought a fresh check. The added key
    // follows the Trace header in ctgTrace and so belongs to endpoint 1.
    host.WriteConfig(BaseConfig(host, "", ctgTrace + "allmax = \"many\"\n", iscTrace));
    host.Signal(SIGHUP);
    EXPECT_TRUE(host.WaitForLog("endpoint[1].store.Trace.allmax: the connector does not recognise \"many\""));
}

} // namespace
} // namespace host_test
