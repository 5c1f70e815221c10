// The conversation driver, request 0 end to end: each test is a scripted
// conversation (what the peer sends, what the region replies) and its
// outcome (result, bytes sent, log and trace lines, the task flags, state).
#include <cstring>

#include "conversation/conversation_driver.h"
#include "records/connector_data.h"
#include "tests/support/connector_test.h"
#include "tests/support/packets.h"

namespace scripted {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr uint32_t ctgEndpoint = 1;
constexpr uint32_t iscEndpoint = 2;
// Steps() cuts this prefix off before lines are compared. The 7 and the address are the ones the
// test conversations get by default, so a changed default would leave the prefix in place and
// break the exact matches on step texts.
const std::string traceHeader = "ISC connector:  [7:192.0.2.10:40001] ";

// A CTG packet of the given total length: header, then a body of one byte
// value.
Bytes CtgPacket(uint32_t length, uint8_t fill = 0x5A)
{
    return packets::FilledCtgPacket(length, fill);
}

// Arrive() scripts the bytes of a single receive, so joining packets first is how a test makes
// several of them, or a packet and part of the next, come in together.
Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// A test scripts the peer and the region completely before Run(), because Run() works on the
// test's own thread and comes back only when the driver is done with the conversation. Anything
// that has to happen in the middle is hung on a step as an effect. The connector's record is
// inspected between Run() and End().
class ConversationDriver : public ConnectorTest {
protected:
    void SetUp() override
    {
        ConnectorTest::SetUp();
        // The driver tells a conversation's kind from the type of its endpoint, so one endpoint of
        // each type is enough for Ctg() and Isc() to choose between the two protocols.
        host.AddEndpoint(ctgEndpoint, EndpointTypeCTG);
        host.AddEndpoint(iscEndpoint, EndpointTypeISC);
        StartGateway();
    }

    Conversation &Ctg(ConversationSetup setup = {})
    {
        // The endpoint is overwritten whatever the caller set, so tests name only the fields they
        // care about, such as state or direction.
        setup.endpointId = ctgEndpoint;
        return host.NewConversation(setup);
    }

    Conversation &Isc(ConversationSetup setup = {})
    {
        setup.endpointId = iscEndpoint;
        return host.NewConversation(setup);
    }

    static void Arrive(Conversation &conversation, Bytes bytes)
    {
        // One call scripts one receive, and receives take their outcomes in the order queued. Once
        // the script has run out, the driver finds the peer closed, which is how tests that queue
        // only requests come to an end with ResultOk.
        conversation.Next(Service::ReceiveAdditionalData, {.bytes = std::move(bytes)});
    }

    // The setting takes effect when the driver reads its settings, so it has to be stored before
    // Run() or be announced as a configuration change.
    static void TraceOn(Conversation &conversation) { conversation.SetStore("Trace", "trace", "yes"); }

    int32_t Run(Conversation &conversation) { return ConnectorMain(RequestRunConversation, &conversation.context); }

    int32_t End(Conversation &conversation) { return ConnectorMain(RequestEndConversation, &conversation.context); }

    // The trace lines of the driver, without the conversation's header and
    // without the lines of the reception it calls.
    std::vector<std::string> Steps() const
    {
        std::vector<std::string> steps;
        for (const std::string &text : host.TraceTexts()) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test. A line without the header is kept as it stands.
            std::string step = text.rfind(traceHeader, 0) == 0 ? text.substr(traceHeader.size()) : text;
            // Reception lines are recognised by their wording: "receiving CTG header" is dropped,
            // while "received 12 bytes for packet of 12 bytes" stays, since it starts with
            // "received" and belongs to the driver.
            if (step.rfind("receiving ", 0) == 0 || step.find(" receive returned ") != std::string::npos)
                continue;
            steps.push_back(std::move(step));
        }
        return steps;
    }

    // The record exists once ConnectorMain has taken up the conversation, so calling this before
    // Run() would dereference a pointer that has not been set up.
    static ConnectorData &Data(Conversation &conversation) { return *conversation.context.connectorData; }
};

// The plain path from end to end: settings are read, one packet is received, CONVERSE gets it, the
// reply is sent, and the next receive finds the peer gone. Later tests each bend one step of this
// path.
TEST_F(ConversationDriver, NewInboundConversationIsSetUpAndServed)
{
    Conversation &conversation = Ctg();
    conversation.SetStore("Operation", "timeout", "30");
    const Bytes request = CtgPacket(40);
    Arrive(conversation, request);
    // The token comes back from CONVERSE and must turn up in the record as tcaToken, with tcaOpen
    // set, since the closing call needs it.
    region.Next({.reply = REPLY_OPEN, .output = {1, 2, 3}, .taskToken = 17});

    EXPECT_EQ(Run(conversation), ResultOk);

    EXPECT_EQ(conversation.ReceiveTimeout(), 30);
    EXPECT_EQ(conversation.context.state, StateClosing) << "the peer closed after the reply";
    const std::vector<RegionCall> calls = region.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, CONVERSE);
    EXPECT_EQ(calls[0].bytes, request);
    // Comparing the pointers, not just the bytes, proves that the request was not copied on its
    // way to the region.
    EXPECT_EQ(calls[0].data, conversation.context.receiveBuffer) << "the request reaches the region in place";
    EXPECT_EQ(calls[0].kindConstant, ctgKindConstant);
    EXPECT_EQ(calls[0].regionKindCode, 5);
    EXPECT_THAT(conversation.Sends(), ElementsAre(Bytes{1, 2, 3}));
    // Both lengths are back at zero: the reply has left the send buffer and the served request has
    // been taken out of the receive buffer.
    EXPECT_EQ(conversation.context.sendLength, 0u);
    EXPECT_EQ(conversation.context.receivedLength, 0u);
    EXPECT_EQ(Data(conversation).tcaToken, 17u);
    EXPECT_EQ(Data(conversation).tcaOpen, 1u);
    EXPECT_EQ(Data(conversation).regionCalled, 1u);
    EXPECT_EQ(Data(conversation).kind, KindCTG);
    EXPECT_THAT(host.Logs(), IsEmpty());
    EXPECT_TRUE(host.MutexFree(Data(conversation).sendMutex));
    EXPECT_EQ(End(conversation), ResultOk);
}

