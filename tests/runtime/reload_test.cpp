// What a reload changes under a running host: the settings it applies, all
// or nothing, the ones it names as needing a restart, and the log and trace
// files opened again by name after a rotation renamed them.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ostrin/host_log.h"
#include "platform/ostrin/trace_output.h"
#include "tests/runtime/runtime_fixture.h"

namespace runtime_test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using ReloadTest = RuntimeTest;

// Lines wait in their block until something writes them out, for one test.
class FlushOnlyWhenAsked {
public:
    // An hour is far longer than a test runs, so the timed write-out stays out of play and what
    // reaches a trace file got there by a reopen or a flush the test asked for.
    FlushOnlyWhenAsked() { ostrin::SetTraceFlushBound(std::chrono::hours(1)); }
    // The bound outlives the test that set it, so it goes back to the named default even when an
    // ASSERT leaves the test early.
    ~FlushOnlyWhenAsked() { ostrin::SetTraceFlushBound(ostrin::traceFlushBound); }
};

// Only the name moves: a descriptor already open on the file goes on writing to it under its new
// name. The path may also be a directory, and a rename that fails throws, which fails the test.
void Rotate(const std::string &path, const std::string &rotated)
{
    std::filesystem::rename(path, rotated);
}

TEST_F(ReloadTest, TheLimitsAllowListsStoresAndLogApplyAtOnce)
{
    // Admitted before the reload and authorized after it, so the refusal below shows that the
    // allow list is looked up at authorization. Endpoint ids count from 1 and the endpoints vector
    // from 0: id 2 is endpoints[1].
    Connection isc = Connect(2);
    ostrin::HostConfig next = config;
    next.maxRequest = 1000;
    next.maxMemory = 5000;
    next.sendTimeout = 7;
    next.maxConversations = 3;
    next.endpoints[1].allow = {*ostrin::ParseAddressRange("10.0.0.0/8")};
    next.endpoints[0].store[{"Operation", "timeout"}] = "90";
    next.local[{"Vandr", "Name"}] = "PROD";
    next.log = Path("moved.log");
    ASSERT_EQ(runtime.Reconfigure(next), "");

    EXPECT_EQ(runtime.MaxRequest(), 1000u);
    EXPECT_EQ(runtime.MaxMemory(), 5000u);
    EXPECT_EQ(runtime.SendTimeout(), 7);
    EXPECT_EQ(runtime.MaxConversations(), 3u);
    EXPECT_EQ(QxAuthorizeNewConversation(isc.context), ResultNotAuthorized) << "the list as it stands now";
    // Only the second endpoint's list was narrowed, so a loopback peer of the first still passes.
    // With isc still held this is the second conversation, within the new limit of 3.
    EXPECT_EQ(QxAuthorizeNewConversation(Connect(1).context), ResultOk);
    EXPECT_EQ(runtime.StoreItem(*runtime.Endpoint(1), "Operation", "timeout"), "90");
    EXPECT_EQ(runtime.LocalItem("Vandr", "Name"), "PROD");
    EXPECT_EQ(runtime.Running().maxRequest, 1000u) << "the next reload compares with what runs";
    QxFormatAndLogMsg("after the move");
    // The old log ends with one line that names the new one, and the message logged after the move
    // is in the new file alone.
    EXPECT_THAT(LogLines(), ElementsAre(EndsWith("ostrin: the log goes on in " + Path("moved.log"))));
    EXPECT_THAT(FileLines(Path("moved.log")), ElementsAre(EndsWith(" after the move")));
}

// Standard error, for one test, is a file of the test's.
class StandardErrorInFile {
public:
    explicit StandardErrorInFile(const std::string &path)
    {
        // What stdio still buffers for standard error belongs to the real one, so it is written
        // out before descriptor 2 changes.
        std::fflush(stderr);
        saved_ = dup(STDERR_FILENO);
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        dup2(file, STDERR_FILENO);
        // Descriptor 2 now holds the file open by itself, so the first descriptor is no longer
        // needed.
        close(file);
    }
    // A copy would hold the same saved descriptor, and the second destructor would restore from a
    // number already closed.
    StandardErrorInFile(const StandardErrorInFile &) = delete;
    StandardErrorInFile &operator=(const StandardErrorInFile &) = delete;
    ~StandardErrorInFile()
    {
        // The saved descriptor is the only way back to the real standard error, so it is copied
        // onto descriptor 2 before it is closed.
        dup2(saved_, STDERR_FILENO);
        close(saved_);
    }

private:
    int saved_ = -1;
};

