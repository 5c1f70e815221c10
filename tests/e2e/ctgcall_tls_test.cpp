// ctgcall --tls end to end, against two TLS fronts of the same host: its own
// TLS listener, and its plain CTG listener behind stunnel, which terminates
// TLS in front of it as an operator without a TLS listener would; and
// against the host's listener that requires a client certificate. The
// certificates are the tests' own, made with the openssl command.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <ostream>
#include <string>
#include <sys/wait.h>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/e2e/host_under_test.h"
#include "tests/support/test_certificates.h"

namespace e2e {
namespace {

using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

using test_certificates::Certificates;

// stunnel in the foreground, terminating TLS with the host's certificate and
// connecting each conversation to the plain listener. Its listening socket is
// made here and handed over as a service manager would, so that its port is
// known, and connections queue on it, before stunnel has read its
// configuration.
class Stunnel {
public:
    ~Stunnel()
    {
        if (process_.Running()) {
            int status = 0;
            process_.Signal(SIGTERM);
            process_.Wait(kBound, status);
        }
        if (listening_ >= 0)
            close(listening_);
    }

    bool Start(const std::string &folder, const Certificates &certificates, uint16_t plainPort, std::string &error)
    {
        listening_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listening_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listening_, 64) != 0 ||
            getsockname(listening_, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            error = "no listening socket for stunnel";
            return false;
        }
        port_ = ntohs(address.sin_port);
        const std::string config = folder + "/stunnel.conf";
        // Its log on its standard error alone: no syslog, whose fallback is the console.
        std::ofstream(config) << "foreground = yes\n"
                                 "syslog = no\n"
                                 "pid = " << folder << "/stunnel.pid\n"
                                 "[CTG1]\n"
                                 "accept = 127.0.0.1:0\n" // the socket handed over
                                 "connect = 127.0.0.1:" << plainPort << "\n"
                                 "cert = " << certificates.server.cert << "\n"
                                 "key = " << certificates.server.key << "\n";
        // LISTEN_PID names stunnel itself: the shell's, which exec keeps.
        return process_.Start({"/bin/sh", "-c", "LISTEN_FDS=1 LISTEN_PID=$$ exec stunnel \"$0\"", config},
                              folder + "/stunnel.out", folder + "/stunnel.err", error, listening_);
    }

