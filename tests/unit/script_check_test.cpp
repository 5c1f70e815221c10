// The check each test of the scripted host ends with: what a test scripted
// and the connector never came to fails the test, named by its service, its
// conversation and how many outcomes are left.
#include <gtest/gtest-spi.h>

#include "records/connector_data.h"
#include "conversation/conversation_records.h"
#include "conversation/packet_reception.h"
#include "tests/support/connector_test.h"
#include "tests/support/script_check.h"

namespace scripted {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using ScriptCheck = ConnectorTest;

TEST_F(ScriptCheck, RunsAtTheEndOfEveryTest)
{
    EXPECT_TRUE(CheckRunsAtTheEnd());
}

// An ISC peer's request comes with the initial receive; a test that scripts
// the CTG receive for it would pass on the receive's fallback, the peer
// closing, but for the check.
TEST_F(ScriptCheck, TheWrongServiceScriptedFailsTheTestByName)
{
    Conversation &conversation = host.NewConversation({.state = StateOpen});
    ASSERT_EQ(CreateORVData(&conversation.context), ResultOk);
    conversation.context.connectorData->kind = KindISC;
    conversation.Next(Service::ReceiveAdditionalData, {.bytes = {1, 2, 3}});

    uint32_t length = 0;
    EXPECT_EQ(ReceiveEntireCTGPacket(&conversation.context, &length), ResultClosed);
    EXPECT_EQ(conversation.context.state, StateClosing) << "the peer closed, as the fallback has it";

    EXPECT_NONFATAL_FAILURE(ExpectEveryOutcomePlayed(),
                            "scripted and never played: 1 outcome of QxReceiveAdditionalData for conversation 7");
    EXPECT_THAT(host.Unplayed(), IsEmpty()) << "reported once";
}

TEST_F(ScriptCheck, TellsWhatIsLeftForEachConversationAndHostWide)
{
    Conversation &seven = host.NewConversation();
    Conversation &eight = host.NewConversation({.conversationId = 8});
    seven.Next(Service::ReceiveAdditionalData, {.bytes = {1}});
    seven.Next(Service::ReceiveAdditionalData, {.bytes = {2}});
    seven.Next(Service::ReceiveAdditionalData, {.bytes = {3}});
    seven.Next(Service::SendData, {});
    eight.Next(Service::SendResponse, {});
    host.Next(Service::CobGetFuncAddr, {.result = ResultNotFound});
    host.FailServiceCall(3, {.result = ResultFailed});
    host.FailMallocCall(1);

    EXPECT_EQ(QxReceiveAdditionalData(&seven.context, 0), ResultOk);
    EXPECT_EQ(QxSendResponse(&eight.context), ResultOk);
    EXPECT_THAT(host.Unplayed(),
                ElementsAre("2 outcomes of QxReceiveAdditionalData for conversation 7",
                            "1 outcome of QxSendData for conversation 7", "1 outcome of QxCobGetFuncAddr host-wide",
                            "an injected service failure, still 1 fallible call away",
                            "an injected QxMalloc failure, still 1 call away"));

    seven.ClearScript(Service::ReceiveAdditionalData);
    host.ClearScript(Service::CobGetFuncAddr);
    EXPECT_EQ(QxAuthorizeNewConversation(&seven.context), ResultFailed) << "the injected failure";
    EXPECT_EQ(QxSendData(&seven.context, "x", 1), ResultOk);
    EXPECT_EQ(QxMalloc(1), nullptr);
    EXPECT_THAT(host.Unplayed(), IsEmpty());
}

} // namespace
} // namespace scripted
