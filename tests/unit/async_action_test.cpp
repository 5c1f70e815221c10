// What the region does on its own threads: sends in one or several parts,
// shutdown and signal requests, their refusals, and the direct send's
// preconditions and failures.
#include <thread>

#include "conversation/async_action.h"
#include "conversation/conversation_records.h"
#include "platform/kit/result_text.h"
#include "records/connector_data.h"
#include "tests/support/connector_test.h"

namespace scripted {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using kit::ResultDescription;

// The connector logs this line ahead of its first message about the fixture's conversation. Tests
// expect it in front of a failure, and not at all where nothing is logged or no conversation is
// known.
const char announcement[] = "ISC connector: CTG Conversation 7 from 192.0.2.10:40001 for listener CTG1 (CTG clients)";

// Gives each test an open conversation with connector data of its own, on a scripted host that
// records calls, log lines, traces, dumps and mutex use. Tests change the conversation through the
// two pointers and then read those records.
class AsyncActions : public ConnectorTest {
protected:
    void SetUp() override
    {
        // The base class comes first, because the conversation is created on the host right after
        // it.
        ConnectorTest::SetUp();
        conversation = &host.NewConversation({.state = StateOpen});
        // Fatal on failure, since nearly every test goes through the data pointer taken from the
        // context on the next line.
        ASSERT_EQ(CreateORVData(&conversation->context), ResultOk);
        data = conversation->context.connectorData;
        // Drops what the set-up itself recorded, so that tests can expect empty lists and exact
        // counts for their own calls.
        host.ClearRecords();
    }

    // Builds the request from zero and passes it on as the region would. Without bytes the data
    // pointer is null and the length 0; the bytes need to live only until AsyncAction returns.
    int32_t Act(int32_t action, int32_t mode = 0, const Bytes &bytes = {})
    {
        AsyncActionRequest request{};
        request.context = &conversation->context;
        request.action = action;
        request.mode = mode;
        request.data = bytes.empty() ? nullptr : bytes.data();
        request.dataLength = static_cast<uint32_t>(bytes.size());
        return AsyncAction(&request);
    }

    // Mode 0 is the default because it stands for a complete send or for the last part of a run; a
    // caller passes 1 to announce that more parts follow.
    int32_t Send(const Bytes &bytes, int32_t mode = 0)
    {
        return Act(AsyncActionSend, mode, bytes);
    }

    // The trace lines without the conversation's prefix.
    std::vector<std::string> Traced() const
    {
        std::vector<std::string> lines;
        // The prefix ends at the first "] ", so the two characters are skipped along with
        // everything ahead of them. The expected texts then need no conversation number.
        for (const std::string &text : host.TraceTexts())
            lines.push_back(text.substr(text.find("] ") + 2));
        return lines;
    }

    bool OutputLocked() const
    {
        // Asks the scripted host and not the connector's own multipart flag, so the tests can
        // check that the two agree.
        return !host.MutexFree(data->sendMutex);
    }

    Conversation *conversation = nullptr;
    ConnectorData *data = nullptr;
};

TEST_F(AsyncActions, NoRequestIsRefusedSilently)
{
    // Without a request there is not even an action to report, so the refusal shows only in the
    // return value.
    EXPECT_EQ(AsyncAction(nullptr), -1);
    EXPECT_THAT(host.Calls(), IsEmpty());
    EXPECT_THAT(host.Logs(), IsEmpty());
}

// Connector data can be missing in two ways: there is no context, or the context has none
// attached. Each action is tried with both and must treat them alike.
struct MissingCase {
    const char *name;
    bool withContext;
    int32_t action;
    int32_t result;
    bool logged;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its messages in
// place of the raw bytes of the struct.
void PrintTo(const MissingCase &c, std::ostream *out)
{
    *out << c.name;
}

class AsyncActionsWithoutConversation : public AsyncActions, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(AsyncActionsWithoutConversation, OnlyAShutdownIsAcceptedQuietly)
{
    // Tracing is switched on in the fixture's own connector data. A request that does not lead to
    // that data must not produce a trace line from it.
    data->traceEnabled = 1;
    // CreateORVData is not called for this conversation, so its context exists without connector
    // data.
    Conversation &bare = host.NewConversation({.conversationId = 8, .state = StateOpen});
    const Bytes bytes{1, 2, 3};
    AsyncActionRequest request{};
    request.context = GetParam().withContext ? &bare.context : nullptr;
    request.action = GetParam().action;
    request.data = bytes.data();
    request.dataLength = 3;

