// The TLS session over a socket pair: records both ways and from two threads
// at once, the ends of a stream and the faults of a peer, the handshake's
// bounds, and the identity patterns of allow_subjects.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>
#include <sys/eventfd.h>

#include "tests/support/tls_pair.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::seconds generous{30};

class TlsSession : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/tls-session-XXXXXX";
        folder_ = mkdtemp(pattern);
        files_ = tlstest::MakeSelfSigned(folder_);
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

    static std::string folder_;
    static tlstest::PemFiles files_;
};

std::string TlsSession::folder_;
tlstest::PemFiles TlsSession::files_;

// Reads until size bytes came, the stream ended or a fault: what came.
std::string ReadAll(tls::Session &session, size_t size, ssize_t &last)
{
    std::string text;
    const auto deadline = Clock::now() + generous;
    while (text.size() < size && Clock::now() < deadline) {
        char piece[4096];
        last = session.Read(piece, sizeof piece);
        if (last > 0) {
            text.append(piece, static_cast<size_t>(last));
            continue;
        }
        if (last == 0 || errno != EAGAIN)
            break;
        pollfd watched{session.Socket(), session.Wanted(true), 0};
        poll(&watched, 1, 1000);
    }
    return text;
}

bool WriteAll(tls::Session &session, const std::string &text)
{
    size_t sent = 0;
    const auto deadline = Clock::now() + generous;
    while (sent < text.size() && Clock::now() < deadline) {
        const ssize_t written = session.Write(text.data() + sent, text.size() - sent);
        if (written > 0) {
            sent += static_cast<size_t>(written);
            continue;
        }
        if (errno != EAGAIN)
            return false;
        pollfd watched{session.Socket(), session.Wanted(false), 0};
        poll(&watched, 1, 1000);
    }
    return sent == text.size();
}

TEST_F(TlsSession, RecordsGoBothWaysAndOneThreadReadsWhileAnotherWrites)
{
    tlstest::SessionPair pair(files_);
    ASSERT_TRUE(tlstest::ShakeHands(pair));
    EXPECT_STREQ(pair.server->Version(), "TLSv1.3");
    // The client checks nothing, so the server knows no subject; the client
    // verified nothing either.
    EXPECT_TRUE(pair.server->PeerSubject().empty());

    // 1 MiB each way at once: the server reads on one thread and writes on
    // another, as a conversation's receive and a region's direct send do.
    const std::string up(1 << 20, 'u');
    const std::string down(1 << 20, 'd');
    std::string heard;
    ssize_t last = 0;
    std::thread reader([&] { heard = ReadAll(*pair.server, up.size(), last); });
    std::thread writer([&] { EXPECT_TRUE(WriteAll(*pair.server, down)); });
    std::string clientHeard;
    std::thread clientWriter([&] { EXPECT_TRUE(WriteAll(*pair.client, up)); });
    ssize_t clientLast = 0;
    clientHeard = ReadAll(*pair.client, down.size(), clientLast);
    clientWriter.join();
    reader.join();
    writer.join();
    EXPECT_EQ(heard, up);
    EXPECT_EQ(clientHeard, down);
}

