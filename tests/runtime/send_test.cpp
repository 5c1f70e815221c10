// Sends on real loopback conversations: the bytes the peer gets, the P2P
// count, and a peer that takes nothing.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/ostrin/region_services.h"
#include "tests/runtime/runtime_fixture.h"

namespace runtime_test {
namespace {

using ::testing::ElementsAreArray;

using SendTest = RuntimeTest;

TEST_F(SendTest, TheSendBufferGoesOutWholeAndKeepsGrowing)
{
    Connection connection = Connect();
    const Bytes large(100 * 1000, 0x5A);
    ASSERT_EQ(QxAppendToSendBuffer(connection.context, "head", 4), ResultOk);
    ASSERT_EQ(QxAppendToSendBuffer(connection.context, large.data(), static_cast<uint32_t>(large.size())), ResultOk);
    EXPECT_EQ(connection.context->sendLength, 4 + large.size());
    ASSERT_EQ(QxSendResponse(connection.context), ResultOk);
    EXPECT_THAT(ReceiveExactly(connection.peer, 4 + large.size()), ElementsAreArray(Join({Text("head"), large})));
    EXPECT_EQ(QxAppendToSendBuffer(connection.context, nullptr, 1), ResultBadParameter);
}

TEST_F(SendTest, EachP2PResponseAndDirectSendIsOneMessageWithItsCount)
{
    Connection connection = Connect(2);
    ASSERT_EQ(QxAppendToSendBuffer(connection.context, "reply", 5), ResultOk);
    ASSERT_EQ(QxSendResponse(connection.context), ResultOk);
    ASSERT_EQ(QxSendData(connection.context, "pushed", 6), ResultOk);
    EXPECT_THAT(ReceiveExactly(connection.peer, 19),
                ElementsAreArray(Join({BigEndianCount(5), Text("reply"), BigEndianCount(6), Text("pushed")})));
}

TEST_F(SendTest, ADirectSendToAPeerThatTakesNothingTimesOut)
{
    Configure([](ostrin::HostConfig &c) { c.sendTimeout = 1; });
    Connection connection = Connect();
    const Bytes flood(64 * 1024 * 1024, 0x33);
    EXPECT_EQ(QxSendData(connection.context, flood.data(), static_cast<uint32_t>(flood.size())), ResultInterrupted);
    EXPECT_EQ(connection.context->commsError, 1);
    char text[80];
    ASSERT_EQ(QxXnlErrorText(0, connection.context, text, sizeof text), ResultOk);
    EXPECT_STREQ(text, "send timed out");
}

// True once the condition holds, looked at until a generous bound.
bool Eventually(const std::function<bool()> &condition)
{
    const auto bound = std::chrono::steady_clock::now() + loopback::generous;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > bound)
            return false;
        std::this_thread::yield();
    }
    return true;
}

bool ReceiveWaits(ostrin::HostConversation &conversation)
{
    std::lock_guard guard(conversation.waitLock);
    return conversation.waiting;
}

bool SendWaits(ostrin::HostConversation &conversation)
{
    std::lock_guard guard(conversation.waitLock);
    return conversation.sendWake >= 0;
}

// What ends a send that a peer holds up, before its time-out, while the
// conversation's receive waits too: the region's thread sends directly as
// the conversation's thread waits for the next request.
struct HeldSendCase {
    const char *name;
    int32_t (*end)(ConversationContext *);
    int32_t receiveResult;
    uint8_t asyncFlags;
};

void PrintTo(const HeldSendCase &held, std::ostream *out)
{
    *out << held.name;
}

class HeldSendTest : public RuntimeTest, public ::testing::WithParamInterface<HeldSendCase> {};

