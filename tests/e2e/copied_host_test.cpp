// ostrin-host copied out of the build folder, with the libraries it runs on
// laid out beside it as the build lays them out, runs from where it now is:
// the program and the libraries name the folders of their libraries relative
// to themselves ($ORIGIN), never the build folder, and the copy loads the
// host runtime, the connector and the region that lie beside it, while the
// originals stay where they are.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/host_under_test.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// The built files the host runs on, each copied to the same place under the
// copy's folder as under the build folder.
const std::vector<fs::path> kHostFiles = {OSTRIN_HOST, OSTRIN_RUNTIME, CONNECTOR_MODULE, SAMPLE_REGION};

class CopiedHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "ostrin-copy-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        copy = pattern;
        for (const fs::path &original : kHostFiles) {
            const fs::path copied = Copied(original);
            fs::create_directories(copied.parent_path());
            fs::copy_file(original, copied);
            fs::permissions(copied, fs::status(original).permissions());
        }
    }

    void TearDown() override { fs::remove_all(copy); }

    fs::path Copied(const fs::path &original) const { return copy / fs::relative(original, kBuild); }

    const fs::path kBuild = fs::canonical(BUILD_DIR);
    fs::path copy;
};

TEST_F(CopiedHost, NoLibrarySearchPathNamesTheBuildFolder)
{
    for (const fs::path &original : kHostFiles) {
        const Finished dynamic = RunToEnd({READELF, "-d", Copied(original).string()}, copy.string());
        ASSERT_EQ(dynamic.exitCode, 0) << dynamic.err;
        EXPECT_THAT(dynamic.out, Not(HasSubstr(kBuild.string()))) << original;
    }
}

TEST_F(CopiedHost, RunsOnTheRuntimeConnectorAndRegionBesideIt)
{
    HostUnderTest host(Copied(OSTRIN_HOST).string());
    std::string error;
    ASSERT_TRUE(host.Start(TestConfig(), error)) << error;
    const std::string mapped = ReadWholeFile("/proc/" + std::to_string(host.Pid()) + "/maps");
    for (const char *library : {OSTRIN_RUNTIME, CONNECTOR_MODULE, SAMPLE_REGION})
        EXPECT_THAT(mapped, HasSubstr(Copied(library).string())) << "the copy runs on its own " << library;
    EXPECT_THAT(mapped, Not(HasSubstr(kBuild.string() + "/"))) << "nothing of the build folder is loaded";
    EXPECT_THAT(host.File("host.log"), HasSubstr("loaded from " + Copied(CONNECTOR_MODULE).string()));
    EXPECT_EQ(host.Stop(), 0);
}

} // namespace
} // namespace e2e
