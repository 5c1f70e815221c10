// ctgcall's and show-version's command lines as an operator meets them:
// --help and --version on standard output with exit 0, options out of range
// in the words people use, a file that cannot be read with the system's
// reason, and the exit status of a host that refuses the conversation.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/child_process.h"

namespace e2e {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// One run of a program and what it must leave behind. The output is judged by a matcher, so a long
// help text can be checked by its landmarks, while a plain string given there demands equality;
// the error text is held to its exact wording.
struct CommandCase {
    const char *name;
    std::vector<std::string> argv; // "@DIR@" is the test's directory, "@REFUSED@" a port that refuses
    int exitCode;
    ::testing::Matcher<const std::string &> out;
    // Compared whole, final newline included, once the marks are replaced, so a change to a single
    // word of a message fails its case.
    std::string err; // its "@DIR@" and "@REFUSED@" too
};

// A port bound on loopback but not listening: every connection to it is refused.
class RefusingPort {
public:
    RefusingPort()
    {
        // Close-on-exec keeps this descriptor out of the programs the test runs.
        socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The address still has port 0, so bind takes a free port of the system's choosing and
        // getsockname reads back which one. If either call fails, port_ stays 0, which SetUp turns
        // into a failure. Calling listen here would let connections succeed and defeat the refusal
        // cases.
        if (bind(socket_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            getsockname(socket_, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    // The socket stays open as long as the object lives, which reserves the port: no other process
    // can take it and start answering in the middle of a case.
    ~RefusingPort() { close(socket_); }
    uint16_t Port() const { return port_; }

private:
    int socket_ = -1;
    uint16_t port_ = 0;
};

// GoogleTest builds a new fixture object for each case, so no case sees another's directory or
// refused port.
class CommandLine : public ::testing::TestWithParam<CommandCase> {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X's in place, so it needs the string's own
        // writable buffer, and pattern holds the real path only after the call.
        std::string pattern = (std::filesystem::temp_directory_path() / "ctgcall-e2e-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        ASSERT_NE(refusing_.Port(), 0);
    }
    void TearDown() override { std::filesystem::remove_all(directory_); }

    // Turns a case's text into what this run uses: with directory /tmp/ctgcall-e2e-a1B2c3,
    // "@DIR@/missing" becomes "/tmp/ctgcall-e2e-a1B2c3/missing". The cases are written before the
    // directory and port exist, so they can only carry marks.
    std::string Placed(std::string text) const
    {
        // The first pair spells out its type so that the list's element type can be deduced. The
        // search resumes after the inserted value, so a value that itself held the mark could not
        // make the loop endless.
        for (const auto &[mark, value] : {std::pair<std::string, std::string>{"@DIR@", directory_},
                                          {"@REFUSED@", std::to_string(refusing_.Port())}})
            for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
                text.replace(at, mark.size(), value);
        return text;
    }

    std::string directory_;
    RefusingPort refusing_;
};

TEST_P(CommandLine, SaysWhatHappenedInItsOutputAndExitStatus)
{
    // Arguments and expected error go through the same replacement, so a path or port given to the
    // program is the one its message must repeat.
    std::vector<std::string> argv;
    for (const std::string &word : GetParam().argv)
        argv.push_back(Placed(word));
    const Finished run = RunToEnd(argv, directory_);
    EXPECT_EQ(run.exitCode, GetParam().exitCode) << run.err;
    EXPECT_THAT(run.out, GetParam().out);
    EXPECT_EQ(run.err, Placed(GetParam().err));
}

// Each part is searched for on its own, so the order of options and codes is not checked. The
// newline and spaces around 3, 4 and 5 tie each digit to the start of a line in the list of codes,
// where a stray digit elsewhere would not match.
const auto kCtgcallHelp = AllOf(StartsWith("Calls a transaction program"), HasSubstr("Usage: ctgcall [OPTIONS]"),
                                HasSubstr("--timeout S"), HasSubstr("Exit status:\n  0  every request"),
                                HasSubstr("\n  3  "), HasSubstr("\n  4  "), HasSubstr("\n  5  "));
const auto kShowVersionHelp = AllOf(HasSubstr("Usage: show-version [OPTIONS] MODULE"), HasSubstr("Exit status:\n"));

// Status 2 marks a command line or file that is rejected, 4 a connection that fails.
// 99999999999999999999 exceeds even 64 bits, yet must be reported as above 4294967295 (2^32 - 1),
// not as malformed. Nothing creates ca.pem, client.pem or client.key, so the "requires" cases also
// hold that options are checked against each other before files are read. TlsRefused expects the
// plain wording because TCP fails before any handshake. The names become parts of test names: keep
// them unique within the list, in letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Ctgcall, CommandLine,
    ::testing::Values(
        CommandCase{"Help", {CTGCALL, "--help"}, 0, kCtgcallHelp, ""},
        CommandCase{"H", {CTGCALL, "-h"}, 0, kCtgcallHelp, ""},
        CommandCase{"Version", {CTGCALL, "--version"}, 0, "ctgcall (ISC connector) " ISC_VERSION "\n", ""},
        CommandCase{"NoProgram", {CTGCALL}, 2, IsEmpty(), "ctgcall: --program is required\n"},
        CommandCase{"RepeatZero", {CTGCALL, "--program", "ECHO", "--repeat", "0"}, 2, IsEmpty(),
                    "ctgcall: --repeat must be at least 1\n"},
        CommandCase{"RepeatBeyondItsNumber", {CTGCALL, "--program", "ECHO", "--repeat", "99999999999999999999"}, 2,
                    IsEmpty(), "ctgcall: --repeat must be at most 4294967295\n"},
        CommandCase{"RepeatNotWhole", {CTGCALL, "--program", "ECHO", "--repeat", "1.5"}, 2, IsEmpty(),
                    "ctgcall: --repeat must be a whole number, not \"1.5\"\n"},
        CommandCase{"ConnectionsZero", {CTGCALL, "--program", "ECHO", "--connections", "0"}, 2, IsEmpty(),
                    "ctgcall: --connections must be from 1 to 1000\n"},
        CommandCase{"PortBeyond", {CTGCALL, "--program", "ECHO", "--port", "65536"}, 2, IsEmpty(),
                    "ctgcall: --port must be from 1 to 65535\n"},
        CommandCase{"TimeoutZero", {CTGCALL, "--program", "ECHO", "--timeout", "0"}, 2, IsEmpty(),
                    "ctgcall: --timeout must be from 0.001 to 86400 seconds\n"},
        CommandCase{"TimeoutNotANumber", {CTGCALL, "--program", "ECHO", "--timeout", "soon"}, 2, IsEmpty(),
                    "ctgcall: --timeout must be a number of seconds, not \"soon\"\n"},
        CommandCase{"FileMissing", {CTGCALL, "--program", "ECHO", "--file", "@DIR@/missing"}, 2, IsEmpty(),
                    "ctgcall: @DIR@/missing: cannot read the file: No such file or directory\n"},
        CommandCase{"FileIsAFolder", {CTGCALL, "--program", "ECHO", "--file", "@DIR@"}, 2, IsEmpty(),
                    "ctgcall: @DIR@: cannot read the file: Is a directory\n"},
        CommandCase{"Refused", {CTGCALL, "--program", "ECHO", "--port", "@REFUSED@"}, 4, IsEmpty(),
                    "ctgcall: cannot connect to 127.0.0.1:@REFUSED@: Connection refused\n"},
        CommandCase{"TlsRefused", {CTGCALL, "--tls", "--program", "ECHO", "--port", "@REFUSED@"}, 4, IsEmpty(),
                    "ctgcall: cannot connect to 127.0.0.1:@REFUSED@: Connection refused\n"},
        CommandCase{"CaWithoutTls", {CTGCALL, "--program", "ECHO", "--ca", "@DIR@/ca.pem"}, 2, IsEmpty(),
                    "ctgcall: --ca requires --tls\n"},
        CommandCase{"ServerNameWithoutTls", {CTGCALL, "--program", "ECHO", "--servername", "localhost"}, 2,
                    IsEmpty(), "ctgcall: --servername requires --tls\n"},
        CommandCase{"CertWithoutKey", {CTGCALL, "--tls", "--program", "ECHO", "--cert", "@DIR@/client.pem"}, 2,
                    IsEmpty(), "ctgcall: --cert requires --key\n"},
        CommandCase{"KeyWithoutCert", {CTGCALL, "--tls", "--program", "ECHO", "--key", "@DIR@/client.key"}, 2,
                    IsEmpty(), "ctgcall: --key requires --cert\n"},
        CommandCase{"CaMissing", {CTGCALL, "--tls", "--program", "ECHO", "--ca", "@DIR@/missing.pem"}, 2, IsEmpty(),
                    "ctgcall: cannot load the ca @DIR@/missing.pem: No such file or directory\n"},
        CommandCase{"CaIsAFolder", {CTGCALL, "--tls", "--program", "ECHO", "--ca", "@DIR@"}, 2, IsEmpty(),
                    "ctgcall: cannot load the ca @DIR@: no certificate or crl found\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// The prefix keeps Help, H and Version apart from the cases of the same name above. Here 2 means
// that no module was named and 1 that the named one could not be opened; the reason after the path
// is the dynamic loader's wording. For the connector's own record just the opening and the start
// of one later line are fixed, leaving the other details free to differ between builds.
INSTANTIATE_TEST_SUITE_P(
    ShowVersion, CommandLine,
    ::testing::Values(
        CommandCase{"Help", {SHOW_VERSION, "--help"}, 0, kShowVersionHelp, ""},
        CommandCase{"H", {SHOW_VERSION, "-h"}, 0, kShowVersionHelp, ""},
        CommandCase{"Version", {SHOW_VERSION, "--version"}, 0, "show-version (ISC connector) " ISC_VERSION "\n", ""},
        CommandCase{"TheConnectorsRecord", {SHOW_VERSION, CONNECTOR_MODULE}, 0,
                    AllOf(StartsWith("version record:\n  "), HasSubstr("\nISC connector ")), ""},
        CommandCase{"NoModule", {SHOW_VERSION}, 2, IsEmpty(), "show-version: MODULE is required\n"},
        CommandCase{"ModuleMissing", {SHOW_VERSION, "@DIR@/missing.so"}, 1, IsEmpty(),
                    "show-version: @DIR@/missing.so: cannot open shared object file: No such file or directory\n"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace e2e