// The journal's form: the priority in front of every line, a message of
// several lines too, and no time stamp.
TEST_F(ReloadTest, TheLogMovesToTheJournalsFormOnStandardError)
{
    // Declared first and so destroyed last: the log is back in host.log, at the end of the test,
    // before descriptor 2 becomes the real standard error again.
    const StandardErrorInFile journal(Path("journal.out"));
    ostrin::HostConfig next = config;
    next.log = "journal";
    ASSERT_EQ(runtime.Reconfigure(next), "");
    ostrin::LogLine("ostrin: one");
    ostrin::LogError("ostrin: two\nand its second line");
    ostrin::LogWarning("ostrin: three");
    QxFormatAndLogMsg("from the connector");
    ostrin::FinishHostLog();
    EXPECT_THAT(LogLines(),
                ElementsAre(EndsWith("ostrin: the log goes on in standard error, in the journal's form")));
    // LogLine and the connector's message carry <6>, LogError <3> and LogWarning <4>. The error's
    // line break makes two lines, each with its own <3>, since the journal takes the priority line
    // by line.
    EXPECT_THAT(FileLines(Path("journal.out")),
                ElementsAre("<6>ostrin: one", "<3>ostrin: two", "<3>and its second line", "<4>ostrin: three",
                            "<6>from the connector"));
    next.log = config.log;
    ASSERT_EQ(runtime.Reconfigure(next), "");
}

// Three changes that would apply by themselves travel with a log that cannot be opened. Each is
// then checked for its old value, so a reload that applied settings before it tried the log would
// fail here.
TEST_F(ReloadTest, ALogThatCannotBeOpenedChangesNothing)
{
    ostrin::HostConfig next = config;
    next.maxRequest = 1000;
    next.endpoints[0].allow = {*ostrin::ParseAddressRange("10.0.0.0/8")};
    next.local[{"Vandr", "Name"}] = "PROD";
    // The parent directories do not exist, so the open fails with ENOENT, whose text ends the
    // expected message.
    next.log = Path("no/such/dir/host.log");
    EXPECT_EQ(runtime.Reconfigure(next),
              "cannot open the log " + Path("no/such/dir/host.log") + ": No such file or directory");
    EXPECT_EQ(runtime.MaxRequest(), config.maxRequest);
    EXPECT_EQ(QxAuthorizeNewConversation(Connect(1).context), ResultOk);
    EXPECT_EQ(runtime.LocalItem("Vandr", "Name"), "DEMO");
    QxFormatAndLogMsg("still here");
    EXPECT_THAT(LogLines(), ElementsAre(EndsWith(" still here")));
}