TEST_F(TlsSession, TheStreamEndsAtClosingButACloseInsideARecordIsAFault)
{
    struct Case {
        const char *name;
        bool closeNotify;  // the client's close_notify before its end
        size_t cutInside;  // bytes of a record sent raw before the end (0: none)
        ssize_t read;      // what the server's read returns
        const char *reason;
    };
    const Case cases[] = {
        {"close_notify", true, 0, 0, ""},
        {"end without close_notify", false, 0, 0, ""},
        {"end inside a record", false, 3, -1, "the peer closed the connection inside a record"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tlstest::SessionPair pair(files_);
        ASSERT_TRUE(tlstest::ShakeHands(pair));
        ASSERT_TRUE(WriteAll(*pair.client, "hello"));
        if (c.closeNotify)
            pair.client->Close();
        if (c.cutInside != 0) {
            const unsigned char header[] = {0x17, 0x03, 0x03, 0x00, 0x40};
            ASSERT_EQ(write(pair.clientSocket, header, c.cutInside), static_cast<ssize_t>(c.cutInside));
        }
        shutdown(pair.clientSocket, SHUT_WR);
        ssize_t last = 0;
        EXPECT_EQ(ReadAll(*pair.server, 6, last), "hello");
        EXPECT_EQ(last, c.read);
        if (c.read < 0) {
            EXPECT_EQ(errno, EPROTO);
            char reason[160];
            pair.server->CopyReason(reason, sizeof reason);
            EXPECT_STREQ(reason, c.reason);
        }
    }
}

TEST_F(TlsSession, BytesThatAreNotRecordsAfterTheHandshakeAreAFaultWithItsReason)
{
    tlstest::SessionPair pair(files_);
    ASSERT_TRUE(tlstest::ShakeHands(pair));
    const std::string garbage(64, '\x17');
    ASSERT_EQ(write(pair.clientSocket, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
    ssize_t last = 0;
    EXPECT_EQ(ReadAll(*pair.server, 1, last), "");
    EXPECT_EQ(last, -1);
    EXPECT_EQ(errno, EPROTO);
    char reason[160];
    pair.server->CopyReason(reason, sizeof reason);
    EXPECT_STRNE(reason, "");
    // Once failed, the session takes nothing more either way.
    EXPECT_EQ(pair.server->Write("x", 1), -1);
    EXPECT_EQ(errno, EPROTO);
}

TEST_F(TlsSession, AWriteToAPeerThatHasGoneFailsWithoutASignal)
{
    tlstest::SessionPair pair(files_);
    ASSERT_TRUE(tlstest::ShakeHands(pair));
    pair.client.reset();
    close(pair.clientSocket);
    pair.clientSocket = -1;
    // The default SIGPIPE would end the test program here.
    ssize_t written = 0;
    for (int tries = 0; tries < 1000 && written >= 0; ++tries)
        written = pair.server->Write("gone?", 5);
    EXPECT_EQ(written, -1);
    EXPECT_EQ(errno, EPIPE);
}

TEST_F(TlsSession, AHandshakeEndsAtPlainTextAtItsDeadlineAndAtItsCancel)
{
    {
        tlstest::SessionPair pair(files_);
        const std::string plain = "GET / HTTP/1.0\r\n\r\n";
        ASSERT_EQ(write(pair.clientSocket, plain.data(), plain.size()), static_cast<ssize_t>(plain.size()));
        std::string reason;
        EXPECT_EQ(pair.server->Handshake(Clock::now() + generous, -1, reason), tls::Failure::NotTls);
        EXPECT_NE(reason.find("does not speak TLS"), std::string::npos) << reason;
    }
    {
        // A silent peer: the deadline, already past, ends the wait at once.
        tlstest::SessionPair pair(files_);
        std::string reason;
        EXPECT_EQ(pair.server->Handshake(Clock::now(), -1, reason), tls::Failure::TimedOut);
    }
    {
        tlstest::SessionPair pair(files_);
        const int cancel = eventfd(1, EFD_CLOEXEC);
        std::string reason;
        EXPECT_EQ(pair.server->Handshake(Clock::now() + generous, cancel, reason), tls::Failure::Cancelled);
        close(cancel);
    }
    {
        tlstest::SessionPair pair(files_);
        shutdown(pair.clientSocket, SHUT_WR);
        std::string reason;
        EXPECT_EQ(pair.server->Handshake(Clock::now() + generous, -1, reason), tls::Failure::Closed);
    }
}

TEST(IdentityAllowed, PatternsMatchTheSubjectOrTheNamesOfTheirKind)
{
    const std::string subject = "CN=teller-01,O=Bank";
    const std::vector<std::string> names = {"DNS:teller-01.branch.example", "IP:10.1.2.3"};
    struct Case {
        std::vector<std::string> patterns;
        bool allowed;
    };
    const Case cases[] = {
        {{"CN=teller-01,O=Bank"}, true},
        {{"CN=teller-*,O=Bank"}, true},
        {{"CN=teller-*,O=Other"}, false},
        {{"CN=teller-01"}, false}, // the whole subject, not a part of it
        {{"DNS:*.branch.example"}, true},
        {{"DNS:*.other.example", "IP:10.1.2.*"}, true},
        {{"DNS:teller-01"}, false},
        {{"email:*"}, false},
        {{"teller-01.branch.example"}, false}, // a name needs its kind
    };
    for (const Case &c : cases)
        EXPECT_EQ(tls::IdentityAllowed(c.patterns, subject, names), c.allowed) << c.patterns.front();
    EXPECT_FALSE(tls::IdentityAllowed({"*"}, "", {}));
}

} // namespace
