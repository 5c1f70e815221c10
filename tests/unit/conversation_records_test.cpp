// The connector's record of a conversation: creation on request 0, the end
// of the conversation on request 5, the announcement and the description of
// communications errors.
#include <cstring>

#include "conversation/conversation_records.h"
#include "records/connector_data.h"
#include "tests/support/connector_test.h"

namespace scripted {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ConversationRecords : public ConnectorTest {
protected:
    // Endpoint 1 is of type CTG, which is why a first run through request 0 fixes the kind as
    // KindCTG.
    void SetUp() override
    {
        ConnectorTest::SetUp();
        StartGateway();
        host.AddEndpoint(1, EndpointTypeCTG);
    }

    // A conversation with a record, as request 0 leaves it.
    Conversation &WithRecord(const ConversationSetup &setup = {})
    {
        Conversation &conversation = host.NewConversation(setup);
        // The record is made by calling CreateORVData directly, without a driver run, so the kind
        // is not fixed from the endpoint and tests that depend on it set it themselves. The check
        // is an EXPECT because ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(CreateORVData(&conversation.context), ResultOk);
        return conversation;
    }

    // The end of the conversation releases the record's trace file name, so a test must hand over
    // a heap copy from QxMalloc and not a literal. The extra byte holds the terminating zero.
    static char *HeapText(const char *text)
    {
        auto *copy = static_cast<char *>(QxMalloc(std::strlen(text) + 1));
        std::strcpy(copy, text);
        return copy;
    }
};

TEST_F(ConversationRecords, FirstRequestHangsAFreshRecordOnTheContextAndLaterOnesKeepIt)
{
    Conversation &conversation = host.NewConversation({.state = StateClosing});
    ASSERT_EQ(ConnectorMain(RequestRunConversation, &conversation.context), ResultOk);
    ConnectorData *data = conversation.context.connectorData;
    ASSERT_NE(data, nullptr);

    ConnectorData expected = connectorDataTemplate;
    expected.kind = KindCTG; // fixed by the driver's first run
    EXPECT_EQ(std::memcmp(data, &expected, sizeof expected), 0);
    EXPECT_EQ(data->marker, 0xC1C5);

    // A mark that a fresh record would lose. The pointer check alone would pass if the second
    // request filled the same memory again from the template, so the token must still be 99.
    data->tcaToken = 99;
    ASSERT_EQ(ConnectorMain(RequestRunConversation, &conversation.context), ResultOk);
    EXPECT_EQ(conversation.context.connectorData, data);
    EXPECT_EQ(data->tcaToken, 99u);
    EXPECT_EQ(host.CallCount(Service::FindEndpoint), 1u) << "the kind is fixed once";
}

TEST_F(ConversationRecords, EndOfAConversationWithoutValidRecordIsRefusedSilently)
{
    Conversation &none = host.NewConversation();
    EXPECT_EQ(ConnectorMain(RequestEndConversation, &none.context), ResultBadData);

    // The marker is one below the valid 0xC1C5 and the task is flagged open, so an end that
    // skipped the marker check would give itself away by a CLOSE to the region.
    ConnectorData foreign{};
    foreign.marker = 0xC1C4;
    foreign.tcaOpen = 1;
    Conversation &bad = host.NewConversation();
    bad.context.connectorData = &foreign;
    EXPECT_EQ(ConnectorMain(RequestEndConversation, &bad.context), ResultBadData);
    // The record lives on this test's stack, so the context lets go of it before it goes out of
    // scope.
    bad.context.connectorData = nullptr;

    EXPECT_THAT(host.Logs(), IsEmpty());
    EXPECT_THAT(region.Calls(), IsEmpty());
    EXPECT_EQ(host.CallCount(Service::CobThreadTidy), 0u);
}

// Request 5 in each state of the task flags.
struct EndCase {
    const char *name;
    int32_t kind;
    // Decides on the CLOSE: with 1 the end tries to close the task, with 0 it makes no region
    // call.
    uint32_t tcaOpen;
    // Decides on the tidy apart from tcaOpen: a task that is not open but has regionCalled 1 gets
    // no CLOSE, yet its thread is still tidied.
    uint32_t regionCalled;
    int32_t closeReturns;
    bool regionLost; // a failed start-up on another thread cleared the entry
    int32_t result;
    bool closeCalled;
    bool tidied;
    // Stays 1 where the lost entry prevented the CLOSE. A CLOSE that was made clears it even if it
    // failed.
    uint32_t tcaOpenAfter;
    std::vector<std::string> logs;
};

void PrintTo(const EndCase &c, std::ostream *out)
{
    *out << c.name;
}

class ConversationEnd : public ConversationRecords, public ::testing::WithParamInterface<EndCase> {};

TEST_P(ConversationEnd, ClosesTheTaskTidiesTheThreadAndReleasesTheTraceFile)
{
    const EndCase &c = GetParam();
    Conversation &conversation = WithRecord();
    ConnectorData *data = conversation.context.connectorData;
    data->kind = c.kind;
    data->tcaOpen = c.tcaOpen;
    data->regionCalled = c.regionCalled;
    data->tcaToken = 0x5150;
    data->traceFile = HeapText("conversation.trc");
    region.Next({.result = c.closeReturns});
    if (c.regionLost)
        orvCallEntry.store(nullptr);

    EXPECT_EQ(ConnectorMain(RequestEndConversation, &conversation.context), c.result);

    const std::vector<RegionCall> calls = region.Calls();
    ASSERT_EQ(calls.size(), c.closeCalled ? 1u : 0u);
    if (c.closeCalled) {
        EXPECT_EQ(calls[0].function, CLOSE);
        EXPECT_EQ(calls[0].kindConstant, KindConstant(c.kind));
        EXPECT_EQ(calls[0].regionKindCode, c.kind == KindISC ? 6 : 5);
        EXPECT_EQ(calls[0].context, &conversation.context);
        EXPECT_EQ(calls[0].taskToken, 0x5150u);
        EXPECT_EQ(calls[0].data, nullptr);
        EXPECT_TRUE(calls[0].bytes.empty());
    }
    EXPECT_EQ(host.CallCount(Service::CobThreadTidy), c.tidied ? 1u : 0u);
    EXPECT_EQ(data->tcaOpen, c.tcaOpenAfter);
    // Holds in the failing cases as well: neither a failed CLOSE nor a lost entry leaves the trace
    // file name on the record.
    EXPECT_EQ(data->traceFile, nullptr);
    EXPECT_EQ(data->marker, 0xC1C5) << "the record stays hung on the context";
    EXPECT_THAT(host.Logs(), ::testing::ElementsAreArray(c.logs));
}

// Two rows show how the flags combine. OpenCtgTask starts with regionCalled 0 and is still tidied,
// since the CLOSE is itself a region call. RegionEntryLostBeforeAnyCall also starts with 0, but
// the null entry stops the CLOSE, so nothing is tidied, tcaOpen stays 1 and the result is
// ResultFailed with one log line.
INSTANTIATE_TEST_SUITE_P(
    TaskStates, ConversationEnd,
    ::testing::Values(
        EndCase{"NeverCalledTheRegion", KindCTG, 0, 0, 0, false, ResultOk, false, false, 0, {}},
        EndCase{"RegionCallsAllFailed", KindCTG, 0, 1, 0, false, ResultOk, false, true, 0, {}},
        EndCase{"OpenIscTask", KindISC, 1, 1, 0, false, ResultOk, true, true, 0, {}},
        EndCase{"OpenCtgTask", KindCTG, 1, 0, 0, false, ResultOk, true, true, 0, {}},
        EndCase{"CloseFails", KindCTG, 1, 1, -1, false, ResultRegionError, true, true, 0, {}},
        EndCase{"RegionEntryLost", KindCTG, 1, 1, 0, true, ResultFailed, false, true, 1,
                {"ISC connector: OrvCall is NULL"}},
        EndCase{"RegionEntryLostBeforeAnyCall", KindISC, 1, 0, 0, true, ResultFailed, false, false, 1,
                {"ISC connector: OrvCall is NULL"}}),
    [](const ::testing::TestParamInfo<EndCase> &info) { return info.param.name; });

// The first end clears tcaOpen, so the second has nothing to close. The record stays on the
// context and still tells that the region was called, so the thread is tidied once per request.
TEST_F(ConversationRecords, ASecondEndMakesNoRegionCallAndTidiesAgain)
{
    Conversation &conversation = WithRecord();
    conversation.context.connectorData->tcaOpen = 1;
    EXPECT_EQ(ConnectorMain(RequestEndConversation, &conversation.context), ResultOk);
    EXPECT_EQ(ConnectorMain(RequestEndConversation, &conversation.context), ResultOk);
    EXPECT_EQ(region.Calls().size(), 1u);
    EXPECT_EQ(host.CallCount(Service::CobThreadTidy), 2u);
}

TEST_F(ConversationRecords, EndTracesTheCloseWhenTheLineTraceIsOn)
{
    Conversation &conversation = WithRecord();
    conversation.context.connectorData->tcaOpen = 1;
    conversation.context.connectorData->traceEnabled = 1;
    EXPECT_EQ(ConnectorMain(RequestEndConversation, &conversation.context), ResultOk);
    EXPECT_THAT(host.TraceTexts(), ElementsAre("ISC connector:  [7:192.0.2.10:40001] closing ORV TCA"));
}

struct AnnouncementCase {
    int32_t kind;
    int32_t direction;
    const char *listenerName;
    const char *listenerDetail;
    const char *line;
};

void PrintTo(const AnnouncementCase &c, std::ostream *out)
{
    *out << c.line;
}

class Announcement : public ConversationRecords, public ::testing::WithParamInterface<AnnouncementCase> {};

TEST_P(Announcement, NamesTheConversationOnce)
{
    const AnnouncementCase &c = GetParam();
    Conversation &conversation = WithRecord({.conversationId = 4242,
                                             .direction = c.direction,
                                             .listenerName = c.listenerName,
                                             .listenerDetail = c.listenerDetail,
                                             .peerAddress = "198.51.100.7",
                                             .peerPort = "5001"});
    conversation.context.connectorData->kind = c.kind;
    ConversationAnnouncement(&conversation.context);
    // The second call must add no line: the announced flag on the record, set by the first, holds
    // it back.
    ConversationAnnouncement(&conversation.context);
    EXPECT_THAT(host.Logs(), ElementsAre(c.line));
    EXPECT_EQ(conversation.context.connectorData->announced, 1u);
}

// DirectionOutbound reads "to"; DirectionInbound and the values 0 and 3 read "from". KindUnknown
// is shown as CTG, and a null name or detail prints as nothing. Without a name generator
// GoogleTest numbers these cases.
INSTANTIATE_TEST_SUITE_P(
    Texts, Announcement,
    ::testing::Values(
        AnnouncementCase{KindCTG, DirectionInbound, nullptr, nullptr,
                         "ISC connector: CTG Conversation 4242 from 198.51.100.7:5001 for listener  ()"},
        AnnouncementCase{KindISC, DirectionOutbound, "ISC1", "peer systems",
                         "ISC connector: ISC Conversation 4242 to 198.51.100.7:5001 for listener ISC1 (peer systems)"},
        AnnouncementCase{KindUnknown, 0, "CTG1", nullptr,
                         "ISC connector: CTG Conversation 4242 from 198.51.100.7:5001 for listener CTG1 ()"},
        AnnouncementCase{KindISC, 3, nullptr, "detail",
                         "ISC connector: ISC Conversation 4242 from 198.51.100.7:5001 for listener  (detail)"}));

TEST_F(ConversationRecords, AnnouncementNeedsARecord)
{
    Conversation &conversation = host.NewConversation();
    // The flag that keeps the announcement to one line lives in the record, so without a record
    // nothing is logged.
    ConversationAnnouncement(&conversation.context);
    EXPECT_THAT(host.Logs(), IsEmpty());
}

TEST_F(ConversationRecords, CommsErrorTextComesFromTheHostOrIsUnknown)
{
    Conversation &conversation = WithRecord();
    char text[80];

    host.SetXnlErrorText("connection reset by peer", ResultOk);
    DescribeCommsError(&conversation.context, text);
    EXPECT_STREQ(text, "connection reset by peer");

    // The host leaves text behind but reports a failure. The result code decides, so the partial
    // text must not reach the caller.
    host.SetXnlErrorText("half a text", ResultNotFound);
    DescribeCommsError(&conversation.context, text);
    EXPECT_STREQ(text, "unknown error");
}

} // namespace
} // namespace scripted
