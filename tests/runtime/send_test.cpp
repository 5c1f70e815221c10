// Sends on real loopback conversations: the bytes the peer gets, the P2P
// count, and a peer that takes nothing.
#include <sys/socket.h>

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

TEST_F(SendTest, ADirectSendForAConversationThatHasEndedIsRefused)
{
    Connection connection = Connect();
    ConversationContext *context = connection.context;
    std::shared_ptr<ostrin::HostConversation> kept = connection.conversation;
    Release(connection);
    EXPECT_EQ(QxSendData(context, "late", 4), ResultNotConnected);
}

} // namespace
} // namespace runtime_test
