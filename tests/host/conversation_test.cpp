// CTG and ISC conversations through ostrin-host, the connector and the echo
// region, over real sockets: the same scenes with both framings.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/host/host_process.h"

namespace host_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Plays each scene twice, once per entry of kinds, against a host started for that test alone. A
// Kind supplies what differs between CTG and ISC: the endpoint, the framing and the log lines to
// expect. A test calls StartHost first, then Connect, then Exchange or raw sends. The echo region
// returns the body and the reply is framed like the request, so the bytes sent are also the bytes
// expected. Scenes that break one conversation keep a second one open and use it before and after,
// to show that only the broken one ends.
struct Kind {
    const char *name;
    const char *endpoint;
    Bytes (*frame)(const Bytes &body); // the request on the wire; its echo comes back the same
    Bytes oversizeHeader;              // announces 2^31 bytes
    const char *closedMidRequest;      // the line that says the connection is lost
    const char *oversizeConnector;
    const char *oversizeHost;
};

// CtgPacket also accepts a length to announce, as the oversize header below shows; this wrapper
// has the one-argument signature that Kind::frame needs.
Bytes FrameCtg(const Bytes &body)
{
    return CtgPacket(body);
}

// The log texts depend on numbers in the tests. Of the 20 bytes sent before the close, 4 are the
// ISC length field, which leaves 16 of the 40-byte body; 0x80000000 is 2147483648, and 65536 is
// the max_request set there.
const Kind kinds[] = {
    {"CTG", "CTG1", FrameCtg, CtgPacket({}, 0x80000000u),
     "ReceiveEntireCTGPacket: connection closed while receiving CTG packet",
     "ReceiveEntireCTGPacket: error receiving P2P request or CTG header: (10) invalid data",
     "a CTG packet announces 2147483648 bytes, more than max_request allows (65536 bytes)"},
    {"ISC", "ISC1", P2PMessage, Bytes{0x80, 0x00, 0x00, 0x00},
     "connection lost: the peer closed it after 16 of the 40 bytes of a message",
     "ReceiveEntireCTGPacket: error receiving P2P request or CTG header: (10) invalid data",
     "a P2P request of 2147483648 bytes, more than max_request allows (65536 bytes)"},
};

void PrintTo(const Kind &kind, std::ostream *out)
{
    *out << kind.name;
}

class ConversationTest : public ::testing::TestWithParam<Kind> {
protected:
    // Starts the host; keys go to the endpoint of the kind under test.
    void StartHost(const std::string &endpointKeys = "", const std::string &hostKeys = "")
    {
        // The name is a char pointer, so it is made a string to compare its text and not its
        // address.
        const bool ctg = std::string(GetParam().name) == "CTG";
        host.WriteConfig(BaseConfig(host, hostKeys, ctg ? endpointKeys : "", ctg ? "" : endpointKeys));
        host.Start();
        ASSERT_NE(host.Port(GetParam().endpoint), 0) << "the host did not get ready";
    }

    // The fixture owns the socket and closes it in TearDown even after a failed assertion, so a
    // test must not close it itself.
    int Connect() { return sockets.emplace_back(ConnectTo(host.Port(GetParam().endpoint))); }

    // One request and its echo on a conversation.
    void Exchange(int socket, const std::string &text)
    {
        const Bytes request = GetParam().frame(Text(text));
        SendAll(socket, request);
        EXPECT_EQ(ReceiveExactly(socket, request.size()), request);
    }

    void TearDown() override
    {
        for (int socket : sockets)
            close(socket);
    }

    HostProcess host;
    std::vector<int> sockets;
};

TEST_P(ConversationTest, ARequestGetsItsReply)
{
    StartHost();
    const int socket = Connect();
    Exchange(socket, "a request");
    Exchange(socket, "and another on the same conversation");
    EXPECT_THAT(host.RegionCalls(), Contains(HasSubstr("CONVERSE 1")));
}

TEST_P(ConversationTest, TwoRequestsInOneSendGetTwoReplies)
{
    StartHost();
    const int socket = Connect();
    // Both frames may reach the host in one read; it has to keep what follows the first request
    // and answer the two in order.
    const Bytes both = Join({GetParam().frame(Text("first")), GetParam().frame(Text("second request"))});
    SendAll(socket, both);
    EXPECT_EQ(ReceiveExactly(socket, both.size()), both);
}

TEST_P(ConversationTest, ARequestInOneBytePiecesGetsItsReply)
{
    StartHost();
    const int socket = Connect();
    const Bytes request = GetParam().frame(Text("sent a byte at a time"));
    // The length field itself is split across sends, so the host cannot count on a whole header in
    // one read.
    for (uint8_t byte : request)
        SendAll(socket, {byte});
    EXPECT_EQ(ReceiveExactly(socket, request.size()), request);
}

TEST_P(ConversationTest, AnIdleConversationTimesOut)
{
    StartHost("[endpoint.store.Operation]\ntimeout = \"1\"\n");
    const int socket = Connect();
    // The exchange proves that the conversation was being served, so the close that follows comes
    // from the silence.
    Exchange(socket, "then silence");
    EXPECT_TRUE(WaitClosed(socket));
    EXPECT_TRUE(host.WaitForLog("ReceiveEntireCTGPacket: timing out idle conversation"));
}

TEST_P(ConversationTest, APeerThatClosesMidRequestEndsOnlyItsConversation)
{
    StartHost();
    const int other = Connect();
    Exchange(other, "before");
    const int socket = Connect();
    const Bytes request = GetParam().frame(Bytes(40, 0x61));
    SendAll(socket, Bytes(request.begin(), request.begin() + 20));
    // Only the sending side is shut: the host sees the end of the stream, while this side can
    // still watch for the host's own close.
    shutdown(socket, SHUT_WR);
    EXPECT_TRUE(WaitClosed(socket));
    EXPECT_TRUE(host.WaitForLog(GetParam().closedMidRequest));
    Exchange(other, "after");
}

TEST_P(ConversationTest, ARequestBeyondMaxRequestEndsOnlyItsConversation)
{
    StartHost("", "max_request = 65536\n");
    const int other = Connect();
    Exchange(other, "before");
    const int socket = Connect();
    SendAll(socket, GetParam().oversizeHeader);
    // More than max_request follows; the host stops taking it, so the send
    // may fail, which is the point.
    std::thread flood([socket] {
        const Bytes more(70000, 0x62);
        size_t sent = 0;
        while (sent < more.size()) {
            // MSG_NOSIGNAL turns a send to a closed connection into an error return; SIGPIPE would
            // otherwise end the test process.
            const ssize_t step = send(socket, more.data() + sent, more.size() - sent, MSG_NOSIGNAL);
            if (step <= 0)
                return;
            sent += static_cast<size_t>(step);
        }
    });
    EXPECT_TRUE(WaitClosed(socket));
    // Joined before TearDown closes the socket, so the thread never sends on a descriptor that has
    // been closed or reused.
    flood.join();
    EXPECT_TRUE(host.WaitForLog(GetParam().oversizeConnector));
    EXPECT_TRUE(host.WaitForLog(GetParam().oversizeHost));
    Exchange(other, "after");
}

INSTANTIATE_TEST_SUITE_P(Framings, ConversationTest, ::testing::ValuesIn(kinds),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace host_test
