// A region writer's view of an installed host: the build is installed into
// a staging root (DESTDIR, prefix /usr, as a package installs it), a small
// region outside the tree (tests/install/region) is built against the
// installed headers and libostrin, once with find_package(Ostrin) and once
// with pkg-config, and the host loads each and serves an ISC call through
// it. The host is the installed ostrin-host where the install holds one,
// else the build's.
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/host_under_test.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Both builds only read from here. Their output goes under the suite's work directory, so the
// source tree stays as it was.
const fs::path kRegionSource = fs::path(SOURCE_DIR) / "tests/install/region";

// Splits on any whitespace, so runs of blanks and a closing newline leave no empty words: "-Ia
// -lb\n" gives "-Ia" and "-lb". Quotes and backslashes are not interpreted, so a flag that holds a
// blank comes apart.
std::vector<std::string> Words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// The tests share one staged install, which they only read. Each build writes under a name of its
// own in work, so neither test needs the other to have run.
class InstalledRegion : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp writes the chosen name over the X's, hence a mutable string. work is set only
        // once the directory exists.
        std::string pattern = (fs::temp_directory_path() / "ostrin-install-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        work = pattern;
        // DESTDIR is put in front of the prefix, so files land in work/root/usr while the install
        // itself takes /usr as its prefix.
        const Finished install =
            RunToEnd({ENV_PROGRAM, "DESTDIR=" + Root().string(), CMAKE_COMMAND, "--install", BUILD_DIR, "--prefix", "/usr"},
                     work.string());
        ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
    }

    static void TearDownTestSuite()
    {
        // An empty path means that no directory was made, so there is nothing to remove.
        if (!work.empty())
            fs::remove_all(work);
    }

    static fs::path Root() { return work / "root"; }
    static fs::path Prefix() { return Root() / "usr"; }

    // The region served an ISC call through the host that loaded it.
    static void ExpectServed(const fs::path &region)
    {
        const fs::path installedHost = Prefix() / INSTALL_SBINDIR / "ostrin-host";
        HostUnderTest host(fs::exists(installedHost) ? installedHost.string() : std::string(OSTRIN_HOST));
        std::string error;
        // Port 0 lets the system choose, so the call below has to ask the host for the port it
        // got. A failed assertion returns from this helper only, not from the test; the callers
        // make it their last step.
        ASSERT_TRUE(host.Start("[host]\n"
                               "log = \"@DIR@/host.log\"\n"
                               "region = \"" + region.string() + "\"\n"
                               "[local.Vandr]\n"
                               "Name = \"OUTSIDE\"\n"
                               "[[endpoint]]\n"
                               "name = \"ISC1\"\n"
                               "type = 1\n"
                               "listen = \"127.0.0.1:0\"\n",
                               error))
            << error << host.File("host.log");
        // The reply must carry the data behind the region's own prefix, which shows that the
        // region handled the call. These checks do not return on failure, so the host is still
        // stopped and its log still read.
        const Finished call = RunToEnd({CTGCALL, "--isc", "--port", std::to_string(host.Port("ISC1")), "--program",
                                        "ANY", "--data", "built outside"},
                                       host.Directory());
        EXPECT_EQ(call.exitCode, 0) << call.out << call.err;
        EXPECT_THAT(call.out, HasSubstr("data: \"installed region: built outside\""));
        EXPECT_EQ(host.Stop(), 0) << host.File("host.log");
        EXPECT_THAT(host.File("host.log"), HasSubstr("installed region"));
    }

    static inline fs::path work;
};

TEST_F(InstalledRegion, InstallsTheHeadersTheLibraryAndThePackageFilesWhereRegionWritersLook)
{
    // The paths must stay relative: joining an absolute one with / would discard Prefix() and look
    // at the running system instead.
    for (const fs::path &file :
         {fs::path(INSTALL_INCLUDEDIR) / "ostrin/host/host_services.h",
          fs::path(INSTALL_INCLUDEDIR) / "ostrin/host/region_gateway.h",
          fs::path(INSTALL_INCLUDEDIR) / "ostrin/platform/ostrin/region_services.h",
          fs::path(INSTALL_LIBDIR) / "libostrin.so", fs::path(INSTALL_LIBDIR) / "cmake/Ostrin/OstrinConfig.cmake",
          fs::path(INSTALL_LIBDIR) / "cmake/Ostrin/OstrinConfigVersion.cmake",
          fs::path(INSTALL_LIBDIR) / "pkgconfig/ostrin.pc", fs::path(INSTALL_MANDIR) / "man1/ctgcall.1.gz",
          fs::path(INSTALL_MANDIR) / "man5/ostrin.toml.5.gz", fs::path(INSTALL_MANDIR) / "man8/ostrin-host.8.gz"})
        EXPECT_TRUE(fs::exists(Prefix() / file)) << file;
    // The file must name the final prefix, not the staging root. The newline in the match rejects
    // a longer path such as /usr/local.
    EXPECT_THAT(ReadWholeFile((Prefix() / INSTALL_LIBDIR / "pkgconfig/ostrin.pc").string()),
                HasSubstr("prefix=/usr\n"));
}

TEST_F(InstalledRegion, BuildsWithFindPackageAndServes)
{
    const fs::path build = work / "find-package";
    // CMAKE_PREFIX_PATH is what leads find_package to the staged usr. The -D values are joined as
    // adjacent literals, so those macros must expand to string literals.
    const Finished configure = RunToEnd({CMAKE_COMMAND, "-S", kRegionSource.string(), "-B", build.string(), "-G",
                                         CMAKE_GENERATOR, "-DCMAKE_MAKE_PROGRAM=" CMAKE_MAKE_PROGRAM,
                                         "-DCMAKE_C_COMPILER=" C_COMPILER, "-DCMAKE_PREFIX_PATH=" + Prefix().string()},
                                        work.string());
    ASSERT_EQ(configure.exitCode, 0) << configure.out << configure.err;
    const Finished built = RunToEnd({CMAKE_COMMAND, "--build", build.string()}, work.string());
    ASSERT_EQ(built.exitCode, 0) << built.out << built.err;
    ExpectServed(build / "libinstalled_region.so");
}

TEST_F(InstalledRegion, BuildsWithPkgConfigAndServes)
{
    // The staged root stands where pkg-config finds the package, as the
    // root of a system it is not.
    const Finished flags = RunToEnd({ENV_PROGRAM, "PKG_CONFIG_PATH=" + (Prefix() / INSTALL_LIBDIR / "pkgconfig").string(),
                                     "PKG_CONFIG_SYSROOT_DIR=" + Root().string(), PKG_CONFIG_PROGRAM, "--cflags",
                                     "--libs", "ostrin"},
                                    work.string());
    ASSERT_EQ(flags.exitCode, 0) << flags.err;
    const fs::path region = work / "libpkg_config_region.so";
    // Without --no-undefined a shared library links even with unresolved symbols, and the gap
    // would show only when the host loads it. With -Werror a warning fails the build.
    std::vector<std::string> compile = {C_COMPILER, "-shared", "-fPIC", "-Wall", "-Wextra", "-Werror",
                                        "-Wl,--no-undefined", "-o", region.string(),
                                        (kRegionSource / "region.c").string()};
    // The flags go after region.c because a linker may drop a library named before the code that
    // needs it.
    for (const std::string &flag : Words(flags.out))
        compile.push_back(flag);
    const Finished built = RunToEnd(compile, work.string());
    ASSERT_EQ(built.exitCode, 0) << flags.out << built.out << built.err;
    ExpectServed(region);
}

} // namespace
} // namespace e2e
