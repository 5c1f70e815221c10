// TLS conversations through ostrin-host against peers no one here wrote:
// openssl s_client as a teller's client of a TLS listener, openssl s_server
// as the server of an outbound endpoint, and a relay that hands the host a
// real client's records a byte at a time, cut inside a record or followed
// by garbage. Each conversation refused or broken ends with its line while
// a good one beside it goes on; certificates come from the tests' own
// authority (tests/support/test_certificates.h).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host/haproxy.h"
#include "tests/host/host_process.h"
#include "tests/support/test_certificates.h"

extern char **environ;

namespace host_test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using test_certificates::Certificates;
using test_certificates::KeyPair;
using test_certificates::TestCertificates;
using Clock = std::chrono::steady_clock;

std::string AsText(const Bytes &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

std::string ReadFile(const std::string &path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Written aside and renamed, as an operator replaces a certificate.
void ReplaceFile(const std::string &path, const std::string &text)
{
    std::ofstream(path + ".new") << text;
    std::filesystem::rename(path + ".new", path);
}

// openssl s_client or s_server: its standard input and output are one end
// of a socket pair whose other end the test holds, so what the test sends
// there goes out through TLS and what it reads there came in through it.
// What it says about itself (verification, errors) goes to a file.
class Openssl {
public:
    Openssl(const std::string &messages, const std::vector<std::string> &arguments)
    {
        int ends[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
            ADD_FAILURE() << "socketpair: " << std::strerror(errno);
            return;
        }
        data_ = ends[0];
        std::vector<char *> argv{const_cast<char *>("openssl")};
        for (const std::string &argument : arguments)
            argv.push_back(const_cast<char *>(argument.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, messages.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        const int failed = posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(ends[1]);
        if (failed != 0) {
            ADD_FAILURE() << "cannot run openssl: " << std::strerror(failed);
            pid_ = -1;
            return;
        }
        pidFile_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    }
    Openssl(const Openssl &) = delete;
    Openssl &operator=(const Openssl &) = delete;

    ~Openssl()
    {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (pidFile_ >= 0)
            close(pidFile_);
        if (data_ >= 0)
            close(data_);
    }

    int Data() const { return data_; }
    // Its standard input ends, as a terminal's at ctrl-D.
    void EndInput() const { shutdown(data_, SHUT_WR); }

    std::optional<int> WaitExit()
    {
        if (status_ || pid_ <= 0)
            return status_;
        pollfd ended{pidFile_, POLLIN, 0};
        if (poll(&ended, 1, static_cast<int>(std::chrono::milliseconds(generous).count())) != 1)
            return std::nullopt;
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_)
            return std::nullopt;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

    // Reads its output until it holds the text or the output ends; all read
    // so far stays in Output().
    bool ReadUntil(const std::string &wanted)
    {
        const Clock::time_point deadline = Clock::now() + generous;
        while (output_.find(wanted) == std::string::npos)
            if (!ReadMore(deadline))
                return false;
        return true;
    }
    // Everything it writes until it ends.
    const std::string &ReadToEnd()
    {
        const Clock::time_point deadline = Clock::now() + generous;
        while (ReadMore(deadline)) {
        }
        return output_;
    }
    const std::string &Output() const { return output_; }

private:
    // False once the output has ended, or nothing came before the deadline.
    bool ReadMore(Clock::time_point deadline)
    {
        pollfd readable{data_, POLLIN, 0};
        if (poll(&readable, 1, loopback::MillisecondsUntil(deadline)) != 1)
            return false;
        char chunk[4096];
        const ssize_t got = recv(data_, chunk, sizeof chunk, 0);
        if (got <= 0)
            return false;
        output_.append(chunk, static_cast<size_t>(got));
        return true;
    }

    int data_ = -1;
    pid_t pid_ = -1;
    int pidFile_ = -1;
    std::optional<int> status_;
    std::string output_;
};

// A relay between a TLS client and the host that passes the client's
// records on as the case asks, and the host's as they come. It takes one
// connection on a loopback port of its own, and ends once the host has
// ended its side.
enum class Relaying {
    ByteByByte,            // every byte the client sends, in a segment of its own
    CutInsideRecord,       // half of the first record of data (TLS 1.2), then the end of the stream
    GarbageAfterHandshake, // bytes that are no record in place of the first record of data (TLS 1.2)
};

class RecordRelay {
public:
    RecordRelay(uint16_t hostPort, Relaying relaying) : hostPort_(hostPort), relaying_(relaying)
    {
        thread_ = std::thread([this] { Run(); });
    }
    RecordRelay(const RecordRelay &) = delete;
    RecordRelay &operator=(const RecordRelay &) = delete;
    ~RecordRelay() { thread_.join(); }
    uint16_t Port() const { return listener_.Port(); }

private:
    static constexpr uint8_t applicationData = 0x17;
    static constexpr size_t recordHeader = 5;

    void Run()
    {
        const int client = listener_.Accept();
        if (client < 0)
            return;
        const int hostSide = ConnectTo(hostPort_);
        Bytes held;
        bool clientSends = true;
        bool passing = true;
        const Clock::time_point deadline = Clock::now() + generous;
        while (passing) {
            pollfd both[2] = {{clientSends ? client : -1, POLLIN, 0}, {hostSide, POLLIN, 0}};
            if (poll(both, 2, loopback::MillisecondsUntil(deadline)) <= 0)
                break;
            uint8_t chunk[16384];
            if (both[1].revents != 0) {
                const ssize_t got = recv(hostSide, chunk, sizeof chunk, 0);
                if (got <= 0)
                    break;
                send(client, chunk, static_cast<size_t>(got), MSG_NOSIGNAL);
            }
            if (both[0].revents != 0) {
                const ssize_t got = recv(client, chunk, sizeof chunk, 0);
                if (got <= 0) {
                    clientSends = false;
                    shutdown(hostSide, SHUT_WR);
                } else {
                    held.insert(held.end(), chunk, chunk + got);
                    passing = PassRecords(held, hostSide);
                }
            }
        }
        // The client sees the relay end only once the host has ended its side.
        WaitClosed(hostSide);
        close(hostSide);
        close(client);
    }

    // Passes each whole record held; false once the case has ended the
    // client's stream to the host.
    bool PassRecords(Bytes &held, int hostSide)
    {
        while (held.size() >= recordHeader) {
            const size_t length = recordHeader + (size_t{held[3]} << 8 | held[4]);
            if (held.size() < length)
                return true;
            const Bytes record(held.begin(), held.begin() + static_cast<ptrdiff_t>(length));
            held.erase(held.begin(), held.begin() + static_cast<ptrdiff_t>(length));
            if (relaying_ == Relaying::ByteByByte) {
                for (uint8_t byte : record)
                    SendAll(hostSide, {byte});
            } else if (record[0] != applicationData) {
                SendAll(hostSide, record);
            } else if (relaying_ == Relaying::CutInsideRecord) {
                SendAll(hostSide, Bytes(record.begin(), record.begin() + static_cast<ptrdiff_t>(length / 2)));
                shutdown(hostSide, SHUT_WR);
                return false;
            } else {
                SendAll(hostSide, Text("these bytes are no TLS record at all"));
                return false;
            }
        }
        return true;
    }

    OutboundPeer listener_;
    uint16_t hostPort_;
    Relaying relaying_;
    std::thread thread_;
};

// The host with CTGS, a TLS listener of CTG clients, beside the base
// configuration's plain CTG1 and ISC1, its access log and its metrics; the
// certificates of the tests' own authority.
class TlsTest : public ::testing::Test {
public:
    void SetUp() override { ASSERT_THAT(certificates.error, IsEmpty()); }

    // endpointKeys: CTGS's own, before its [endpoint.tls].
    void StartHost(const std::string &tlsKeys = "", const KeyPair *server = nullptr,
                   const std::string &endpointKeys = "")
    {
        const KeyPair &shown = server != nullptr ? *server : certificates.server;
        host.WriteConfig(BaseConfig(host, "access_log = \"" + host.Path("access.log") +
                                              "\"\nmetrics = \"127.0.0.1:0\"\n") +
                         "\n[[endpoint]]\nname = \"CTGS\"\ndetail = \"CTG clients over TLS\"\ntype = 2\n"
                         "listen = \"127.0.0.1:0\"\n" + endpointKeys + "[endpoint.tls]\ncert = \"" +
                         shown.cert + "\"\nkey = \"" + shown.key + "\"\nca = \"" + certificates.ca + "\"\n" + tlsKeys);
        host.Start();
        ASSERT_NE(host.Port("CTGS"), 0) << "the host did not get ready: " << ReadFile(host.Path("host.log"));
    }

    // openssl s_client on the port (CTGS unless given), checking the host's
    // certificate and address.
    std::vector<std::string> ClientArguments(const KeyPair *identity, const std::vector<std::string> &more = {},
                                             uint16_t port = 0)
    {
        std::vector<std::string> arguments{"s_client",      "-connect",
                                           "127.0.0.1:" + std::to_string(port != 0 ? port : host.Port("CTGS")),
                                           "-CAfile",       certificates.ca,
                                           "-verify_return_error", "-verify_ip", "127.0.0.1"};
        if (identity != nullptr)
            arguments.insert(arguments.end(), {"-cert", identity->cert, "-key", identity->key});
        arguments.insert(arguments.end(), more.begin(), more.end());
        return arguments;
    }

    // openssl s_client printing only what comes through TLS, until its
    // input ends.
    std::unique_ptr<Openssl> Client(const KeyPair *identity, const std::vector<std::string> &more = {},
                                    uint16_t port = 0)
    {
        std::vector<std::string> arguments = ClientArguments(identity, more, port);
        arguments.insert(arguments.end(), {"-quiet", "-no_ign_eof"});
        return Run(arguments);
    }

    std::unique_ptr<Openssl> Run(const std::vector<std::string> &arguments)
    {
        return std::make_unique<Openssl>(host.Path("openssl-" + std::to_string(++runs) + ".err"), arguments);
    }

    // One request and its echo, through openssl.
    void Exchange(Openssl &client, const std::string &text)
    {
        const Bytes request = CtgPacket(Text(text));
        SendAll(client.Data(), request);
        EXPECT_EQ(ReceiveExactly(client.Data(), request.size()), request) << text;
    }

    // The certificate a new conversation on CTGS is shown, as s_client
    // prints it.
    std::string ShownCertificate()
    {
        std::unique_ptr<Openssl> client = Run(ClientArguments(nullptr));
        client->EndInput();
        const std::string &output = client->ReadToEnd();
        const size_t begin = output.find("-----BEGIN CERTIFICATE-----");
        const std::string end = "-----END CERTIFICATE-----\n";
        const size_t found = output.find(end, begin);
        if (begin == std::string::npos || found == std::string::npos)
            return output;
        return output.substr(begin, found + end.size() - begin);
    }

    std::vector<std::string> LogLinesWith(const std::string &text) const
    {
        std::vector<std::string> lines;
        for (const std::string &line : host.Log())
            if (line.find(text) != std::string::npos)
                lines.push_back(line);
        return lines;
    }

    bool WaitForAccessLine()
    {
        return host.WaitUntil([&] { return !host.Lines("access.log").empty(); });
    }

    // CTGS's handshakes of the result, as the metrics listener serves them.
    std::string Handshakes(const std::string &result)
    {
        httplib::Client client("127.0.0.1", host.Port("metrics"));
        client.set_connection_timeout(generous);
        client.set_read_timeout(generous);
        const httplib::Result answer = client.Get("/metrics");
        if (!answer)
            return "no answer";
        const std::string sample = "ostrin_tls_handshakes_total{endpoint=\"CTGS\",result=\"" + result + "\"} ";
        const size_t found = answer->body.find(sample);
        if (found == std::string::npos)
            return "no sample";
        return answer->body.substr(found + sample.size(), answer->body.find('\n', found) - found - sample.size());
    }

    const Certificates &certificates = TestCertificates();
    HostProcess host;
    int runs = 0;
};

const char handshakeFailed[] = "for listener CTGS: TLS handshake failed: ";

TEST_F(TlsTest, OpensslsClientGetsTheEchoOfItsRequests)
{
    StartHost();
    std::unique_ptr<Openssl> client = Client(nullptr);
    Exchange(*client, "a request through openssl s_client");
    Exchange(*client, "and another on the same conversation");
    client->EndInput();
    EXPECT_EQ(client->WaitExit(), 0) << ReadFile(host.Path("openssl-1.err"));
    ASSERT_TRUE(WaitForAccessLine());
    EXPECT_THAT(host.Lines("access.log"),
                ElementsAre(AllOf(HasSubstr("endpoint=CTGS"), HasSubstr("requests=2"), EndsWith(" tls=TLSv1.3"))));
    EXPECT_THAT(host.RegionCalls(), Contains(StartsWith("CONVERSE")));
    EXPECT_EQ(Handshakes("ok"), "1");
}

// HAProxy sends the PROXY header in clear and passes the TLS handshake on
// behind it: the host reads the one, then shakes hands, and the access line
// has the verified teller beside the balancer.
TEST_F(TlsTest, BehindHaproxyThePROXYHeaderComesFirstAndTheHandshakeAfterIt)
{
    StartHost("verify_peer = \"require\"\n", nullptr,
              "proxy_protocol = true\nproxy_allow = [\"" + std::string(haproxySource) + "/32\"]\n");
    Haproxy haproxy(host, host.Port("CTGS"), "send-proxy-v2");
    std::unique_ptr<Openssl> teller = Client(&certificates.client, {}, haproxy.Port());
    Exchange(*teller, "TLS behind the balancer");
    teller->EndInput();
    EXPECT_EQ(teller->WaitExit(), 0) << ReadFile(host.Path("openssl-1.err"));
    ASSERT_TRUE(WaitForAccessLine());
    EXPECT_THAT(host.Lines("access.log"),
                ElementsAre(AllOf(HasSubstr("endpoint=CTGS peer=127.0.0.1:"), HasSubstr(" requests=1 "),
                                  HasSubstr(" tls=TLSv1.3 subject=\"CN=teller-01,O=Bank\" via=127.0.0.2:"))));
    EXPECT_EQ(Handshakes("ok"), "1");
}

TEST_F(TlsTest, AHandshakeSentAByteAtATimeIsServed)
{
    StartHost();
    RecordRelay relay(host.Port("CTGS"), Relaying::ByteByByte);
    std::unique_ptr<Openssl> client = Client(nullptr, {}, relay.Port());
    Exchange(*client, "after a handshake in one-byte pieces");
    client->EndInput();
    EXPECT_EQ(client->WaitExit(), 0) << ReadFile(host.Path("openssl-1.err"));
}

TEST_F(TlsTest, ARequiredCertificateAdmitsTheTellerAndTheAccessLogNamesIt)
{
    StartHost("verify_peer = \"require\"\n");
    std::unique_ptr<Openssl> teller = Client(&certificates.client);
    Exchange(*teller, "from a teller with its certificate");
    teller->EndInput();
    EXPECT_EQ(teller->WaitExit(), 0);
    ASSERT_TRUE(WaitForAccessLine());
    EXPECT_THAT(host.Lines("access.log"), ElementsAre(EndsWith(" tls=TLSv1.3 subject=\"CN=teller-01,O=Bank\"")));
}

// Clients a listener that requires a certificate refuses at the handshake.
struct RefusedClient {
    const char *name;
    const KeyPair *(*identity)(const Certificates &); // null: the client shows none
    const char *reason;
};

void PrintTo(const RefusedClient &refused, std::ostream *out)
{
    *out << refused.name;
}

const RefusedClient refusedClients[] = {
    {"OfAnotherAuthority", [](const Certificates &made) { return &made.foreignClient; },
     "certificate verify failed: unable to get local issuer certificate"},
    {"Expired", [](const Certificates &made) { return &made.expiredClient; },
     "certificate verify failed: certificate has expired"},
    {"WithoutCertificate", [](const Certificates &) -> const KeyPair * { return nullptr; },
     "peer did not return a certificate"},
};

class RequiredCertificateTest : public TlsTest, public ::testing::WithParamInterface<RefusedClient> {};

TEST_P(RequiredCertificateTest, IsRefusedWithOneLineAndTheTellerBesideGoesOn)
{
    StartHost("verify_peer = \"require\"\n");
    std::unique_ptr<Openssl> teller = Client(&certificates.client);
    Exchange(*teller, "before");
    std::unique_ptr<Openssl> refused = Client(GetParam().identity(certificates));
    // Under TLS 1.3 the client takes itself for connected before the host
    // has checked its certificate; what it sends then reaches no one.
    const Bytes request = CtgPacket(Text("never served"));
    SendAll(refused->Data(), request);
    ASSERT_TRUE(host.WaitForLog(handshakeFailed));
    EXPECT_TRUE(refused->WaitExit().has_value());
    EXPECT_THAT(LogLinesWith(handshakeFailed), ElementsAre(EndsWith(GetParam().reason)));
    EXPECT_EQ(Handshakes("certificate"), "1");
    Exchange(*teller, "after");
    EXPECT_THAT(host.RegionCalls(), Not(Contains(EndsWith(" " + std::to_string(request.size())))));
}

INSTANTIATE_TEST_SUITE_P(Clients, RequiredCertificateTest, ::testing::ValuesIn(refusedClients),
                         [](const auto &info) { return std::string(info.param.name); });

// allow_subjects against the verified identities of the tests' clients.
struct SubjectCase {
    const char *name;
    const char *patterns;
    const KeyPair *(*identity)(const Certificates &);
    bool admitted;
};

void PrintTo(const SubjectCase &subject, std::ostream *out)
{
    *out << subject.name;
}

const SubjectCase subjectCases[] = {
    {"TellerBySubject", "[\"CN=teller-*,O=Bank\"]", [](const Certificates &made) { return &made.client; }, true},
    {"TellerByName", "[\"DNS:*.branch.example\"]", [](const Certificates &made) { return &made.client; }, true},
    {"OutsiderOfBoth", "[\"CN=teller-*,O=Bank\", \"DNS:*.branch.example\"]",
     [](const Certificates &made) { return &made.outsider; }, false},
};

class AllowSubjectsTest : public TlsTest, public ::testing::WithParamInterface<SubjectCase> {};

TEST_P(AllowSubjectsTest, AdmitsOnlyTheVerifiedPeersThatMatch)
{
    StartHost(std::string("verify_peer = \"require\"\nallow_subjects = ") + GetParam().patterns + "\n");
    std::unique_ptr<Openssl> client = Client(GetParam().identity(certificates));
    if (GetParam().admitted) {
        Exchange(*client, "from a peer the patterns admit");
        EXPECT_THAT(LogLinesWith("not authorised"), IsEmpty());
        return;
    }
    SendAll(client->Data(), CtgPacket(Text("never served")));
    EXPECT_TRUE(WaitClosed(client->Data()));
    EXPECT_TRUE(host.WaitForLog("peer not authorised"));
    EXPECT_THAT(host.RegionCalls(), Each(StartsWith("GATE")));
}

INSTANTIATE_TEST_SUITE_P(Patterns, AllowSubjectsTest, ::testing::ValuesIn(subjectCases),
                         [](const auto &info) { return std::string(info.param.name); });

// A peer that does wrong: what it holds while the host ends its
// conversation, and how it sees the end.
struct Misbehaving {
    ~Misbehaving()
    {
        if (socket >= 0)
            close(socket);
    }
    int socket = -1;                     // a raw connection; the host closes it
    std::unique_ptr<RecordRelay> relay;  // ends once the host has ended its side
    std::unique_ptr<Openssl> openssl;    // exits once its connection has ended
};

struct BadPeer {
    const char *name;
    std::unique_ptr<Misbehaving> (*act)(TlsTest &test);
    const char *line;   // the conversation's one line
    const char *result; // how its handshake counts; null: it completed
};

void PrintTo(const BadPeer &peer, std::ostream *out)
{
    *out << peer.name;
}

std::unique_ptr<Misbehaving> SendRaw(TlsTest &test, const Bytes &bytes)
{
    auto peer = std::make_unique<Misbehaving>();
    peer->socket = ConnectTo(test.host.Port("CTGS"));
    SendAll(peer->socket, bytes);
    return peer;
}

// s_client over TLS 1.2 through a relay that spoils the first record of
// data, the request it sends.
std::unique_ptr<Misbehaving> SpoilFirstRecord(TlsTest &test, Relaying relaying)
{
    auto peer = std::make_unique<Misbehaving>();
    peer->relay = std::make_unique<RecordRelay>(test.host.Port("CTGS"), relaying);
    peer->openssl = test.Client(nullptr, {"-tls1_2"}, peer->relay->Port());
    SendAll(peer->openssl->Data(), CtgPacket(Text("spoilt on its way")));
    return peer;
}

const BadPeer badPeers[] = {
    {"PlainText", [](TlsTest &test) { return SendRaw(test, CtgPacket(Text("a request in clear"))); },
     "TLS handshake failed: the peer does not speak TLS (wrong version number)", "not_tls"},
    {"StalledHandshake", [](TlsTest &test) { return SendRaw(test, Bytes{0x16, 0x03, 0x01}); },
     "TLS handshake failed: no handshake within handshake_timeout (1 s)", "timeout"},
    {"CloseInsideRecord", [](TlsTest &test) { return SpoilFirstRecord(test, Relaying::CutInsideRecord); },
     "CTG header: TLS: the peer closed the connection inside a record", nullptr},
    {"GarbageAfterHandshake",
     [](TlsTest &test) { return SpoilFirstRecord(test, Relaying::GarbageAfterHandshake); },
     "CTG header: TLS: wrong version number", nullptr},
    {"Renegotiation",
     [](TlsTest &test) {
         auto peer = std::make_unique<Misbehaving>();
         // Not quiet, so that s_client takes "R" as its command to renegotiate.
         peer->openssl = test.Run(test.ClientArguments(nullptr, {"-tls1_2", "-no_ign_eof"}));
         peer->openssl->ReadUntil("Verify return code: 0 (ok)");
         SendAll(peer->openssl->Data(), Text("R\n"));
         return peer;
     },
     // The host refuses; s_client gives up on the conversation.
     "CTG header: TLS: sslv3 alert handshake failure", nullptr},
    {"TlsClientToThePlainListener",
     [](TlsTest &test) {
         auto peer = std::make_unique<Misbehaving>();
         peer->openssl = test.Client(nullptr, {}, test.host.Port("CTG1"));
         return peer;
     },
     "the peer speaks TLS, and the listener does not: a TLS handshake came where a CTG header belongs", nullptr},
    {"TlsClientToThePlainIscListener",
     [](TlsTest &test) {
         auto peer = std::make_unique<Misbehaving>();
         peer->openssl = test.Client(nullptr, {}, test.host.Port("ISC1"));
         return peer;
     },
     "the peer speaks TLS, and the listener does not: a TLS handshake came where a P2P message's count belongs",
     nullptr},
};

class BadPeerTest : public TlsTest, public ::testing::WithParamInterface<BadPeer> {};

TEST_P(BadPeerTest, EndsOnlyItsConversationWithOneLine)
{
    StartHost("handshake_timeout = 1\n");
    std::unique_ptr<Openssl> teller = Client(nullptr);
    Exchange(*teller, "before");
    const std::unique_ptr<Misbehaving> peer = GetParam().act(*this);
    ASSERT_TRUE(host.WaitForLog(GetParam().line)) << ReadFile(host.Path("host.log"));
    if (peer->socket >= 0) {
        EXPECT_TRUE(WaitClosed(peer->socket));
    }
    if (peer->openssl != nullptr) {
        EXPECT_TRUE(peer->openssl->WaitExit().has_value());
    }
    EXPECT_THAT(LogLinesWith(GetParam().line), ElementsAre(HasSubstr(GetParam().line)));
    EXPECT_THAT(LogLinesWith("invalid data"), IsEmpty()) << "nothing more is said of it";
    if (GetParam().result != nullptr) {
        EXPECT_EQ(Handshakes(GetParam().result), "1");
    }
    Exchange(*teller, "after");
}

INSTANTIATE_TEST_SUITE_P(Peers, BadPeerTest, ::testing::ValuesIn(badPeers),
                         [](const auto &info) { return std::string(info.param.name); });

// openssl s_server as the TLS server an outbound ISC endpoint connects to,
// its certificate checked against ca and the name the endpoint expects.
struct OutboundCase {
    const char *name;
    const char *serverName;
    const char *refusal; // the host's line; null: the conversation is served
};

void PrintTo(const OutboundCase &outbound, std::ostream *out)
{
    *out << outbound.name;
}

const OutboundCase outboundCases[] = {
    {"NamedAsItsCertificateSays", "localhost", nullptr},
    {"NamedOtherwise", "elsewhere.example", "TLS handshake failed: certificate verify failed: hostname mismatch"},
};

class OutboundTlsTest : public TlsTest, public ::testing::WithParamInterface<OutboundCase> {};

TEST_P(OutboundTlsTest, ConnectsToOpensslsServerAndChecksItsName)
{
    std::unique_ptr<Openssl> server = Run({"s_server", "-accept", "127.0.0.1:0", "-naccept", "1", "-cert",
                                           certificates.server.cert, "-key", certificates.server.key});
    const std::string accepting = "ACCEPT 127.0.0.1:";
    ASSERT_TRUE(server->ReadUntil(accepting) && server->ReadUntil("\n")) << server->Output();
    const std::string &printed = server->Output();
    const std::string port = printed.substr(printed.find(accepting) + accepting.size(),
                                            printed.find('\n', printed.find(accepting)) -
                                                printed.find(accepting) - accepting.size());
    host.WriteConfig(BaseConfig(host) + "\n[[endpoint]]\nname = \"OUT1\"\ntype = 1\nconnect = \"127.0.0.1:" + port +
                     "\"\n[endpoint.store.ISC]\nnetname = \"NETA\"\n[endpoint.tls]\nca = \"" + certificates.ca +
                     "\"\nserver_name = \"" + GetParam().serverName + "\"\n");
    host.Start();
    if (GetParam().refusal != nullptr) {
        EXPECT_TRUE(host.WaitForLog(GetParam().refusal)) << ReadFile(host.Path("host.log"));
        EXPECT_TRUE(server->WaitExit().has_value());
        EXPECT_THAT(host.RegionCalls(), Each(StartsWith("GATE")));
        return;
    }
    EXPECT_TRUE(server->ReadUntil(AsText(P2PMessage(Text("INIT NETA"))))) << server->Output();
    const Bytes request = P2PMessage(Text("from the server, over TLS"));
    SendAll(server->Data(), request);
    EXPECT_TRUE(server->ReadUntil(AsText(request))) << "the host echoes it: " << server->Output();
    EXPECT_THAT(host.RegionCalls(), Contains(StartsWith("CONVERSE")));
}

INSTANTIATE_TEST_SUITE_P(Servers, OutboundTlsTest, ::testing::ValuesIn(outboundCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The certificate and key a listener shows come from its files again at
// SIGHUP: new conversations get the new ones, the running ones go on, and a
// key that does not load changes nothing.
TEST_F(TlsTest, SighupGivesNewConversationsTheRenewedCertificate)
{
    const KeyPair installed{host.Path("server.pem"), host.Path("server.key")};
    ReplaceFile(installed.cert, ReadFile(certificates.server.cert));
    ReplaceFile(installed.key, ReadFile(certificates.server.key));
    StartHost("", &installed);
    EXPECT_EQ(ShownCertificate(), ReadFile(certificates.server.cert));
    std::unique_ptr<Openssl> teller = Client(nullptr);
    Exchange(*teller, "before the renewal");

    ReplaceFile(installed.cert, ReadFile(certificates.renewedServer.cert));
    ReplaceFile(installed.key, ReadFile(certificates.renewedServer.key));
    host.Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog("endpoint CTGS: new conversations take the TLS certificate read anew from " +
                                installed.cert));
    EXPECT_EQ(ShownCertificate(), ReadFile(certificates.renewedServer.cert));
    Exchange(*teller, "across the renewal");

    ReplaceFile(installed.key, "not a key\n");
    host.Signal(SIGHUP);
    ASSERT_TRUE(host.WaitForLog("keeping the running configuration: "));
    EXPECT_THAT(LogLinesWith("keeping the running configuration: "), ElementsAre(HasSubstr(installed.key)));
    EXPECT_EQ(ShownCertificate(), ReadFile(certificates.renewedServer.cert));
    Exchange(*teller, "after a key that does not load");
}

} // namespace
} // namespace host_test