    uint16_t Port() const { return port_; }

private:
    int listening_ = -1;
    uint16_t port_ = 0;
    ChildProcess process_;
};

// The host's TLS listeners beside the test configuration's plain ones: CTGS
// shows the host's certificate, CTGR also requires a client's from the
// authority.
std::string TlsConfig(const Certificates &certificates)
{
    const std::string tls = "[endpoint.tls]\n"
                            "cert = \"" + certificates.server.cert + "\"\n"
                            "key = \"" + certificates.server.key + "\"\n";
    return TestConfig() +
           "[[endpoint]]\nname = \"CTGS\"\ntype = 2\nlisten = \"127.0.0.1:0\"\n" + tls +
           "[[endpoint]]\nname = \"CTGR\"\ntype = 2\nlisten = \"127.0.0.1:0\"\n" + tls +
           "ca = \"" + certificates.ca + "\"\nverify_peer = \"require\"\n";
}

struct TlsCase {
    const char *name;
    // "@CA@", "@OTHER_CA@", "@CLIENT@" and "@CLIENT_KEY@" are the
    // certificates' files; "@PLAIN@" and "@REQUIRE@" the ports of CTG1 and
    // CTGR. Without "--port", the front's port is added.
    std::vector<std::string> arguments;
    int exitCode;
    ::testing::Matcher<const std::string &> out;
    ::testing::Matcher<const std::string &> err; // of the text with "@PORT@" as the port called
};

void PrintTo(const TlsCase &call, std::ostream *out)
{
    *out << call.name;
}

// The host, its certificates and stunnel, for the suite.
class TlsFronts : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        host = new HostUnderTest;
        stunnel = new Stunnel;
        std::string error;
        const Certificates &certificates = test_certificates::TestCertificates();
        if (!certificates.error.empty())
            startError = certificates.error;
        else if (!host->Start(TlsConfig(certificates), error) ||
                 !stunnel->Start(host->Directory(), certificates, host->Port("CTG1"), error))
            startError = error;
    }

    static void TearDownTestSuite()
    {
        delete stunnel;
        stunnel = nullptr;
        EXPECT_EQ(host->Stop(), 0) << "ostrin-host ends with exit code 0 on SIGTERM";
        delete host;
        host = nullptr;
    }

    void SetUp() override { ASSERT_EQ(startError, "") << "the host, its certificates and stunnel are there"; }

    static std::string Placed(std::string text)
    {
        const Certificates &certificates = test_certificates::TestCertificates();
        const std::pair<std::string, std::string> marks[] = {{"@CA@", certificates.ca},
                                                             {"@OTHER_CA@", certificates.otherCa},
                                                             {"@CLIENT@", certificates.client.cert},
                                                             {"@CLIENT_KEY@", certificates.client.key},
                                                             {"@PLAIN@", std::to_string(host->Port("CTG1"))},
                                                             {"@REQUIRE@", std::to_string(host->Port("CTGR"))}};
        for (const auto &[mark, value] : marks)
            for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
                text.replace(at, mark.size(), value);
        return text;
    }

    // Runs ctgcall with the case's arguments, on the front's port unless the
    // case names its own, and checks what it said.
    static void Check(const TlsCase &call, uint16_t frontPort)
    {
        std::vector<std::string> argv = {CTGCALL};
        for (const std::string &argument : call.arguments)
            argv.push_back(Placed(argument));
        uint16_t port = frontPort;
        for (size_t i = 1; i + 1 < argv.size(); ++i)
            if (argv[i] == "--port")
                port = static_cast<uint16_t>(std::stoi(argv[i + 1]));
        if (port == frontPort)
            argv.insert(argv.end(), {"--port", std::to_string(port)});
        const Finished run = RunToEnd(argv, host->Directory());
        EXPECT_EQ(run.exitCode, call.exitCode) << run.err;
        EXPECT_THAT(run.out, call.out);
        // The error's text, the port called written "@PORT@".
        std::string err = run.err;
        const std::string called = ":" + std::to_string(port) + ":";
        for (size_t at = err.find(called); at != std::string::npos; at = err.find(called, at + 1))
            err.replace(at + 1, called.size() - 2, "@PORT@");
        EXPECT_THAT(err, call.err) << run.err;
    }

    static HostUnderTest *host;
    static Stunnel *stunnel;
    static std::string startError;
};

HostUnderTest *TlsFronts::host = nullptr;
Stunnel *TlsFronts::stunnel = nullptr;
std::string TlsFronts::startError;

enum class Front { Host, Stunnel };

class EachFront : public TlsFronts, public ::testing::WithParamInterface<std::tuple<Front, TlsCase>> {};

TEST_P(EachFront, CtgcallSaysWhatHappenedInItsOutputAndExitStatus)
{
    const auto &[front, call] = GetParam();
    Check(call, front == Front::Host ? host->Port("CTGS") : stunnel->Port());
}

class TheHost : public TlsFronts, public ::testing::WithParamInterface<TlsCase> {};

TEST_P(TheHost, CtgcallSaysWhatHappenedInItsOutputAndExitStatus)
{
    Check(GetParam(), 0);
}

// The conversations' replies through TLS are those the plain listener gives.
const std::string kQuitReply = "Receive CTG Header  Length:         19  Session:          1  Role:   server  Type: response\n"
                               "Receive GDS 12ff (Application Data)  Length: 7\n"
                               "data: \"bye\"\n"
                               "the host ended the conversation\n";

std::string HandshakeFailed(const std::string &reason)
{
    return "ctgcall: cannot connect to 127.0.0.1:@PORT@: TLS handshake failed: " + reason + "\n";
}

const std::string kUnknownIssuer = "certificate verify failed: unable to get local issuer certificate";