    EXPECT_EQ(AsyncAction(&request), GetParam().result);
    if (GetParam().logged)
        EXPECT_THAT(host.Logs(), ElementsAre("ISC connector: AsyncAction: Null connector or connector data"));
    else
        EXPECT_THAT(host.Logs(), IsEmpty());
    EXPECT_THAT(host.TraceTexts(), IsEmpty());
    EXPECT_EQ(host.CallCount(Service::SendData) + host.CallCount(Service::SignalContext), 0u);
}

// A shutdown without connector data has nowhere to be recorded and counts as done, with result 0
// and no log line. A send or a signal cannot be carried out and must say so.
INSTANTIATE_TEST_SUITE_P(
    Requests, AsyncActionsWithoutConversation,
    ::testing::Values(MissingCase{"send, no context", false, AsyncActionSend, -1, true},
                      MissingCase{"send, no connector data", true, AsyncActionSend, -1, true},
                      MissingCase{"shutdown, no context", false, AsyncActionShutdown, 0, false},
                      MissingCase{"shutdown, no connector data", true, AsyncActionShutdown, 0, false},
                      MissingCase{"signal, no context", false, AsyncActionSignal, -1, true},
                      MissingCase{"signal, no connector data", true, AsyncActionSignal, -1, true}));

class AsyncActionsUnrecognized : public AsyncActions, public ::testing::WithParamInterface<int32_t> {};

TEST_P(AsyncActionsUnrecognized, AreRefusedAfterTheRequestLine)
{
    data->traceEnabled = 1;
    // Mode 1 and two bytes of data would start a multipart run if this were a send. An unknown
    // code must be refused before the mutex is touched.
    EXPECT_EQ(Act(GetParam(), 1, {9, 9}), -1);
    EXPECT_THAT(host.Logs(),
                ElementsAre("ISC connector: AsyncAction: Unrecognized request code " + std::to_string(GetParam())));
    // The request line is traced before the action is judged, so the trace shows refused codes
    // with their mode and length as well.
    EXPECT_THAT(Traced(), ElementsAre("AsyncAction: request for action " + std::to_string(GetParam()) +
                                      ", mode 1, 2 bytes of data"));
    EXPECT_EQ(host.MutexAcquisitions(data->sendMutex), 0u);
    EXPECT_EQ(host.CallCount(Service::SendData) + host.CallCount(Service::SignalContext), 0u);
}

// The known actions are 1 for send, 2 for shutdown and 4 for signal. The values take the gap at 3,
// the neighbours 0 and 5, a negative code and the largest one.
INSTANTIATE_TEST_SUITE_P(Codes, AsyncActionsUnrecognized, ::testing::Values(0, 3, 5, -1, 0x7FFFFFFF));

class AsyncActionsSinglePart : public AsyncActions, public ::testing::WithParamInterface<int32_t> {};

TEST_P(AsyncActionsSinglePart, TakesTheSendMutexForOneSend)
{
    data->traceEnabled = 1;
    const Bytes output{0x10, 0x20, 0x30, 0x40};
    const int32_t mode = GetParam();

    EXPECT_EQ(Send(output, mode), 0);

    EXPECT_THAT(conversation->Sends(), ElementsAre(output));
    // Exactly one acquisition, and the mutex is free again afterwards: a single send takes the
    // output and gives it back within the same call.
    EXPECT_EQ(host.MutexAcquisitions(data->sendMutex), 1u);
    EXPECT_FALSE(OutputLocked());
    EXPECT_EQ(data->multipartSend, 0u);
    // The order of the lines matters as much as their text: the mutex is locked before SendDirect
    // runs and unlocked only after its result is known.
    EXPECT_THAT(Traced(), ElementsAre("AsyncAction: request for action 1, mode " + std::to_string(mode) +
                                          ", 4 bytes of data",
                                      "AsyncAction: send request; multipart send not in progress",
                                      "AsyncAction: locked send mutex", "SendDirect returned 0",
                                      "AsyncAction: unlocking send mutex"));
    EXPECT_THAT(host.Logs(), IsEmpty());
}

// Only mode 1 announces further parts.
INSTANTIATE_TEST_SUITE_P(Modes, AsyncActionsSinglePart, ::testing::Values(0, 2, -1));

TEST_F(AsyncActions, AMultipartSendHoldsTheMutexFromItsFirstPartToItsLast)
{
    data->traceEnabled = 1;
    const Bytes parts[] = {{1, 1}, {2, 2, 2}, {3}};

    // Mode 1 on the first part takes the mutex and returns with it still held, so no other output
    // can come between the parts. The multipart flag tells the next call that the lock is already
    // there.
    EXPECT_EQ(Send(parts[0], 1), 0);
    EXPECT_TRUE(OutputLocked());
    EXPECT_EQ(data->multipartSend, 1u);
    EXPECT_EQ(Send(parts[1], 1), 0);
    EXPECT_TRUE(OutputLocked());
    // Mode 0 during a run marks the last part. It is sent under the lock taken by the first part,
    // and only then are the flag cleared and the mutex released.
    EXPECT_EQ(Send(parts[2], 0), 0);

    EXPECT_FALSE(OutputLocked());
    EXPECT_EQ(data->multipartSend, 0u);
    EXPECT_EQ(host.MutexAcquisitions(data->sendMutex), 1u);
    EXPECT_THAT(conversation->Sends(), ElementsAreArray(parts));
    // Three requests give three SendDirect results, but the locked line stands only after the
    // first request and the unlocking line only after the last.
    EXPECT_THAT(Traced(), ElementsAre("AsyncAction: request for action 1, mode 1, 2 bytes of data",
                                      "AsyncAction: send request; multipart send not in progress",
                                      "AsyncAction: locked send mutex", "SendDirect returned 0",
                                      "AsyncAction: request for action 1, mode 1, 3 bytes of data",
                                      "AsyncAction: send request; multipart send already in progress",
                                      "SendDirect returned 0",
                                      "AsyncAction: request for action 1, mode 0, 1 bytes of data",
                                      "AsyncAction: send request; multipart send already in progress",
                                      "SendDirect returned 0", "AsyncAction: unlocking send mutex"));
}

TEST_F(AsyncActions, AFailedPartKeepsTheRunOpenAndAFailedLastPartClosesIt)
{
    // Scripts the host's answer to the next send on this conversation: a communications error with
    // error number 104.
    conversation->Next(Service::SendData, {.result = ResultCommsError, .commsError = 104});
    EXPECT_EQ(Send({1, 2}, 1), -1);
    // A failed part does not end the run. The region still owes a closing part, and that part is
    // what gives the mutex back, so a caller must send it even after an error.
    EXPECT_TRUE(OutputLocked());
    EXPECT_EQ(data->multipartSend, 1u);

    // The part failed on the wire; the conversation's error word now refuses
    // the closing part before it reaches the host, and the run still ends.
    EXPECT_EQ(Send({3}, 0), -1);
    EXPECT_FALSE(OutputLocked());
    EXPECT_EQ(data->multipartSend, 0u);
    EXPECT_EQ(host.MutexAcquisitions(data->sendMutex), 1u);
    // Only the first part reached the host; the closing one was stopped by the connector's own
    // checks.
    EXPECT_EQ(host.CallCount(Service::SendData), 1u);
    // The three lines are the announcement, the failure of the first part and the refusal of the
    // closing part. The announcement is not repeated for the second failure.
    ASSERT_EQ(host.Logs().size(), 3u);
    EXPECT_EQ(host.Logs()[0], announcement);
}

TEST_F(AsyncActions, ARunClosedByAnotherRegionThreadReleasesTheMutex)
{
    // Each thread is joined before the next one starts, so the parts keep their order while first,
    // middle and last come from different threads. The run's state must therefore live in the
    // connector data and not with the thread that opened it.
    std::thread([&] { EXPECT_EQ(Send({1}, 1), 0); }).join();
    EXPECT_TRUE(OutputLocked());
    std::thread([&] { EXPECT_EQ(Send({2}, 1), 0); }).join();
    std::thread([&] { EXPECT_EQ(Send({3}, 0), 0); }).join();

    // Fatal, so that the acquire below is not tried on a mutex that is still held.
    ASSERT_FALSE(OutputLocked());
    EXPECT_THAT(conversation->Sends(), ElementsAre(Bytes{1}, Bytes{2}, Bytes{3}));
    // The host's own driver thread can take the mutex again.
    const uint32_t driverThread = QxGetThreadID();
    // Acquire and release name the same thread, as the host's mutex goes by the thread number it
    // is given.
    EXPECT_EQ(QxAcquireMutex(&data->sendMutex, driverThread), ResultOk);
    EXPECT_EQ(QxReleaseMutex(&data->sendMutex, driverThread), ResultOk);
}

TEST_F(AsyncActions, WithTracingOffASendFormatsAndAllocatesNothing)
{
    // One single send and one run of three parts cover the first, middle and last paths of a send.
    // Each could format a trace line, and with tracing off none may even build one.
    ASSERT_EQ(Send({1, 2, 3}), 0);
    ASSERT_EQ(Send({4}, 1), 0);
    ASSERT_EQ(Send({5}, 1), 0);
    ASSERT_EQ(Send({6}, 0), 0);
    EXPECT_EQ(host.MallocCount(), 0u);
    EXPECT_EQ(host.FormatCount(), 0u);
    EXPECT_EQ(conversation->Sends().size(), 4u);

    // The same counters see a traced send.
    data->traceEnabled = 1;
    ASSERT_EQ(Send({7}), 0);
    EXPECT_GT(host.FormatCount(), 0u);
}

TEST_F(AsyncActions, AShutdownRequestIsRecordedAndNothingElse)
{
    data->traceEnabled = 1;
    EXPECT_EQ(Act(AsyncActionShutdown), 0);
    // The second request carries mode 1 and a byte to show that neither has an effect on a
    // shutdown. The flag stays 1 and does not count the requests.
    EXPECT_EQ(Act(AsyncActionShutdown, 1, {1}), 0);
    EXPECT_EQ(data->shutdownRequested, 1u);
    EXPECT_THAT(Traced(), ElementsAre("AsyncAction: request for action 2, mode 0, 0 bytes of data",
                                      "AsyncAction: shutdown request",
                                      "AsyncAction: request for action 2, mode 1, 1 bytes of data",
                                      "AsyncAction: shutdown request"));
    // A shutdown only sets the flag in the connector data. It neither signals the host nor waits
    // for the output, so it works while a multipart run holds the mutex.
    EXPECT_EQ(host.CallCount(Service::SendData) + host.CallCount(Service::SignalContext), 0u);
    EXPECT_EQ(host.MutexAcquisitions(data->sendMutex), 0u);
    EXPECT_THAT(host.Logs(), IsEmpty());
}

class AsyncActionsSignal : public AsyncActions, public ::testing::WithParamInterface<int32_t> {};

TEST_P(AsyncActionsSignal, SignalsTheConversationWhateverTheHostAnswers)
{
    data->traceEnabled = 1;
    // The host's answer varies from case to case, yet the request returns 0 each time: the result
    // of the signal is not passed on to the region.
    conversation->Next(Service::SignalContext, {.result = GetParam()});
    EXPECT_EQ(Act(AsyncActionSignal), 0);
    EXPECT_EQ(host.CallCount(Service::SignalContext), 1u);
    // The second line reads the same as for a shutdown. The action number in the first line, 4
    // here and 2 there, tells the two apart, and the shutdown flag stays 0.
    EXPECT_THAT(Traced(), ElementsAre("AsyncAction: request for action 4, mode 0, 0 bytes of data",
                                      "AsyncAction: shutdown request"));
    EXPECT_EQ(data->shutdownRequested, 0u);
    EXPECT_THAT(host.Logs(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(HostResults, AsyncActionsSignal,
                         ::testing::Values(ResultOk, ResultFailed, ResultCommsError, ResultWaitEnded));

// --- The direct send --------------------------------------------------------

using DirectSend = AsyncActions;

// Builds the expected line for a send refused before the host was called: the conversation number,
// then the result code in brackets, then its description.
std::string Refusal(uint32_t conversationId, int32_t result)
{
    return "ISC connector: [" + std::to_string(conversationId) + "] SendDirect: (" + std::to_string(result) + ") " +
           ResultDescription(result);
}

struct RefusalCase {
    const char *name;
    // Spoils the context just before the call. The conversation is open and complete until then,
    // so what the scene changes is the only reason for a refusal.
    std::function<void(ConversationContext &)> scene;
    bool withBytes;
    uint32_t length;
    int32_t result;
};

void PrintTo(const RefusalCase &c, std::ostream *out)
{
    *out << c.name;
}

class DirectSendRefused : public DirectSend, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DirectSendRefused, NamesTheConversationAndTheReason)
{
    ConversationContext &context = conversation->context;
    GetParam().scene(context);
    const uint8_t bytes[4] = {1, 2, 3, 4};

    EXPECT_EQ(SendDirect(&context, GetParam().withBytes ? bytes : nullptr, GetParam().length), GetParam().result);

    EXPECT_THAT(host.Logs(), ElementsAre(announcement, Refusal(7, GetParam().result)));
    // The refusal comes before the host's send service is called, so no part of the data can have
    // gone out.
    EXPECT_EQ(host.CallCount(Service::SendData), 0u);
    EXPECT_TRUE(conversation->Sends().empty());
}

// Serves the case where the arguments alone are at fault and the context stays as the fixture made
// it.
void Nothing(ConversationContext &) {}

// Missing bytes, transport handle or transport session give ResultBadParameter; an error word or
// an unsuitable state gives ResultNotConnected. A length of 0 does not excuse a wrong state, as
// the case of the new conversation with nothing to send shows.
INSTANTIATE_TEST_SUITE_P(
    Preconditions, DirectSendRefused,
    ::testing::Values(
        RefusalCase{"a count without bytes", Nothing, false, 4, ResultBadParameter},
        RefusalCase{"no transport handle", [](ConversationContext &c) { c.transportHandle = 0; }, true, 4,
                    ResultBadParameter},
        RefusalCase{"no transport session", [](ConversationContext &c) { c.transportSession = 0; }, true, 4,
                    ResultBadParameter},
        RefusalCase{"a communications error", [](ConversationContext &c) { c.commsError = 104; }, true, 4,
                    ResultNotConnected},
        RefusalCase{"a new conversation", [](ConversationContext &c) { c.state = StateNew; }, true, 4,
                    ResultNotConnected},
        RefusalCase{"a timed-out conversation", [](ConversationContext &c) { c.state = StateTimedOut; }, true, 4,
                    ResultNotConnected},
        RefusalCase{"state 0", [](ConversationContext &c) { c.state = 0; }, true, 4, ResultNotConnected},
        RefusalCase{"nothing to send to a new conversation", [](ConversationContext &c) { c.state = StateNew; },
                    false, 0, ResultNotConnected},
        RefusalCase{"the parameters are tested before the connection",
                    [](ConversationContext &c) {
                        // Here the session is missing, and the error word and the state are wrong
                        // too. Since the parameters are tested first, the result is
                        // ResultBadParameter and not ResultNotConnected.
                        c.transportSession = 0;
                        c.commsError = 104;
                        c.state = StateNew;
                    },
                    true, 4, ResultBadParameter},
        RefusalCase{"a count without bytes before the transport",
                    [](ConversationContext &c) {
                        c.transportHandle = 0;
                        c.state = StateNew;
                    },
                    false, 4, ResultBadParameter}));

TEST_F(DirectSend, WithoutAContextPrintsConversationZeroAndNoAnnouncement)
{
    const uint8_t bytes[1] = {1};
    // Without a context there is no conversation number, so 0 is printed, and there are no details
    // from which an announcement could be made.
    EXPECT_EQ(SendDirect(nullptr, bytes, 1), ResultBadParameter);
    EXPECT_THAT(host.Logs(), ElementsAre(Refusal(0, ResultBadParameter)));
}

TEST_F(DirectSend, ARefusedSendFailsTheRequestAndFreesTheOutput)
{
    conversation->context.state = StateNew;
    // SendDirect's ResultNotConnected reaches the region as plain -1; the reason is only in the
    // log. The mutex was taken before the refusal and has to be released on this path as well.
    EXPECT_EQ(Send({1, 2}), -1);
    EXPECT_FALSE(OutputLocked());
    EXPECT_THAT(host.Logs(), ElementsAre(announcement, Refusal(7, ResultNotConnected)));
}

class DirectSendAllowed : public DirectSend, public ::testing::WithParamInterface<int32_t> {};

TEST_P(DirectSendAllowed, SendsTheBytesAsTheyStand)
{
    conversation->context.state = GetParam();
    // Zeros at the start and in the middle would cut the data short if it were handled as text,
    // and any code page conversion would change the other values.
    const uint8_t bytes[5] = {0, 0xFF, 0x25, 0, 7};
    EXPECT_EQ(SendDirect(&conversation->context, bytes, 5), ResultOk);
    EXPECT_THAT(conversation->Sends(), ElementsAre(Bytes(bytes, bytes + 5)));
    EXPECT_THAT(host.Logs(), IsEmpty());
}

// These three states let a send through. The refusal cases above cover StateNew, StateTimedOut and
// 0, so a change to the allowed states touches both lists.
INSTANTIATE_TEST_SUITE_P(States, DirectSendAllowed, ::testing::Values(StateOpen, StateClosing, StateSendOnly));

TEST_F(DirectSend, TheDataTraceSeesTheBytesBeforeTheyAreSent)
{
    data->dataTraceLevel = 4; // dump; the line trace stays off
    // The output is 14 bytes long and begins with its own length: 4 bytes of count, 0x0E being 14,
    // and 10 of data. The dump must show the count along with the rest.
    const Bytes output{0x00, 0x00, 0x00, 0x0E, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};

    EXPECT_EQ(Send(output), 0);

    ASSERT_EQ(host.Dumps().size(), 1u);
    EXPECT_EQ(host.Dumps()[0].bytes, output);
    const std::vector<std::string> calls = host.Calls();
    // The host's call list gives the order. If the dump were missing, its iterator would be the
    // end and the comparison would fail; a missing send is caught by the check on the sent bytes.
    const auto dumped = std::find(calls.begin(), calls.end(), "QxHexDump");
    const auto sent = std::find(calls.begin(), calls.end(), "QxSendData");
    EXPECT_LT(dumped, sent);
    EXPECT_THAT(conversation->Sends(), ElementsAre(output));
}

TEST_F(DirectSend, NothingToSendCallsNoHostService)
{
    // Data tracing is on, so an empty send that went as far as the trace would show up as a dump.
    data->dataTraceLevel = 4;
    const uint8_t bytes[1] = {1};
    // A null pointer is accepted as long as the length is 0. On an open conversation the call then
    // succeeds without reaching the host, whether or not there is a pointer.
    EXPECT_EQ(SendDirect(&conversation->context, nullptr, 0), ResultOk);
    EXPECT_EQ(SendDirect(&conversation->context, bytes, 0), ResultOk);
    EXPECT_THAT(host.Calls(), IsEmpty());
    EXPECT_THAT(host.Logs(), IsEmpty());
    EXPECT_THAT(host.Dumps(), IsEmpty());
}

struct FailureCase {
    const char *name;
    // What the scripted host does with the send: the result it returns, and the error word and
    // async flags that go with it.
    Outcome send;
    // The host's answer when it is asked for the text of a communications error. Without a value
    // there is no text, and the message must fall back on "unknown error".
    std::optional<std::string> errorText;
    int32_t errorTextResult;
    std::vector<std::string> messages; // after the announcement
};

void PrintTo(const FailureCase &c, std::ostream *out)
{
    *out << c.name;
}

class DirectSendFailed : public DirectSend, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DirectSendFailed, IsReportedOnceAndReturned)
{
    host.SetXnlErrorText(GetParam().errorText, GetParam().errorTextResult);
    conversation->Next(Service::SendData, GetParam().send);
    const uint8_t bytes[3] = {1, 2, 3};

    // SendDirect returns the host's code unchanged. Only AsyncAction turns a failure into -1.
    EXPECT_EQ(SendDirect(&conversation->context, bytes, 3), GetParam().send.result);

    // The announcement is expected in every case, even where the case lists no message of its own,
    // as when a send is interrupted with error word 2 and no close was requested.
    std::vector<std::string> logs{announcement};
    logs.insert(logs.end(), GetParam().messages.begin(), GetParam().messages.end());
    EXPECT_THAT(host.Logs(), ElementsAreArray(logs));
}

std::string Internal(int32_t result)
{
    return "ISC connector: [7] SendDirect: internal error " + std::to_string(result) + " while sending: " +
           ResultDescription(result);
}

// ResultInterrupted is told apart by what accompanies it. Error word 1 means a timeout, even when
// an async close was requested as well; otherwise the close flag gives the message about ending
// the send; with neither, no message follows the announcement.
INSTANTIATE_TEST_SUITE_P(
    HostResults, DirectSendFailed,
    ::testing::Values(
        FailureCase{"communications error",
                    {.result = ResultCommsError, .commsError = 104},
                    "connection reset by peer",
                    ResultOk,
                    {"ISC connector: [7] SendDirect: XNL (communications) error 104 while sending: "
                     "connection reset by peer"}},
        FailureCase{"communications error without a text",
                    {.result = ResultCommsError, .commsError = 32},
                    std::nullopt,
                    ResultNotFound,
                    {"ISC connector: [7] SendDirect: XNL (communications) error 32 while sending: unknown error"}},
        FailureCase{"timed out during an async close",
                    {.result = ResultInterrupted, .commsError = 1, .asyncFlags = QX_ASYNC_CLOSE_REQUESTED},
                    std::nullopt,
                    ResultNotFound,
                    {"ISC connector: [7] SendDirect: send timed out"}},
        FailureCase{"ended by an async close",
                    {.result = ResultInterrupted, .asyncFlags = QX_ASYNC_CLOSE_REQUESTED},
                    std::nullopt,
                    ResultNotFound,
                    {"ISC connector: [7] SendDirect: ORV requested async close: ending send operation"}},
        FailureCase{"ended early for no known reason",
                    {.result = ResultInterrupted, .commsError = 2},
                    std::nullopt,
                    ResultNotFound,
                    {}},
        FailureCase{"connection lost", {.result = ResultConnectionLost}, std::nullopt, ResultNotFound,
                    {Internal(ResultConnectionLost)}},
        FailureCase{"a code the host does not know", {.result = -1}, std::nullopt, ResultNotFound,
                    {Internal(-1)}}));

TEST_F(DirectSend, AFailedSendFailsTheRequest)
{
    // Here the error word is 1 and no close flag is set, which must still be reported as a
    // timeout. The table above has the same error word together with the flag.
    conversation->Next(Service::SendData, {.result = ResultInterrupted, .commsError = 1});
    EXPECT_EQ(Send({1}), -1);
    EXPECT_THAT(host.Logs(), ElementsAre(announcement, "ISC connector: [7] SendDirect: send timed out"));
    // A send that fails at the host has to release the mutex just as a successful one does, or
    // later output would be blocked.
    EXPECT_FALSE(OutputLocked());
}

} // namespace
} // namespace scripted