// A missing text stands for a setting that is not there. It yields the same seconds as an unusable
// text, so the separate flag is what tells the two apart: only the unusable one is logged.
struct TimeoutCase {
    std::optional<std::string> text;
    int32_t seconds;
    bool illegal;
};

// GoogleTest finds this function by its name and uses it to show the parameter. The quotes make
// blanks at either end of a text visible.
void PrintTo(const TimeoutCase &c, std::ostream *out)
{
    *out << (c.text ? '"' + *c.text + '"' : "none");
}

class ReceiveTimeout : public ConversationDriver, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(ReceiveTimeout, ComesFromTheOperationSetting)
{
    const TimeoutCase &c = GetParam();
    Conversation &conversation = Ctg();
    if (c.text)
        conversation.SetStore("Operation", "timeout", *c.text);
    // Nothing is scripted to arrive, so the run reads the settings, finds the peer closed and ends
    // normally, leaving just the timeout and the log to judge.
    EXPECT_EQ(Run(conversation), ResultOk);
    EXPECT_EQ(conversation.ReceiveTimeout(), c.seconds);
    if (c.illegal)
        EXPECT_THAT(host.Logs(),
                    ElementsAre("ISC connector: Illegal timeout \"" + *c.text + "\" specified in configuration"));
    else
        EXPECT_THAT(host.Logs(), IsEmpty());
}

// The fallback of 604800 seconds is seven days (7 * 24 * 3600). Leading blanks are accepted, but
// anything after the digits is not, not even a blank. 2147483647 is the largest 32-bit signed
// value and is taken as it is, while one more falls back. A negative number is legal and passes
// through unchanged.
INSTANTIATE_TEST_SUITE_P(Texts, ReceiveTimeout,
                         ::testing::Values(TimeoutCase{"30", 30, false}, TimeoutCase{"  45", 45, false},
                                           TimeoutCase{"45 ", 604800, true}, TimeoutCase{"45s", 604800, true},
                                           TimeoutCase{"-5", -5, false}, TimeoutCase{"", 0, false},
                                           TimeoutCase{"2147483647", 2147483647, false},
                                           TimeoutCase{"2147483648", 604800, true},
                                           TimeoutCase{"99999999999", 604800, true},
                                           TimeoutCase{std::nullopt, 604800, false}));

// An outbound conversation has no request to open its task with, so INIT does that before the
// first receive, carrying the netname if there is one.
TEST_F(ConversationDriver, NewOutboundConversationOpensItsTaskWithInit)
{
    struct Case {
        std::optional<std::string> netname;
        std::string traced;
    };
    for (const Case &c : {Case{std::nullopt, "calling OrvCall(INIT) for netname \"\""},
                          Case{"NETA0001", "calling OrvCall(INIT) for netname \"NETA0001\""}}) {
        SCOPED_TRACE(c.traced);
        // Host and region serve both rounds of the loop, so their records are cleared here.
        // Otherwise the call count of 2 and the first two trace steps would include the previous
        // round.
        host.ClearRecords();
        region.Reset();
        Conversation &conversation = Isc({.direction = DirectionOutbound});
        TraceOn(conversation);
        if (c.netname)
            conversation.SetStore("ISC", "netname", *c.netname);
        // The first step answers INIT and the second CONVERSE. Both have output, which shows that
        // what INIT returns is sent to the peer like any other reply.
        region.Next({.reply = REPLY_OPEN, .output = {0xAA}, .taskToken = 5});
        region.Next({.reply = REPLY_OPEN, .output = {0xBB}});
        // ISC conversations get their data through InitialReceive, where CTG ones use
        // ReceiveAdditionalData, so Arrive() would script the wrong service here.
        conversation.Next(Service::InitialReceive, {.bytes = {9, 8, 7}});

        EXPECT_EQ(Run(conversation), ResultOk);

        const std::vector<RegionCall> calls = region.Calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].function, INIT);
        EXPECT_EQ(calls[0].taskToken, 0u);
        EXPECT_EQ(calls[0].kindConstant, iscKindConstant);
        EXPECT_EQ(calls[0].regionKindCode, 6);
        // Without a netname the region must get a null pointer, and with one a real pointer. The
        // comparison of two booleans covers both cases in one line.
        EXPECT_EQ(calls[0].data == nullptr, !c.netname);
        EXPECT_EQ(calls[0].bytes, c.netname ? Bytes(c.netname->begin(), c.netname->end()) : Bytes{});
        EXPECT_EQ(calls[1].function, CONVERSE);
        EXPECT_EQ(calls[1].taskToken, 5u) << "CONVERSE carries the task INIT opened";
        EXPECT_EQ(calls[1].bytes, (Bytes{9, 8, 7}));
        EXPECT_THAT(conversation.Sends(), ElementsAre(Bytes{0xAA}, Bytes{0xBB}));
        const std::vector<std::string> steps = Steps();
        ASSERT_GE(steps.size(), 2u);
        EXPECT_EQ(steps[0], c.traced);
        EXPECT_EQ(steps[1], "OrvCall(INIT) returned 0");
        EXPECT_EQ(End(conversation), ResultOk);
    }
}

