// The entry point: the request table, the version record, the configuration
// stamp and the refusals of request 0.
#include <array>
#include <ctime>

#include "records/connector_data.h"
#include "tests/support/connector_test.h"

namespace scripted {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using EntryPoint = ConnectorTest;

// The buffer is filled with 0xEE before the request, so a byte written past the record, or one of
// the 54 left unwritten, shows up in the comparisons.
TEST_F(EntryPoint, VersionRecordIsTheFixed54BytesAtTheStartOfTheSendBuffer)
{
    Conversation &conversation = host.NewConversation();
    std::fill_n(conversation.context.sendBuffer, 64, 0xEE);
    // A send length other than zero shows two things: the record goes to offset 0 and not after
    // the 5 bytes counted here, and the request leaves the length as it was.
    conversation.context.sendLength = 5;

    ASSERT_EQ(ConnectorMain(RequestVersionRecord, &conversation.context), ResultOk);

    // Only 14 bytes are listed; aggregate initialisation zeroes the other 40. The text then takes
    // offsets 14 to 24, so offsets 25 to 53 must be zero in the record too.
    std::array<uint8_t, 54> expected{0x01, 0x00, 0x01, 0x00, 0x12, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02, 0x00, 0x07, 0x00};
    const char text[] = "tracing fix";
    // Copies 11 characters without the terminator, whose place is already zero.
    std::copy(text, text + 11, expected.begin() + 14);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), conversation.context.sendBuffer));
    EXPECT_EQ(conversation.context.sendBuffer[54], 0xEE) << "nothing beyond the record is written";
    EXPECT_EQ(conversation.context.sendLength, 5u);
    EXPECT_EQ(host.CallCount(Service::SendResponse) + host.CallCount(Service::SendData), 0u);
}

TEST_F(EntryPoint, VersionRecordWithoutContextWritesNothing)
{
    EXPECT_EQ(ConnectorMain(RequestVersionRecord, nullptr), ResultOk);
    EXPECT_EQ(host.CallCount(Service::EnlargeSendBuf), 0u);
}

TEST_F(EntryPoint, VersionRecordLeavesTheBufferUntouchedWhenItCannotBeEnlarged)
{
    Conversation &conversation = host.NewConversation();
    std::fill_n(conversation.context.sendBuffer, 64, 0xEE);
    // Scripts the failure of the enlargement, whose code must come back unchanged as the request's
    // result.
    conversation.Next(Service::EnlargeSendBuf, {.result = ResultNoMemory});

    EXPECT_EQ(ConnectorMain(RequestVersionRecord, &conversation.context), ResultNoMemory);
    EXPECT_TRUE(std::all_of(conversation.context.sendBuffer, conversation.context.sendBuffer + 64,
                            [](uint8_t byte) { return byte == 0xEE; }));
}

TEST_F(EntryPoint, RequestsThatMeanNothingToTheConnectorDoNothing)
{
    Conversation &conversation = host.NewConversation();
    // The values include both sides of the signed 32-bit boundary and the largest unsigned one, so
    // a request number handled as signed would not slip through.
    for (uint32_t request : {1u, 2u, 7u, 0x7FFFFFFFu, 0x80000000u, 4294967295u}) {
        SCOPED_TRACE(request);
        EXPECT_EQ(ConnectorMain(request, &conversation.context), ResultOk);
        EXPECT_EQ(ConnectorMain(request, nullptr), ResultOk);
    }
    EXPECT_THAT(host.Calls(), IsEmpty());
    EXPECT_THAT(host.Logs(), IsEmpty());
    EXPECT_EQ(conversation.context.connectorData, nullptr);
    // Holds only if the stamp is zero when the test begins; one left over from another test would
    // fail here.
    EXPECT_EQ(configStamp.load(), 0);
}

TEST_F(EntryPoint, EndWithoutContextIsAccepted)
{
    EXPECT_EQ(ConnectorMain(RequestEndConversation, nullptr), ResultOk);
    EXPECT_THAT(host.Calls(), IsEmpty());
}

TEST_F(EntryPoint, ConfigurationAnnouncementStampsTheCurrentTime)
{
    // The clock may tick during the request, so the stamp is bracketed by two readings: with 1000
    // before and 1001 after, either value passes.
    const int32_t before = static_cast<int32_t>(std::time(nullptr));
    EXPECT_EQ(ConnectorMain(RequestConfigChanged, nullptr), ResultOk);
    const int32_t after = static_cast<int32_t>(std::time(nullptr));
    EXPECT_GE(configStamp.load(), before);
    EXPECT_LE(configStamp.load(), after);
}

TEST_F(EntryPoint, FailedStartUpStillStampsTheConfiguration)
{
    Conversation &conversation = host.NewConversation({.endpointId = 55}); // no such endpoint
    EXPECT_EQ(ConnectorMain(RequestStartGateway, &conversation.context), ResultFailed);
    EXPECT_NE(configStamp.load(), 0);
}

TEST_F(EntryPoint, ConversationIsRefusedBeforeTheRegionIsConnected)
{
    Conversation &conversation = host.NewConversation();
    EXPECT_EQ(ConnectorMain(RequestRunConversation, &conversation.context), ResultNotConnected);
    EXPECT_THAT(host.Logs(),
                ElementsAre("ISC connector: Unable to process conversation: not connected to a ORV region"));
    EXPECT_EQ(conversation.context.connectorData, nullptr);
    // The refusal comes before any allocation, so there is no record to release.
    EXPECT_EQ(host.MallocCount(), 0u);
}

TEST_F(EntryPoint, ConversationWithoutContextIsRefused)
{
    // Without the start-up the request could be refused as not connected, as in the test above,
    // and the missing context would go untested.
    StartGateway();
    EXPECT_EQ(ConnectorMain(RequestRunConversation, nullptr), ResultBadParameter);
    EXPECT_THAT(host.Logs(), ElementsAre("ISC connector: No context passed to CreateORVData"));
}

TEST_F(EntryPoint, ConversationWhoseRecordCannotBeAllocatedIsRefused)
{
    StartGateway();
    Conversation &conversation = host.NewConversation({.conversationId = 31});
    // Call 1 has to be the conversation's own first allocation, made for its record, and not one
    // made by the start-up, so the failure is set only after StartGateway.
    host.FailMallocCall(1);
    EXPECT_EQ(ConnectorMain(RequestRunConversation, &conversation.context), ResultNoMemory);
    EXPECT_THAT(host.Logs(),
                ElementsAre("ISC connector: Unable to allocate connector private data for conversation 31"));
    EXPECT_EQ(conversation.context.connectorData, nullptr);
}

} // namespace
} // namespace scripted