TEST_P(HeldSendTest, EndsTheSendAndTheWaitingReceive)
{
    // Neither time-out is what ends them; both stay bounded should nothing else.
    Configure([](ostrin::HostConfig &c) { c.sendTimeout = 2 * loopback::generous.count(); });
    Connection connection = Connect(2);
    QxSetReceiveTimeout(connection.context, 2 * static_cast<int32_t>(loopback::generous.count()));
    std::atomic<int32_t> received{-1};
    std::atomic<int32_t> sent{-1};
    const Bytes flood(64 * 1024 * 1024, 0x33);
    std::thread receiver([&] { received = QxInitialReceive(connection.context); });
    std::thread sender(
        [&] { sent = QxSendData(connection.context, flood.data(), static_cast<uint32_t>(flood.size())); });
    EXPECT_TRUE(Eventually([&] { return ReceiveWaits(*connection.conversation); }));
    EXPECT_TRUE(Eventually([&] { return SendWaits(*connection.conversation); }));
    EXPECT_EQ(GetParam().end(connection.context), ResultOk);
    receiver.join();
    sender.join();
    EXPECT_EQ(sent.load(), ResultInterrupted);
    EXPECT_EQ(received.load(), GetParam().receiveResult);
    EXPECT_EQ(connection.context->asyncFlags, GetParam().asyncFlags);
    EXPECT_EQ(connection.context->commsError, 0) << "the send's time-out ended it";
    EXPECT_FALSE(SendWaits(*connection.conversation)) << "the send's wake descriptor stays open";

    // Part of the message is on the wire: nothing more may follow it there.
    EXPECT_EQ(QxSendData(connection.context, "late", 4), ResultCommsError);
    EXPECT_EQ(connection.context->commsError, EPIPE);
}

INSTANTIATE_TEST_SUITE_P(Ends, HeldSendTest,
                         ::testing::Values(HeldSendCase{"asyncClose", QxRequestAsyncClose, ResultInterrupted,
                                                        QX_ASYNC_CLOSE_REQUESTED},
                                           HeldSendCase{"shutdown",
                                                        [](ConversationContext *) {
                                                            ostrin::Runtime::Instance().BeginShutdown();
                                                            return int32_t{ResultOk};
                                                        },
                                                        ResultWaitEnded, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(SendTest, ADirectSendForAConversationThatHasEndedIsRefused)
{
    Connection connection = Connect();
    ConversationContext *context = connection.context;
    std::shared_ptr<ostrin::HostConversation> kept = connection.conversation;
    Release(connection);
    EXPECT_EQ(QxSendData(context, "late", 4), ResultNotConnected);
}

// The host ends a conversation whose peer sent more behind its last request,
// with a reply still in the host's send buffer: the peer, reading only now
// and in small pieces, gets the whole reply and then the end of stream, not
// a reset that throws the reply's tail away.
TEST_F(SendTest, AReplyQueuedWhenTheHostEndsTheConversationArrivesWholeDespiteUnreadInput)
{
    Connection connection = Connect();
    const int small = 32 * 1024;
    ASSERT_EQ(setsockopt(connection.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    // Room for the whole reply on the host's side, so the send ends before
    // the peer reads anything.
    const int roomy = 1024 * 1024;
    ASSERT_EQ(setsockopt(connection.conversation->socket, SOL_SOCKET, SO_SNDBUF, &roomy, sizeof roomy), 0);
    SendAll(connection.peer, Text("a request behind the last, never read"));
    Bytes reply(300 * 1000);
    for (size_t i = 0; i < reply.size(); ++i)
        reply[i] = static_cast<uint8_t>(i * 13);
    ASSERT_EQ(QxAppendToSendBuffer(connection.context, reply.data(), static_cast<uint32_t>(reply.size())), ResultOk);
    ASSERT_EQ(QxSendResponse(connection.context), ResultOk);

    Bytes received;
    int error = 0;
    std::thread peer([&] {
        uint8_t piece[1024];
        for (;;) {
            const ssize_t count = recv(connection.peer, piece, sizeof piece, 0);
            if (count <= 0) {
                error = count < 0 ? errno : 0;
                break;
            }
            received.insert(received.end(), piece, piece + count);
        }
        shutdown(connection.peer, SHUT_WR); // the peer closes once it has read all
    });
    EndByHost(connection);
    peer.join();
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_EQ(received.size(), reply.size());
    EXPECT_TRUE(received == reply) << "the reply arrived changed";
}

} // namespace
} // namespace runtime_test