// A conversation that starts out in StateOpen counts as already set up: the driver neither sets a
// receive timeout nor calls INIT, although the direction is outbound. Many tests below use this
// state to skip the set-up.
TEST_F(ConversationDriver, OutboundConversationHandedOverOpenGetsNoInit)
{
    Conversation &conversation = Isc({.state = StateOpen, .direction = DirectionOutbound});
    conversation.Next(Service::InitialReceive, {.bytes = {1}});
    EXPECT_EQ(Run(conversation), ResultOk);
    ASSERT_EQ(region.Calls().size(), 1u);
    EXPECT_EQ(region.Calls()[0].function, CONVERSE);
    EXPECT_FALSE(conversation.ReceiveTimeout().has_value());
    EXPECT_EQ(End(conversation), ResultOk);
}

// After a failed INIT the region has been called but no task is open. The two flags record this
// separately, and the end of the conversation acts on them: no CLOSE, because there is no task to
// close, but still one CobThreadTidy, because the region ran.
TEST_F(ConversationDriver, FailedInitLeavesATaskOnlyToTidy)
{
    Conversation &conversation = Ctg({.direction = DirectionOutbound});
    region.Next({.result = -2});
    EXPECT_EQ(Run(conversation), ResultRegionError);
    // The first line identifies the conversation and the second gives the error. The same pair
    // explains the counts of two log lines in other tests.
    EXPECT_THAT(host.Logs(), ElementsAre("ISC connector: CTG Conversation 7 to 192.0.2.10:40001 for listener CTG1 "
                                         "(CTG clients)",
                                         "ISC connector: [7] OrvCall (INIT) returned error -2"));
    EXPECT_EQ(Data(conversation).regionCalled, 1u);
    EXPECT_EQ(Data(conversation).tcaOpen, 0u);
    EXPECT_EQ(End(conversation), ResultOk);
    EXPECT_EQ(region.Calls().size(), 1u) << "no CLOSE";
    EXPECT_EQ(host.CallCount(Service::CobThreadTidy), 1u);
}

// Both directions are tried because they would reach the region in different ways, inbound with
// CONVERSE after a receive and outbound with INIT before it. The refusal has to stop either.
TEST_F(ConversationDriver, RefusedConversationNeverReachesTheRegion)
{
    for (int32_t direction : {DirectionInbound, DirectionOutbound}) {
        SCOPED_TRACE(direction);
        host.ClearRecords();
        Conversation &conversation = Ctg({.direction = direction});
        conversation.SetStore("Operation", "timeout", "20");
        conversation.Next(Service::AuthorizeNewConversation, {.result = ResultNotAuthorized});
        Arrive(conversation, CtgPacket(12));

        EXPECT_EQ(Run(conversation), ResultNotAuthorized);
        EXPECT_THAT(region.Calls(), IsEmpty());
        EXPECT_EQ(host.CallCount(Service::ReceiveAdditionalData), 0u);
        // The timeout is set although the conversation is refused, so the settings are applied
        // without regard to the outcome of the authorization.
        EXPECT_EQ(conversation.ReceiveTimeout(), 20);
        EXPECT_EQ(conversation.context.state, StateOpen);
        EXPECT_EQ(host.Logs().size(), 2u);
        EXPECT_EQ(host.Logs().back(), "ISC connector: [7] peer not authorised");
        EXPECT_EQ(Data(conversation).tcaOpen, 0u);
        EXPECT_EQ(End(conversation), ResultOk);
        // Unlike after a failed INIT, the region was never entered here, so there is nothing to
        // tidy.
        EXPECT_EQ(host.CallCount(Service::CobThreadTidy), 0u);
        // The refusal comes before the reading: the waiting packet stays unread.
        conversation.ClearScript(Service::ReceiveAdditionalData);
    }
}

// The two steps return different tokens on purpose. The 21 from CONVERSE is kept, the 22 from
// CONTINUE is ignored, and the CLOSE sent by End() must carry 21.
TEST_F(ConversationDriver, TaskTokenFollowsConverseNotContinue)
{
    Conversation &conversation = Ctg();
    Arrive(conversation, CtgPacket(12));
    region.Next({.reply = REPLY_MORE, .output = {1}, .taskToken = 21});
    region.Next({.reply = REPLY_OPEN, .output = {2}, .taskToken = 22});
    EXPECT_EQ(Run(conversation), ResultOk);
    EXPECT_EQ(Data(conversation).tcaToken, 21u);
    EXPECT_EQ(End(conversation), ResultOk);
    EXPECT_EQ(region.Calls().back().function, CLOSE);
    EXPECT_EQ(region.Calls().back().taskToken, 21u);
}