// One row of the table: change edits a copy of the running configuration, and lines holds the
// expected messages in their order. An empty lines means that no restart is needed.
struct RestartCase {
    const char *name;
    std::function<void(ostrin::HostConfig &)> change;
    std::vector<std::string> lines;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the object's bytes.
void PrintTo(const RestartCase &restart, std::ostream *out)
{
    *out << restart.name;
}

// RestartOnlyChanges compares two plain configurations, so these cases need no runtime, directory
// or sockets and do without the fixture.
class RestartOnlyTest : public ::testing::TestWithParam<RestartCase> {};

TEST_P(RestartOnlyTest, EachChangeIsNamedOnceAndTheRestIsNot)
{
    ostrin::HostConfig running;
    running.endpoints.push_back({.name = "CTG1", .detail = "CTG clients", .type = 2, .listen = "127.0.0.1:2006"});
    running.endpoints.push_back({.name = "ISC1", .detail = "ISC peers", .type = 1, .listen = "127.0.0.1:2007"});
    ostrin::HostConfig next = running;
    GetParam().change(next);
    EXPECT_EQ(ostrin::RestartOnlyChanges(running, next), GetParam().lines);
}

// The test body puts CTG1 in first, so index 0 is that endpoint in the configuration each change
// receives.
ostrin::EndpointConfig &Ctg(ostrin::HostConfig &config)
{
    return config.endpoints[0];
}

// Endpoints are matched by name, not by position: ISC1 renamed to ISC2 is reported as one removed
// and one added. An address or user that is not set reads as none, an unset connector or region as
// the default.
INSTANTIATE_TEST_SUITE_P(
    Changes, RestartOnlyTest,
    ::testing::Values(
        RestartCase{"appliedOnly",
                    [](ostrin::HostConfig &c) {
                        c.maxRequest = 10;
                        c.sendTimeout = 1;
                        c.maxConversations = 2;
                        c.log = "elsewhere.log";
                        Ctg(c).allow.clear();
                        Ctg(c).proxyAllow.clear();
                        Ctg(c).proxyTimeout = 3;
                        c.metricsAllow.clear();
                        Ctg(c).store[{"Trace", "trace"}] = "yes";
                        c.local[{"Vandr", "Name"}] = "PROD";
                    },
                    {}},
        RestartCase{"listen",
                    [](ostrin::HostConfig &c) { Ctg(c).listen = "127.0.0.1:2016"; },
                    {"the reload cannot change endpoint CTG1's listen address (127.0.0.1:2006 -> 127.0.0.1:2016) "
                     "without a restart"}},
        RestartCase{"metricsAddress",
                    [](ostrin::HostConfig &c) { c.metrics = "127.0.0.1:9464"; },
                    {"the reload cannot change the metrics address (none -> 127.0.0.1:9464) without a restart"}},
        RestartCase{"user",
                    [](ostrin::HostConfig &c) { c.user = "ostrin"; },
                    {"the reload cannot change the user (none -> ostrin) without a restart"}},
        RestartCase{"connectTypeDetail",
                    [](ostrin::HostConfig &c) {
                        // Three changes to one endpoint give three messages, one for each setting,
                        // not one for the endpoint.
                        Ctg(c).connect = "127.0.0.1:9";
                        Ctg(c).type = 1;
                        Ctg(c).detail = "other";
                    },
                    {"the reload cannot change endpoint CTG1's connect address (none -> 127.0.0.1:9) without a restart",
                     "the reload cannot change endpoint CTG1's type (2 -> 1) without a restart",
                     "the reload cannot change endpoint CTG1's detail (\"CTG clients\" -> \"other\") without a "
                     "restart"}},
        RestartCase{"proxyProtocol",
                    [](ostrin::HostConfig &c) { Ctg(c).proxyProtocol = true; },
                    {"the reload cannot change endpoint CTG1's PROXY protocol (off -> on) without a restart"}},
        RestartCase{"endpointRenamed",
                    [](ostrin::HostConfig &c) { c.endpoints[1].name = "ISC2"; },
                    {"the reload cannot remove endpoint ISC1 without a restart",
                     "the reload cannot add endpoint ISC2 without a restart"}},
        RestartCase{"hostLibrariesAndCodePage",
                    [](ostrin::HostConfig &c) {
                        c.ebcdic = "IBM1047";
                        c.connector = "/opt/isc/connector.so";
                        c.region = "/opt/isc/region.so";
                    },
                    {"the reload cannot change the ebcdic code page (IBM037 -> IBM1047) without a restart",
                     "the reload cannot change the connector (the default -> /opt/isc/connector.so) without a restart",
                     "the reload cannot change the region (the default -> /opt/isc/region.so) without a restart"}}),
    [](const auto &info) { return std::string(info.param.name); });

// A rotation renames the files; the reopen sends what was written before it
// to the renamed ones, blocks included, and what comes after to the name.
TEST_F(ReloadTest, AReopenLeavesTheEarlierLinesInTheRotatedFilesAndTheLaterUnderTheName)
{
    const FlushOnlyWhenAsked flushing;
    const std::string trace = Path("trace.log");
    ASSERT_EQ(ostrin::WriteTrace(trace.c_str(), "traced before\n"), ResultOk);
    ostrin::LogLine("ostrin: logged before");
    // At this point the trace line is still in its block, not in the file. Finding it in
    // trace.log.1 below shows that the reopen wrote the block to the old file.
    Rotate(trace, trace + ".1");
    Rotate(Path("host.log"), Path("host.log.1"));
    EXPECT_EQ(ostrin::ReopenHostLog(), "");
    ostrin::ReopenTraceFiles();
    ASSERT_EQ(ostrin::WriteTrace(trace.c_str(), "traced after\n"), ResultOk);
    ostrin::LogLine("ostrin: logged after");
    // With the bound at an hour, the later trace line would otherwise still be in memory when the
    // file is read.
    ostrin::FlushTraceFiles();
    EXPECT_THAT(FileLines(trace + ".1"), ElementsAre("traced before"));
    EXPECT_THAT(FileLines(trace), ElementsAre("traced after"));
    EXPECT_THAT(FileLines(Path("host.log.1")), ElementsAre(EndsWith("ostrin: logged before")));
    EXPECT_THAT(LogLines(), ElementsAre(EndsWith("ostrin: logged after")));
}

// A file whose name cannot be opened again says so, and its trace goes on
// in the file it had.
TEST_F(ReloadTest, ATraceFileThatCannotBeReopenedIsLoggedAndKeepsItsFile)
{
    const FlushOnlyWhenAsked flushing;
    std::filesystem::create_directory(Path("traces"));
    const std::string trace = Path("traces/trace.log");
    ASSERT_EQ(ostrin::WriteTrace(trace.c_str(), "before\n"), ResultOk);
    // Renaming only the file would let the reopen create a new one under the old name. With the
    // directory gone from the path, that open fails with ENOENT.
    Rotate(Path("traces"), Path("traces.old"));
    ostrin::ReopenTraceFiles();
    EXPECT_EQ(ostrin::WriteTrace(trace.c_str(), "after\n"), ResultOk);
    ostrin::FlushTraceFiles();
    EXPECT_THAT(FileLines(Path("traces.old/trace.log")), ElementsAre("before", "after"));
    EXPECT_THAT(LogLines(), ElementsAre(HasSubstr("ostrin: cannot reopen trace file " + trace +
                                                  ": No such file or directory")));
}

TEST_F(ReloadTest, ALogThatCannotBeReopenedSaysWhyAndKeepsItsFile)
{
    std::filesystem::create_directory(Path("logs"));
    // The log gets a directory of its own, so that the path can be broken without renaming the
    // test's directory.
    ASSERT_EQ(ostrin::OpenHostLog(Path("logs/host.log")), "");
    ostrin::LogLine("ostrin: before");
    Rotate(Path("logs"), Path("logs.old"));
    // A failed reopen of the log comes back as text for the caller and adds no line to the log:
    // the old file holds just the two lines written here.
    EXPECT_EQ(ostrin::ReopenHostLog(),
              "cannot reopen the log " + Path("logs/host.log") + ": No such file or directory");
    ostrin::LogLine("ostrin: after");
    EXPECT_THAT(FileLines(Path("logs.old/host.log")),
                ElementsAre(EndsWith("ostrin: before"), EndsWith("ostrin: after")));
}

// Conversations dump while the files are rotated again and again: across
// the rotated files and the last, in order, each thread's dumps are all
// there, in order, and no dump is split between two files.
TEST_F(ReloadTest, DumpsWrittenDuringRotationsStayWholeAndInOrder)
{
    constexpr int writers = 4;
    constexpr int dumps = 400;
    constexpr int rotations = 20;
    constexpr int linesPerDump = 4;
    const std::string trace = Path("trace.log");
    ASSERT_EQ(ostrin::WriteTrace(trace.c_str(), ""), ResultOk); // opened: the name is there to rename
    std::atomic<int> written{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t)
        threads.emplace_back([&, t] {
            // 64 bytes at 16 to a line make the four lines of a dump, with offsets 0000, 0010,
            // 0020 and 0030.
            const uint8_t bytes[16 * linesPerDump] = {};
            for (int n = 0; n < dumps; ++n) {
                // The prefix is itself a format: %04x is left in it for QxHexDump to fill with
                // each line's offset.
                const std::string prefix = "t" + std::to_string(t) + " n" + std::to_string(n) + " %04x: ";
                EXPECT_EQ(QxHexDump(trace.c_str(), prefix.c_str(), bytes, sizeof bytes), ResultOk);
                // Counted even when the dump's check has failed, so the rotating loop cannot wait
                // for ever.
                written.fetch_add(1);
            }
        });
    // Each rotation once more dumps have been written: all of them happen
    // while the writers write.
    for (int r = 1; r <= rotations; ++r) {
        // 1600 dumps are shared out over 21 files: the first rotation waits for 76 of them (1600 /
        // 21) and the last for 1523 (32000 / 21).
        while (written.load() < r * writers * dumps / (rotations + 1))
            std::this_thread::yield();
        Rotate(trace, trace + "." + std::to_string(r));
        ostrin::ReopenTraceFiles();
    }
    for (std::thread &thread : threads)
        thread.join();
    ostrin::FlushTraceFiles();

    // The counts run on from file to file, so each line's place follows from them: after 9 lines
    // of a thread the next must be dump 9 / 4 = 2 at offset 9 % 4 * 16 = 16, printed as 0010.
    std::vector<int> seen(writers, 0); // lines of each thread so far
    for (int r = 1; r <= rotations + 1; ++r) {
        // The files are read oldest first: .1 to .20, then the one under the plain name.
        const std::string file = r <= rotations ? trace + "." + std::to_string(r) : trace;
        for (int t = 0; t < writers; ++t)
            EXPECT_EQ(seen[t] % linesPerDump, 0) << "a dump of thread " << t << " split before " << file;
        for (const std::string &line : FileLines(file)) {
            int t = -1;
            int n = -1;
            unsigned offset = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "t%d n%d %x:", &t, &n, &offset), 3) << line;
            // Checked with ASSERT because t indexes seen on the next lines.
            ASSERT_TRUE(t >= 0 && t < writers) << line;
            EXPECT_EQ(n, seen[t] / linesPerDump) << line;
            EXPECT_EQ(offset, static_cast<unsigned>(seen[t] % linesPerDump * 16)) << line;
            ++seen[t];
        }
    }
    EXPECT_THAT(seen, ::testing::Each(dumps * linesPerDump));
    EXPECT_THAT(LogLines(), IsEmpty());
}

} // namespace
} // namespace runtime_test