INSTANTIATE_TEST_SUITE_P(
    Tls, EachFront,
    ::testing::Combine(
        ::testing::Values(Front::Host, Front::Stunnel),
        ::testing::Values(
            TlsCase{"EchoVerifiedAgainstTheAuthority",
                    {"--tls", "--ca", "@CA@", "--program", "ECHO", "--data", "hello, region"}, 0,
                    HasSubstr("\ndata: \"hello, region\"\n"), IsEmpty()},
            TlsCase{"TheServerNameIsTheHostsNameByDefault",
                    {"--tls", "--host", "localhost", "--ca", "@CA@", "--program", "ECHO", "--data", "x"}, 0,
                    HasSubstr("\ndata: \"x\"\n"), IsEmpty()},
            // The host ends QUIT's conversation; the next request has a new
            // one, and a new handshake.
            TlsCase{"EachQuitHasItsOwnConversation",
                    {"--tls", "--ca", "@CA@", "--program", "QUIT", "--data", "bye", "--repeat", "2"}, 0,
                    kQuitReply + kQuitReply, IsEmpty()},
            TlsCase{"LoadFromManyConversations",
                    {"--tls", "--ca", "@CA@", "--program", "PUSH", "--data", "load", "--repeat", "20", "--connections",
                     "8"},
                    0, StartsWith("PUSH: 160 requests on 8 connections in "), IsEmpty()},
            TlsCase{"AHostCertificateOfAnotherAuthority",
                    {"--tls", "--ca", "@OTHER_CA@", "--program", "ECHO", "--data", "x"}, 4, IsEmpty(),
                    HandshakeFailed(kUnknownIssuer)},
            TlsCase{"TheSystemsStoreDoesNotKnowTheTestAuthority", {"--tls", "--program", "ECHO", "--data", "x"}, 4,
                    IsEmpty(), HandshakeFailed(kUnknownIssuer)},
            TlsCase{"AServerNameTheCertificateDoesNotCarry",
                    {"--tls", "--ca", "@CA@", "--servername", "teller.example", "--program", "ECHO", "--data", "x"},
                    4, IsEmpty(), HandshakeFailed("certificate verify failed: hostname mismatch")},
            TlsCase{"EveryConversationOfALoadFailsItsHandshake",
                    {"--tls", "--ca", "@OTHER_CA@", "--program", "ECHO", "--data", "x", "--connections", "4"}, 4,
                    AllOf(HasSubstr("\n4 of 4 conversations failed; the first: cannot connect to 127.0.0.1:"),
                          EndsWith(": TLS handshake failed: " + kUnknownIssuer + "\n")),
                    IsEmpty()})),
    [](const auto &info) {
        return std::string(std::get<0>(info.param) == Front::Host ? "Host" : "Stunnel") + "_" +
               std::get<1>(info.param).name;
    });

INSTANTIATE_TEST_SUITE_P(
    Tls, TheHost,
    ::testing::Values(
        // The host reads the client's hello as a CTG packet that breaks the
        // wire's rules, and closes the conversation.
        TlsCase{"TlsToThePlainListener",
                {"--tls", "--ca", "@CA@", "--port", "@PLAIN@", "--program", "ECHO", "--data", "x"}, 4, IsEmpty(),
                HandshakeFailed("the peer closed the connection during it")},
        TlsCase{"AClientCertificateWhereTheHostRequiresOne",
                {"--tls", "--ca", "@CA@", "--cert", "@CLIENT@", "--key", "@CLIENT_KEY@", "--port", "@REQUIRE@",
                 "--program", "ECHO", "--data", "teller"},
                0, HasSubstr("\ndata: \"teller\"\n"), IsEmpty()},
        // Under TLS 1.3 the host checks the client's certificate once the
        // client has finished its handshake: its alert comes to the first read.
        TlsCase{"NoClientCertificateWhereTheHostRequiresOne",
                {"--tls", "--ca", "@CA@", "--port", "@REQUIRE@", "--program", "ECHO", "--data", "x"}, 4, IsEmpty(),
                "ctgcall: TLS: tlsv13 alert certificate required\n"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace e2e