TEST_F(ConversationDriver, PacketsThatArriveTogetherAreServedOneByOne)
{
    Conversation &conversation = Ctg();
    TraceOn(conversation);
    const Bytes first = CtgPacket(20, 0x11);
    const Bytes second = CtgPacket(16, 0x22);
    // One receive delivers 36 bytes. The first packet takes 20 of them, and the remaining 16 are
    // saved and form the whole second packet, so the second pass needs no receive of its own. The
    // differing fill bytes show which packet reached the region when.
    Arrive(conversation, Join({first, second}));

    EXPECT_EQ(Run(conversation), ResultOk);

    const std::vector<RegionCall> calls = region.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].bytes, first);
    EXPECT_EQ(calls[1].bytes, second);
    EXPECT_EQ(host.CallCount(Service::ReceiveAdditionalData), 2u) << "one for both packets, one that finds the close";
    EXPECT_THAT(Steps(), Contains("saving 16 bytes of received data"));
    EXPECT_THAT(Steps(), Contains("received 16 bytes for packet of 16 bytes"));
    EXPECT_EQ(End(conversation), ResultOk);
}

// A run of REPLY_MORE is one output in several parts. Releasing the mutex between the parts would
// let output pushed from another thread land in the middle, so four sends must show a single
// acquisition.
TEST_F(ConversationDriver, MoreOutputIsSentWholeUnderOneHoldOfTheSendMutex)
{
    Conversation &conversation = Ctg();
    TraceOn(conversation);
    Arrive(conversation, CtgPacket(12));
    region.Next({.reply = REPLY_MORE, .output = {1}});
    region.Next({.reply = REPLY_MORE, .output = {2, 2}});
    region.Next({.reply = REPLY_MORE, .output = {3, 3, 3}});
    region.Next({.reply = REPLY_OPEN, .output = {4}});

    EXPECT_EQ(Run(conversation), ResultOk);

    EXPECT_THAT(conversation.Sends(), ElementsAre(Bytes{1}, Bytes{2, 2}, Bytes{3, 3, 3}, Bytes{4}));
    EXPECT_EQ(host.CallCount(Service::AppendToSendBuffer), 4u);
    std::vector<int32_t> functions;
    for (const RegionCall &call : region.Calls())
        functions.push_back(call.function);
    EXPECT_THAT(functions, ElementsAre(CONVERSE, CONTINUE, CONTINUE, CONTINUE));
    EXPECT_EQ(host.MutexAcquisitions(Data(conversation).sendMutex), 1u);
    // The full list pins the order as well as the contents: the mutex is locked only once CONVERSE
    // has returned, stays locked across the three CONTINUE calls, and is unlocked after the last
    // send. An extra lock or unlock line anywhere would fail the match.
    EXPECT_THAT(Steps(), ElementsAre("received 12 bytes for packet of 12 bytes", "calling OrvCall(CONVERSE)",
                                     "OrvCall(CONVERSE) returned 0", "locked send mutex", "sending 1 bytes",
                                     "QxSendResponse returned 0", "calling OrvCall(CONTINUE)",
                                     "OrvCall(CONTINUE) returned 0", "sending 2 bytes", "QxSendResponse returned 0",
                                     "calling OrvCall(CONTINUE)", "OrvCall(CONTINUE) returned 0", "sending 3 bytes",
                                     "QxSendResponse returned 0", "calling OrvCall(CONTINUE)",
                                     "OrvCall(CONTINUE) returned 0", "sending 1 bytes", "QxSendResponse returned 0",
                                     "unlocking send mutex", "received 0 bytes for packet of 0 bytes",
                                     "client closed conversation"));
    EXPECT_EQ(End(conversation), ResultOk);
}

// Three region calls come from two requests. The first reply has no data but asks for more, so
// CONTINUE follows; the second keeps the conversation open, so the next packet is served; the
// third closes. The reply flags count even when there is nothing to send.
TEST_F(ConversationDriver, ReplyWithoutOutputSendsNothingAndStillDecides)
{
    Conversation &conversation = Ctg();
    conversation.context.sendLength = 0;
    Arrive(conversation, CtgPacket(12));
    Arrive(conversation, CtgPacket(12));
    region.Next({.reply = REPLY_MORE});                             // no data
    // A length of 1 with a null data pointer must be treated as no output, since copying from it
    // would read through null.
    region.Next({.reply = REPLY_OPEN, .output = {7}, .nullData = true}); // length without data
    region.Next({.reply = 0});                                      // neither open nor more: closing

    EXPECT_EQ(Run(conversation), ResultOk);
    EXPECT_THAT(conversation.Sends(), IsEmpty());
    EXPECT_EQ(host.CallCount(Service::AppendToSendBuffer), 0u);
    EXPECT_EQ(region.Calls().size(), 3u);
    EXPECT_EQ(conversation.context.state, StateClosing);
    EXPECT_EQ(End(conversation), ResultOk);
}

TEST_F(ConversationDriver, ClosingReplyEndsTheConversationAfterItsOutput)
{
    Conversation &conversation = Ctg();
    TraceOn(conversation);
    Arrive(conversation, CtgPacket(12));
    Arrive(conversation, CtgPacket(12));
    // A reply of 0 has neither the open nor the more flag, which means close. Its two bytes must
    // still go out before the conversation is marked.
    region.Next({.reply = 0, .output = {5, 5}});

    EXPECT_EQ(Run(conversation), ResultOk);
    EXPECT_THAT(conversation.Sends(), ElementsAre(Bytes{5, 5}));
    EXPECT_EQ(conversation.context.state, StateClosing);
    EXPECT_EQ(Steps().back(), "marked conversation for closing");
    EXPECT_EQ(region.Calls().size(), 1u) << "the second request is not served";
    EXPECT_EQ(End(conversation), ResultOk);
    // The closing reply leaves the second request unread.
    conversation.ClearScript(Service::ReceiveAdditionalData);
}

