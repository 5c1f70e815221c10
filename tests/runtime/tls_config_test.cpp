// [endpoint.tls]: every key, the defaults that hang on listening or
// connecting, and one line naming the file, the line and the key for each
// mistake, a certificate or key that does not load among them.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/ostrin/host_config.h"
#include "tests/runtime/runtime_fixture.h"
#include "tests/support/tls_pair.h"

namespace runtime_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A folder with a certificate and its key, and a file that is no PEM; the
// configurations name them relative to the folder.
class TlsConfig : public ::testing::Test {
protected:
    // Runs once for the suite; the tests share the folder and only read from it. The second pair,
    // in "other", is generated separately, so its key does not belong to the first certificate,
    // which the mismatch case below relies on.
    static void SetUpTestSuite()
    {
        // mkdtemp overwrites the six X's in place, so it needs a writable string and not a
        // literal.
        std::string pattern = ::testing::TempDir() + "ostrin-tls-config-XXXXXX";
        folder_ = mkdtemp(pattern.data());
        tlstest::MakeSelfSigned(folder_);
        std::filesystem::create_directory(folder_ + "/other");
        tlstest::MakeSelfSigned(folder_ + "/other");
        std::ofstream(folder_ + "/junk.pem") << "not a certificate\n";
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

    // "tls.toml" is only the name that messages carry; the text is parsed from memory. The folder
    // is what relative paths such as "cert.pem" are resolved against.
    static ostrin::ConfigResult Read(const std::string &text)
    {
        return ostrin::ParseConfigText(text, "tls.toml", folder_);
    }

    static std::string folder_;
};

std::string TlsConfig::folder_;

// A listener with its certificate, then the case's keys of [endpoint.tls].
std::string Listener(const std::string &keys)
{
    return "[[endpoint]]\nname = \"S\"\nlisten = \"127.0.0.1:0\"\n[endpoint.tls]\ncert = \"cert.pem\"\n"
           "key = \"key.pem\"\n" +
           keys;
}

TEST_F(TlsConfig, ReadsEveryKeyAndMakesTheContext)
{
    // The self-signed certificate serves as its own ca, since a listener with verify_peer =
    // "require" is refused without one.
    const ostrin::ConfigResult result = Read(Listener(R"(ca = "cert.pem"
verify_peer = "require"
min_version = "1.3"
ciphers = "ECDHE+AESGCM"
ciphersuites = "TLS_AES_128_GCM_SHA256"
handshake_timeout = 3
allow_subjects = ["CN=teller-*,O=Bank", "DNS:*.branch.example"]
)"));
    ASSERT_TRUE(result.config) << result.error;
    const ostrin::EndpointTls &tls = *result.config->endpoints[0].tls;
    EXPECT_EQ(tls.settings.cert, folder_ + "/cert.pem") << "taken from the file's folder";
    EXPECT_EQ(tls.settings.ca, folder_ + "/cert.pem");
    EXPECT_EQ(tls.settings.verify, tls::Verify::Require);
    // 0x0304 is the protocol number of TLS 1.3, as OpenSSL takes it.
    EXPECT_EQ(tls.settings.minVersion, 0x0304);
    EXPECT_EQ(tls.settings.ciphersuites, "TLS_AES_128_GCM_SHA256");
    EXPECT_EQ(tls.handshakeTimeout, 3);
    EXPECT_THAT(tls.allowSubjects, ElementsAre("CN=teller-*,O=Bank", "DNS:*.branch.example"));
    EXPECT_NE(tls.context, nullptr);
    // The same kind of subject list draws a warning in the last test; here verify_peer is
    // "require", so the patterns have verified certificates to match.
    EXPECT_THAT(result.warnings, IsEmpty());
}

TEST_F(TlsConfig, AListenerChecksNoClientAndAConnectorChecksItsServerByName)
{
    // The listener adds no keys of its own and the connector gives only a ca, so the values
    // checked below are defaults. The connector also shows that cert and key are not needed on the
    // connecting side.
    const ostrin::ConfigResult result = Read(Listener("") + R"(
[[endpoint]]
name = "C"
connect = "localhost:4443"
[endpoint.tls]
ca = "cert.pem"
)");
    ASSERT_TRUE(result.config) << result.error;
    const ostrin::EndpointTls &listener = *result.config->endpoints[0].tls;
    EXPECT_EQ(listener.settings.verify, tls::Verify::None);
    EXPECT_EQ(listener.handshakeTimeout, 10);
    const ostrin::EndpointTls &connector = *result.config->endpoints[1].tls;
    EXPECT_EQ(connector.settings.verify, tls::Verify::Require);
    // Taken from the host part of connect, "localhost:4443", with the port dropped.
    EXPECT_EQ(connector.settings.serverName, "localhost");
    EXPECT_NE(connector.context, nullptr);
}

TEST_F(TlsConfig, EachMistakeIsOneLineWithItsKey)
{
    struct Case {
        std::string text;
        std::string error;
    };
    // Messages name the resolved path, not the relative one written in the configuration, so the
    // expected text has to be built at run time.
    const std::string junk = folder_ + "/junk.pem";
    const Case cases[] = {
        {Listener("verify_peer = \"always\"\n"),
         "tls.toml:7: endpoint[1].tls.verify_peer: must be \"none\", \"optional\" or \"require\", not \"always\""},
        {Listener("min_version = \"1.1\"\n"), "tls.toml:7: endpoint[1].tls.min_version: must be \"1.2\" or \"1.3\", not \"1.1\""},
        {Listener("handshake_timeout = 0\n"), "tls.toml:7: endpoint[1].tls.handshake_timeout: must lie between 1 and 3600"},
        {Listener("allow_subjects = \"CN=x\"\n"),
         "tls.toml:7: endpoint[1].tls.allow_subjects: must be an array of subject patterns such as "
         "[\"CN=teller-*,O=Bank\"]"},
        {Listener("session = 1\n"), "tls.toml:7: endpoint[1].tls.session: unknown key"},
        {Listener("verify_peer = \"require\"\n"),
         "tls.toml:4: endpoint[1].tls.ca: missing: verify_peer = \"require\" checks client certificates against it"},
        {Listener("server_name = \"localhost\"\n"),
         "tls.toml:4: endpoint[1].tls.server_name: only an endpoint that connects names the server it expects"},
        {"[[endpoint]]\nname = \"S\"\nlisten = \"127.0.0.1:0\"\n[endpoint.tls]\ncert = \"cert.pem\"\n",
         "tls.toml:4: endpoint[1].tls: a listener needs both cert and key"},
        {"[[endpoint]]\nname = \"S\"\nlisten = \"127.0.0.1:0\"\n[endpoint.tls]\ncert = \"junk.pem\"\nkey = \"key.pem\"\n",
         "tls.toml:4: endpoint[1].tls: cannot load the certificate " + junk + ": no start line"},
        {"[[endpoint]]\nname = \"S\"\nlisten = \"127.0.0.1:0\"\n[endpoint.tls]\ncert = \"cert.pem\"\nkey = \"junk.pem\"\n",
         "tls.toml:4: endpoint[1].tls: cannot load the key " + junk + ": it holds no PEM private key"},
        {"[[endpoint]]\nname = \"S\"\nlisten = \"127.0.0.1:0\"\n[endpoint.tls]\ncert = \"none.pem\"\nkey = \"key.pem\"\n",
         "tls.toml:4: endpoint[1].tls: cannot load the certificate " + folder_ + "/none.pem: No such file or directory"},
        {"[[endpoint]]\nname = \"S\"\nlisten = \"127.0.0.1:0\"\n[endpoint.tls]\ncert = \"cert.pem\"\n"
         "key = \"other/key.pem\"\n",
         "tls.toml:4: endpoint[1].tls: cannot load the key " + folder_ + "/other/key.pem: key values mismatch"},
        {Listener("ciphers = \"NOTHING-AT-ALL\"\n"),
         "tls.toml:4: endpoint[1].tls: ciphers \"NOTHING-AT-ALL\" names no cipher OpenSSL has: no cipher match"},
    };
    for (const Case &c : cases) {
        const ostrin::ConfigResult result = Read(c.text);
        EXPECT_FALSE(result.config) << c.text;
        // ElementsAre with one element also fails on a second message, so a mistake may not set
        // off further errors.
        EXPECT_THAT(result.errors, ElementsAre(c.error)) << c.text;
    }
}

TEST_F(TlsConfig, SubjectsThatNoVerifiedPeerCanMatchAreWarnedOf)
{
    const ostrin::ConfigResult result = Read(Listener("allow_subjects = [\"CN=x\"]\n"));
    ASSERT_TRUE(result.config) << result.error;
    EXPECT_THAT(result.warnings,
                ElementsAre("tls.toml:4: endpoint[1].tls.allow_subjects: admits no peer while verify_peer is \"none\": "
                            "no certificate is verified"));
}

} // namespace
} // namespace runtime_test