// The close request arrives when three bytes of a packet header have been read. They are dropped
// and a new pass begins, which receives a complete packet. Had the three bytes been kept, they
// would stand in front of that packet and the region would not see it unchanged.
TEST_F(ConversationDriver, AsyncCloseDuringReceptionBeginsTheNextPass)
{
    Conversation &conversation = Ctg({.state = StateOpen});
    Arrive(conversation, {0, 0, 0});
    conversation.Next(Service::ReceiveAdditionalData, {.result = ResultInterrupted, .asyncFlags = 1});
    // The host clears the close request when the next receive begins.
    conversation.Next(Service::ReceiveAdditionalData,
                      {.bytes = CtgPacket(12), .effect = [](ConversationContext &context) { context.asyncFlags = 0; }});
    conversation.Next(Service::ReceiveAdditionalData, {.result = ResultClosed, .state = StateClosing});
    conversation.SetStore("Trace", "trace", "no");

    EXPECT_EQ(Run(conversation), ResultOk);
    ASSERT_EQ(region.Calls().size(), 1u) << "the dropped bytes never reach the region";
    EXPECT_EQ(region.Calls()[0].bytes, CtgPacket(12));
    // One reading of the settings takes four store calls. Four in total therefore means that the
    // passes after the first did not read them again.
    EXPECT_EQ(host.CallCount(Service::GetContextStoreItemCopy), 4u) << "settings read once, on the first pass";
    EXPECT_THAT(host.Logs(), Contains("ISC connector: [7] Async close request received"));
    EXPECT_EQ(End(conversation), ResultOk);
}

TEST_F(ConversationDriver, AsyncCloseOfHeldBytesIsNotTracedAsAChunk)
{
    Conversation &conversation = Ctg({.state = StateOpen});
    conversation.SetStore("Trace", "data-trace", "dump");
    // The second packet's header arrives with the first; the close comes
    // while its body is awaited, and drops the held header.
    const Bytes secondHeader = packets::CtgHeader(
        {.totalLength = 40, .session = 1, .role = wire::kCtgRoleClient, .type = wire::kCtgTypeLuwActive});
    // The header announces 40 bytes but only the header itself is there, so after serving the
    // 12-byte packet the driver holds the surplus and has to wait for the body.
    Arrive(conversation, Join({CtgPacket(12), secondHeader}));
    conversation.Next(Service::ReceiveAdditionalData, {.result = ResultInterrupted, .asyncFlags = 1});

    EXPECT_EQ(Run(conversation), ResultOk);
    // Dropping the held bytes leaves nothing to trace, and an attempt to dump them as a chunk
    // would show up as a complaint about the trace length.
    for (const std::string &line : host.Logs())
        EXPECT_EQ(line.find("Invalid trace length"), std::string::npos) << line;
    EXPECT_THAT(host.Logs(), Contains("ISC connector: [7] Async close request received"));
    EXPECT_EQ(host.Dumps().size(), 1u) << "the first packet only";
    EXPECT_EQ(End(conversation), ResultOk);
}

// A reception that ends the call: its result, and no message of the driver's
// own beyond what the reception logged.
struct ReceptionEndCase {
    // The name also becomes the test's suffix, and GoogleTest accepts only letters, digits and
    // underscores there.
    const char *name;
    Outcome outcome;
    int32_t result;
    // The exact number of log lines for the whole run, counting the line that identifies the
    // conversation.
    size_t logs;
};

void PrintTo(const ReceptionEndCase &c, std::ostream *out)
{
    *out << c.name;
}

// The parameter interface is added to the existing fixture, so these cases use the same endpoints
// and helpers as the plain tests.
class ReceptionEnd : public ConversationDriver, public ::testing::WithParamInterface<ReceptionEndCase> {};

TEST_P(ReceptionEnd, EndsTheCall)
{
    // Starting open leaves out the set-up, so the scripted receive is the first thing that can
    // decide the result.
    Conversation &conversation = Ctg({.state = StateOpen});
    conversation.Next(Service::ReceiveAdditionalData, GetParam().outcome);
    EXPECT_EQ(Run(conversation), GetParam().result);
    EXPECT_THAT(region.Calls(), IsEmpty());
    EXPECT_EQ(host.Logs().size(), GetParam().logs);
    EXPECT_EQ(End(conversation), ResultOk);
}

// PeerClosed and ConnectionLost both get ResultClosed from the host. What separates them is the
// two bytes: a close between packets is a normal end, while a close inside a header is a lost
// connection and is logged.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, ReceptionEnd,
    ::testing::Values(ReceptionEndCase{"IdleTimeout", {.result = ResultTimedOut, .state = StateTimedOut}, ResultOk, 2},
                      ReceptionEndCase{"PeerClosed", {.result = ResultClosed, .state = StateClosing}, ResultOk, 0},
                      ReceptionEndCase{"WaitEnded", {.result = ResultWaitEnded}, ResultWaitEnded, 0},
                      ReceptionEndCase{"ConnectionLost",
                                       {.result = ResultClosed, .bytes = {0, 0}, .state = StateClosing},
                                       ResultConnectionLost, 2}),
    [](const ::testing::TestParamInfo<ReceptionEndCase> &info) { return info.param.name; });

TEST_F(ConversationDriver, CommsErrorAtTheTopOfAPassEndsTheCall)
{
    Conversation &conversation = Ctg({.state = StateOpen});
    // The error is already there before the run starts. The driver must notice it at the top of
    // the pass and not attempt a receive, hence the call count of 0 below.
    conversation.context.commsError = 104;
    EXPECT_EQ(Run(conversation), ResultNotConnected);
    EXPECT_THAT(host.Logs(), ElementsAre(::testing::StartsWith("ISC connector: CTG Conversation 7 from"),
                                         "ISC connector: [7] not connected"));
    EXPECT_EQ(host.CallCount(Service::ReceiveAdditionalData), 0u);
    EXPECT_EQ(End(conversation), ResultOk);
}

// Each failure happens while the driver holds the send mutex, either when the reply is put in the
// send buffer or when it is sent. An exit that kept the mutex would block the other senders of the
// conversation for good.
TEST_F(ConversationDriver, SendFailuresAreLoggedOnceAndReleaseTheSendMutex)
{
    struct Case {
        Service service;
        Outcome outcome;
        bool xnlText;
        int32_t result;
        std::string message;
    };
    const Case cases[] = {
        {Service::AppendToSendBuffer, {.result = ResultNoMemory}, false, ResultNoMemory,
         "ISC connector: [7] AppendToSendBuffer: (7) out of memory"},
        {Service::SendResponse, {.result = ResultCommsError, .commsError = 32}, false, ResultCommsError,
         "ISC connector: [7] SendResponse (3 bytes): XNL (communications) error 32: unknown error"},
        {Service::SendResponse, {.result = ResultCommsError, .commsError = 104}, true, ResultCommsError,
         "ISC connector: [7] SendResponse (3 bytes): XNL (communications) error 104: connection reset"},
        {Service::SendResponse, {.result = ResultInterrupted}, false, ResultInterrupted,
         "ISC connector: [7] SendResponse (3 bytes): (17) operation interrupted"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        host.ClearRecords();
        // The host's error text is set again in each round, so a case without a text does not
        // inherit "connection reset" from another one and must print "unknown error".
        host.SetXnlErrorText(c.xnlText ? std::optional<std::string>("connection reset") : std::nullopt,
                             c.xnlText ? ResultOk : ResultNotFound);
        Conversation &conversation = Ctg({.state = StateOpen});
        Arrive(conversation, CtgPacket(12));
        region.Next({.reply = REPLY_OPEN, .output = {1, 2, 3}});
        // The failure is queued for the service the case names. With the 3 bytes of output above,
        // SendResponse messages must read "(3 bytes)".
        conversation.Next(c.service, c.outcome);

        EXPECT_EQ(Run(conversation), c.result);
        ASSERT_EQ(host.Logs().size(), 2u);
        EXPECT_EQ(host.Logs()[1], c.message);
        EXPECT_TRUE(host.MutexFree(Data(conversation).sendMutex));
        // A failed send ends the call with an error but does not mark the conversation as closing;
        // the driver leaves the state as it was.
        EXPECT_EQ(conversation.context.state, StateOpen);
        EXPECT_EQ(End(conversation), ResultOk);
    }
}

// Any result other than 0 counts as a failure, whether negative or positive, and the caller gets
// ResultRegionError while the region's own number goes to the log. In the second case the failure
// comes from CONTINUE, when the first part is sent and the mutex is held, so that case also tests
// the release.
TEST_F(ConversationDriver, RegionFailuresAreLoggedOnce)
{
    struct Case {
        std::vector<RegionStep> steps;
        std::string message;
    };
    const Case cases[] = {
        {{{.result = -1}}, "ISC connector: [7] OrvCall (CONVERSE) returned error -1"},
        {{{.reply = REPLY_MORE, .output = {1}}, {.result = 4}}, "ISC connector: [7] OrvCall (CONTINUE) returned error 4"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        host.ClearRecords();
        region.Reset();
        Conversation &conversation = Ctg({.state = StateOpen});
        const Bytes request = CtgPacket(14);
        Arrive(conversation, request);
        for (const RegionStep &step : c.steps)
            region.Next(step);

        EXPECT_EQ(Run(conversation), ResultRegionError);
        ASSERT_EQ(host.Logs().size(), 2u);
        EXPECT_EQ(host.Logs()[1], c.message);
        EXPECT_TRUE(host.MutexFree(Data(conversation).sendMutex));
        EXPECT_EQ(End(conversation), ResultOk);
    }
    // A failed CONVERSE leaves the request where it was.
    Conversation &conversation = Ctg({.state = StateOpen});
    Arrive(conversation, CtgPacket(14));
    region.Next({.result = -1});
    EXPECT_EQ(Run(conversation), ResultRegionError);
    // The request is taken out of the receive buffer only after CONVERSE has succeeded, so all 14
    // bytes are still there.
    EXPECT_EQ(conversation.Received(), CtgPacket(14));
    EXPECT_EQ(End(conversation), ResultOk);
}

TEST_F(ConversationDriver, LostRegionEntryEndsTheCall)
{
    // Before CONVERSE.
    Conversation &before = Ctg({.state = StateOpen});
    // The effect runs as part of the receive, so the entry is still valid when the run starts and
    // is gone by the time the packet is ready for CONVERSE. A check made only at the start would
    // miss it.
    before.Next(Service::ReceiveAdditionalData,
                {.bytes = CtgPacket(12), .effect = [](ConversationContext &) { orvCallEntry.store(nullptr); }});
    EXPECT_EQ(Run(before), ResultFailed);
    EXPECT_THAT(host.Logs(), ElementsAre("ISC connector: OrvCall is NULL"));
    EXPECT_THAT(region.Calls(), IsEmpty());
    EXPECT_EQ(before.Received(), CtgPacket(12));
    // The entry is a global shared with the other tests, and End() may need it too, so it is put
    // back before the conversation is ended.
    orvCallEntry.store(&TestRegion::OrvCall);
    EXPECT_EQ(End(before), ResultOk);

    // In the middle of an exchange: no call through the null entry, and the
    // send mutex is released.
    host.ClearRecords();
    region.Reset();
    Conversation &during = Ctg({.state = StateOpen});
    Arrive(during, CtgPacket(12));
    // The entry vanishes during CONVERSE itself. That call still returns its output, which is
    // sent, and the loss is found when CONTINUE is due, with the send mutex held.
    region.Next({.reply = REPLY_MORE, .output = {1}, .effect = [](RegionCallBlock &) { orvCallEntry.store(nullptr); }});
    EXPECT_EQ(Run(during), ResultFailed);
    EXPECT_THAT(host.Logs(), ElementsAre("ISC connector: OrvCall is NULL"));
    EXPECT_THAT(during.Sends(), ElementsAre(Bytes{1}));
    EXPECT_TRUE(host.MutexFree(Data(during).sendMutex));
    EXPECT_EQ(region.Calls().size(), 1u);
    orvCallEntry.store(&TestRegion::OrvCall);
    EXPECT_EQ(End(during), ResultOk);
}

TEST_F(ConversationDriver, RefusesWhatItCannotServe)
{
    // Calling ProcessConversation directly goes around ConnectorMain. With no context there is no
    // id to report, so the log shows 0.
    EXPECT_EQ(ProcessConversation(nullptr), ResultBadParameter);
    EXPECT_THAT(host.Logs(), ElementsAre("ISC connector: [0] invalid parameter"));

    host.ClearRecords();
    Conversation &bare = Ctg({.state = StateOpen});
    // Nobody has created a connector record for this conversation, because ConnectorMain was left
    // out. The driver must notice that itself and must not use the missing record.
    EXPECT_EQ(ProcessConversation(&bare.context), ResultFailed);
    EXPECT_THAT(host.Logs(), ElementsAre("ISC connector: Missing or invalid connector data for conversation 7"));

    host.ClearRecords();
    // No endpoint 404 was added, so the kind cannot be determined. Here the run does go through
    // ConnectorMain, so a record exists and its kind can be read as KindUnknown.
    Conversation &lost = host.NewConversation({.conversationId = 8, .endpointId = 404, .state = StateOpen});
    EXPECT_EQ(Run(lost), ResultFailed);
    EXPECT_THAT(host.Logs(), ElementsAre("ISC connector: Context for conversation 8 has no associated endpoint - "
                                         "unable to determine conversation type"));
    EXPECT_EQ(Data(lost).kind, KindUnknown);
    EXPECT_EQ(End(lost), ResultOk);

    host.ClearRecords();
    // A conversation that has already timed out has nothing left to serve, which is a normal
    // result and not an error: no receive and no log line.
    Conversation &closing = Ctg({.state = StateTimedOut});
    EXPECT_EQ(Run(closing), ResultOk);
    EXPECT_THAT(host.Logs(), IsEmpty());
    EXPECT_EQ(host.CallCount(Service::ReceiveAdditionalData), 0u);
    EXPECT_EQ(End(closing), ResultOk);
}

TEST_F(ConversationDriver, AnnouncedConfigurationIsReadOnTheNextPass)
{
    Conversation &conversation = Ctg({.state = StateOpen});
    Arrive(conversation, CtgPacket(12));
    Arrive(conversation, CtgPacket(12));
    Arrive(conversation, CtgPacket(12));
    // The first exchange switches the trace on and announces it; the second
    // announces again, most likely within the same second.
    int32_t firstStamp = 0;
    int32_t secondStamp = 0;
    // The announcement is made inside the region call, on the driver's own thread. It therefore
    // falls between two passes, and the next pass is the first that can see the new stamp.
    region.Next({.effect = [&](RegionCallBlock &) {
        conversation.SetStore("Trace", "trace", "yes");
        ConnectorMain(RequestConfigChanged, nullptr);
        firstStamp = configStamp.load();
    }});
    region.Next({.effect = [&](RegionCallBlock &) {
        ConnectorMain(RequestConfigChanged, nullptr);
        secondStamp = configStamp.load();
    }});
    // An old stamp makes sure that the first announcement changes the value. If the start-up and
    // the announcement fell in the same second, the stamp would not move and the second reading
    // would not happen.
    configStamp.store(1000); // the start-up's stamp, long ago

    EXPECT_EQ(Run(conversation), ResultOk);
    // One reading is made on the first pass and one after the first announcement. A third follows
    // only if the second announcement got a new stamp, so the expected number of store calls is 8
    // or 12.
    const size_t readings = secondStamp == firstStamp ? 2 : 3;
    EXPECT_EQ(host.CallCount(Service::GetContextStoreItemCopy), 4 * readings)
        << "four settings at each reading; a stamp that did not move is not read again";
    const std::vector<std::string> traced = host.TraceTexts();
    ASSERT_FALSE(traced.empty());
    // Tracing was off during the first pass, so the oldest trace line must come from the second
    // pass, and it must be the start of the reception.
    EXPECT_EQ(traced.front(), traceHeader + "receiving CTG header")
        << "the second pass reads the settings before it receives";
    EXPECT_EQ(region.Calls().size(), 3u);
    EXPECT_EQ(End(conversation), ResultOk);
}

TEST_F(ConversationDriver, ManyRequestsWithSurplusMoreRunsAndAClosingReply)
{
    for (bool isc : {false, true}) {
        SCOPED_TRACE(isc ? "ISC" : "CTG");
        // Both protocols run against the same host and region, so what the CTG round recorded is
        // removed before the ISC round is checked.
        host.ClearRecords();
        region.Reset();
        Conversation &conversation = isc ? Isc() : Ctg();
        std::vector<Bytes> requests;
        Bytes expectedOutput;
        const int count = 30;
        // Every request has its own length and fill byte, so a lost, swapped or merged one is
        // detected. ISC requests run from 1 to 204 bytes and CTG packets from 12 to 215.
        for (int i = 0; i < count; ++i)
            requests.push_back(isc ? Bytes(static_cast<size_t>(1 + i * 7), static_cast<uint8_t>(i))
                                   : CtgPacket(static_cast<uint32_t>(12 + i * 7), static_cast<uint8_t>(i)));
        if (isc) {
            for (const Bytes &request : requests)
                conversation.Next(Service::InitialReceive, {.bytes = request});
        } else {
            // Requests arrive two and a half at a time.
            Bytes stream;
            for (const Bytes &request : requests)
                stream.insert(stream.end(), request.begin(), request.end());
            // The cuts ignore packet boundaries, so headers and bodies get split at varying
            // places. The stream has 3405 bytes, which makes 35 pieces of 97 and a last one of 10;
            // std::min keeps that last piece from running past the end.
            for (size_t at = 0; at < stream.size(); at += 97)
                Arrive(conversation, Bytes(stream.begin() + static_cast<long>(at),
                                           stream.begin() + static_cast<long>(std::min(stream.size(), at + 97))));
        }
        for (int i = 0; i < count; ++i) {
            const uint8_t tag = static_cast<uint8_t>(i);
            // Only the last of the 30 requests gets the closing reply. The others keep the
            // conversation open so that the next request is served.
            const int32_t last = i == count - 1 ? 0 : REPLY_OPEN;
            // Every third request is answered in two parts, which mixes CONTINUE calls in with the
            // surplus handling. Ten such requests give 4 bytes each and the other twenty give 1,
            // so 60 bytes of output are expected.
            if (i % 3 == 0) {
                region.Next({.reply = REPLY_MORE, .output = {tag, 1}});
                region.Next({.reply = last, .output = {tag, 2}});
                expectedOutput.insert(expectedOutput.end(), {tag, 1, tag, 2});
            } else {
                region.Next({.reply = last, .output = {tag}});
                expectedOutput.push_back(tag);
            }
        }

        EXPECT_EQ(Run(conversation), ResultOk);

        std::vector<Bytes> conversed;
        // CONTINUE calls carry no new request, so only the CONVERSE calls are compared with what
        // was sent.
        for (const RegionCall &call : region.Calls())
            if (call.function == CONVERSE)
                conversed.push_back(call.bytes);
        EXPECT_EQ(conversed, requests);
        // The output is compared as one stream of bytes, so the check is on content and order and
        // not on how it was divided into sends.
        EXPECT_EQ(conversation.Transported(), expectedOutput);
        EXPECT_EQ(conversation.context.state, StateClosing);
        EXPECT_THAT(host.Logs(), IsEmpty());
        EXPECT_EQ(End(conversation), ResultOk);
    }
}

TEST_F(ConversationDriver, UntracedRequestsCostNoAllocationAndNoFormatting)
{
    // A receive buffer of 65536 bytes has ample room for a 600-byte packet, so growing the buffer
    // cannot add to the allocation count.
    Conversation &conversation = Ctg({.state = StateOpen, .receiveCapacity = 1 << 16});
    for (int i = 0; i < 20; ++i) {
        Arrive(conversation, CtgPacket(600));
        region.Next({.reply = REPLY_MORE, .output = Bytes(300, 0x33)});
        region.Next({.reply = REPLY_OPEN, .output = Bytes(200, 0x44)});
    }
    EXPECT_EQ(Run(conversation), ResultOk);
    // Each of the 20 requests takes one CONVERSE and, because of REPLY_MORE, one CONTINUE.
    EXPECT_EQ(region.Calls().size(), 40u);
    EXPECT_EQ(host.MallocCount(), 1u) << "the conversation's record, and nothing per request";
    // With the trace off, the texts for trace lines must not even be built, and nothing in this
    // run gives cause for a log line.
    EXPECT_EQ(host.FormatCount(), 0u);
    for (const RegionCall &call : region.Calls()) {
        if (call.function == CONVERSE) {
            // Each request starts at the very beginning of the receive buffer, so the region reads
            // it where it was received, and the buffer is used again for the next one.
            EXPECT_EQ(call.data, conversation.context.receiveBuffer);
        }
    }
    EXPECT_EQ(End(conversation), ResultOk);
}

} // namespace
} // namespace scripted
