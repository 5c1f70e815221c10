// Fault injection over a whole scripted conversation.
//
// The scene: the module's start-up (request 6), an outbound conversation
// that opens its region task with INIT, three requests, one of them answered
// in a REPLY_MORE run while the region pushes a three-part output from a
// thread of its own and, on CTG, two of them arriving together behind a
// header that comes in pieces, and the conversation's end (request 5). It is
// played once as it should go, then once for every call of a host service
// that can fail, with that call failing in each way the service can fail,
// and once for every QxMalloc, with that allocation failing. Every run must
// end with the result that failure calls for and its message logged once,
// nothing left allocated, both mutexes free, and no byte sent to the peer
// but the region's output, in order, as far as the conversation got.
#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <thread>

#include "conversation/async_action.h"
#include "platform/kit/result_text.h"
#include "records/connector_data.h"
#include "tests/support/connector_test.h"
#include "tests/support/packets.h"

namespace scripted {
namespace {

using ::testing::IsEmpty;
using kit::ResultDescription;

constexpr uint32_t endpointId = 1;

struct Scenario {
    const char *name;
    bool isc;
    bool traced;
};

void PrintTo(const Scenario &scenario, std::ostream *out)
{
    *out << scenario.name;
}

Bytes CtgPacket(uint32_t length, uint8_t fill)
{
    return packets::FilledCtgPacket(length, fill);
}

Bytes Slice(const Bytes &bytes, size_t from, size_t to)
{
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

// The scene's output, piece by piece, in the order the peer gets it.
struct Piece {
    const char *name;
    size_t count;
    uint8_t fill;
};

const Piece pieces[] = {
    {"INIT", 2, 0xF0}, {"A", 20, 0xA1},   {"P1", 4, 0xD1},  {"P2", 600, 0xD2}, {"P3", 9, 0xD3},
    {"B1", 3, 0xB1},   {"B2", 300, 0xB2}, {"B3", 5, 0xB3}, {"C", 7, 0xC1},
};

Bytes PieceBytes(const std::string &name)
{
    for (const Piece &piece : pieces)
        if (name == piece.name)
            return Bytes(piece.count, piece.fill);
    ADD_FAILURE() << "no piece " << name;
    return {};
}

// The output without the pieces left out, up to and with the last one.
Bytes Output(const std::set<std::string> &leftOut = {}, const std::string &last = "C")
{
    Bytes output;
    for (const Piece &piece : pieces) {
        if (leftOut.count(piece.name) == 0)
            output.insert(output.end(), piece.count, piece.fill);
        if (last == piece.name)
            break;
    }
    return output;
}

// The ways a service can fail.
enum class Way { NoValue, Code, PeerClosed, CommsError, WaitEnded, TimedOut, AsyncClose, SendTimedOut, Interrupted };

struct Failure {
    const char *name;
    Way way;
    int32_t code = ResultFailed;
};

// Each way a service can fail when the connector calls it as it does. The
// services that cannot fail so called (a mutex it owns, its thread's number,
// translation, bounded formatting, comparison) are not failed; a service that
// hands back a value fails by having none.
std::vector<Failure> FailuresOf(Service service)
{
    if (service == Service::FindEndpoint || service == Service::GetContextStoreItemCopy ||
        service == Service::GetLocalConfigItemCopy)
        return {{"no value", Way::NoValue}};
    if (service == Service::CobGetFuncAddr)
        return {{"not found", Way::Code, ResultNotFound}, {"failed", Way::Code, ResultFailed}};
    if (service == Service::AuthorizeNewConversation)
        return {{"not authorised", Way::Code, ResultNotAuthorized}, {"failed", Way::Code, ResultFailed}};
    if (service == Service::InitialReceive || service == Service::ReceiveAdditionalData)
        return {{"peer closed", Way::PeerClosed, ResultClosed},
                {"communications error", Way::CommsError, ResultCommsError},
                {"wait ended", Way::WaitEnded, ResultWaitEnded},
                {"timed out", Way::TimedOut, ResultTimedOut},
                {"region's close", Way::AsyncClose, ResultInterrupted},
                {"request too large", Way::Code, ResultBadData}};
    if (service == Service::AppendToSendBuffer)
        return {{"no memory", Way::Code, ResultNoMemory}, {"communications error", Way::CommsError, ResultCommsError}};
    if (service == Service::SendData)
        return {{"communications error", Way::CommsError, ResultCommsError},
                {"send timed out", Way::SendTimedOut, ResultInterrupted},
                {"region's close", Way::AsyncClose, ResultInterrupted},
                {"ended early", Way::Interrupted, ResultInterrupted},
                {"connection lost", Way::Code, ResultConnectionLost}};
    if (service == Service::SendResponse)
        return {{"communications error", Way::CommsError, ResultCommsError},
                {"send timed out", Way::SendTimedOut, ResultInterrupted},
                {"connection lost", Way::Code, ResultConnectionLost}};
    if (service == Service::SetReceiveTimeout || service == Service::FormatAndWriteV || service == Service::HexDump ||
        service == Service::CobThreadTidy || service == Service::XnlErrorText || service == Service::SignalContext)
        return {{"failed", Way::Code, ResultFailed}};
    ADD_FAILURE() << "no failures known for " << service;
    return {};
}

// What the failing call found when it was made.
struct CallMoment {
    uint32_t held = 0;       // bytes in the receive buffer
    uint32_t sendLength = 0; // bytes in the send buffer
};

Outcome Injected(const Failure &failure, const std::shared_ptr<CallMoment> &moment, Conversation &conversation,
                 Service service)
{
    Outcome outcome{.result = failure.code};
    switch (failure.way) {
    case Way::PeerClosed:
        outcome.state = StateClosing;
        break;
    case Way::CommsError:
        outcome.commsError = 104;
        break;
    case Way::TimedOut:
        outcome.state = StateTimedOut;
        break;
    case Way::AsyncClose:
        outcome.asyncFlags = QX_ASYNC_CLOSE_REQUESTED;
        break;
    case Way::SendTimedOut:
        outcome.commsError = 1;
        break;
    default:
        break;
    }
    const bool peerLeaves = failure.way == Way::AsyncClose &&
                            (service == Service::InitialReceive || service == Service::ReceiveAdditionalData);
    outcome.effect = [moment, &conversation, service, peerLeaves](ConversationContext &context) {
        moment->held = context.receivedLength;
        moment->sendLength = context.sendLength;
        // The region asked for the close: the peer sends nothing more.
        if (peerLeaves)
            conversation.ClearScript(service);
    };
    return outcome;
}

// What one run of the scene did.
struct Played {
    int32_t startUp = ResultOk;
    std::optional<int32_t> conversation; // request 0, once the start-up has succeeded
    std::optional<int32_t> end;          // request 5
    std::vector<std::string> startUpLogs;
    std::vector<std::string> logs; // of requests 0 and 5
    Bytes transported;
    std::vector<int32_t> pushResults; // AsyncAction's answers to the region
    std::vector<std::string> fallibleCalls;
    size_t startUpCalls = 0;       // fallible calls made by request 6
    size_t conversationCalls = 0;  // ... by requests 6 and 0
    size_t startUpAllocations = 0; // QxMalloc calls made by request 6
    std::vector<std::string> problems;
    std::vector<std::string> unplayed; // what the scene scripted and the run never came to
};

class FaultInjection : public ConnectorTest, public ::testing::WithParamInterface<Scenario> {
protected:
    std::vector<int32_t> pushResults;

    // Plays the scene; inject is called once the scene is set, before the
    // first request.
    Played Play(const std::function<void(Conversation &)> &inject)
    {
        const Scenario &scenario = GetParam();
        host.Reset();
        region.Reset();
        ResetModuleState();
        host.AddFunction("orvgate", reinterpret_cast<void *>(&TestRegion::ORVGate));
        host.SetLocalItem("Vandr", "Name", "DEMO");
        host.AddEndpoint(endpointId, scenario.isc ? EndpointTypeISC : EndpointTypeCTG);
        const char *listenerName = scenario.isc ? "ISC1" : "CTG1";
        const char *listenerDetail = scenario.isc ? "ISC peers" : "CTG clients";
        Conversation &listener = host.NewConversation(
            {.conversationId = 0, .endpointId = endpointId, .listenerName = listenerName});
        Conversation &conversation =
            host.NewConversation({.endpointId = endpointId, .direction = DirectionOutbound,
                                  .listenerName = listenerName, .listenerDetail = listenerDetail,
                                  .receiveCapacity = 16});
        conversation.SetStore("Operation", "timeout", "30");
        conversation.SetStore("ISC", "netname", "NETA0001");
        if (scenario.traced) {
            conversation.SetStore("Trace", "trace", "yes");
            conversation.SetStore("Trace", "data-trace", "all");
            conversation.SetStore("Trace", "file", "conversation7.trc");
        }
        pushResults.clear();
        ScriptRegion(scenario);
        ScriptPeer(scenario, conversation);
        inject(conversation);

        Played run;
        run.startUp = ConnectorMain(RequestStartGateway, &listener.context);
        run.startUpLogs = host.Logs();
        run.startUpCalls = host.FallibleCalls().size();
        run.startUpAllocations = host.MallocCount();
        if (run.startUp == ResultOk) {
            run.conversation = ConnectorMain(RequestRunConversation, &conversation.context);
            run.conversationCalls = host.FallibleCalls().size();
            run.end = ConnectorMain(RequestEndConversation, &conversation.context);
        }
        const std::vector<std::string> logs = host.Logs();
        run.logs.assign(logs.begin() + static_cast<std::ptrdiff_t>(run.startUpLogs.size()), logs.end());
        run.transported = conversation.Transported();
        run.pushResults = pushResults;
        run.fallibleCalls = host.FallibleCalls();
        run.problems = host.Problems();
        if (const ConnectorData *data = conversation.context.connectorData; data && !host.MutexFree(data->sendMutex))
            run.problems.push_back("send mutex held");
        if (!host.MutexFree(traceMutex))
            run.problems.push_back("trace mutex held");
        if (const size_t leaked = host.ReleaseConversations(); leaked != 0)
            run.problems.push_back(std::to_string(leaked) + " allocations left behind");
        // A failure ends the conversation before the peer's later arrivals;
        // the run without one plays them all.
        run.unplayed = host.Unplayed();
        host.DropScript();
        return run;
    }

    void ScriptRegion(const Scenario &scenario)
    {
        region.Next({.reply = REPLY_OPEN, .output = PieceBytes("INIT"), .taskToken = 5});
        region.Next({.reply = REPLY_OPEN, .output = PieceBytes("A")});
        // The second request: the region pushes its output in three parts
        // from a thread of its own, then asks for a shutdown and signals the
        // conversation, before it answers in a REPLY_MORE run.
        region.Next({.reply = REPLY_MORE, .output = PieceBytes("B1"), .effect = [this](RegionCallBlock &block) {
                         // A conversation that ended early meets this step
                         // with its CLOSE, when there is nothing to push.
                         if (region.Calls().back().function == CONVERSE)
                             Push(block.context);
                     }});
        region.Next({.reply = REPLY_MORE, .output = PieceBytes("B2")});
        region.Next({.reply = REPLY_OPEN, .output = PieceBytes("B3")});
        // The third request ends the conversation: on CTG the peer closes
        // after its reply, on ISC the region's reply does.
        region.Next({.reply = scenario.isc ? 0 : REPLY_OPEN, .output = PieceBytes("C")});
    }

    void Push(ConversationContext *context)
    {
        const AsyncActionFunction asyncAction = region.Gates().back().asyncCallback;
        std::thread regionThread([&] {
            for (const char *part : {"P1", "P2", "P3"}) {
                const Bytes bytes = PieceBytes(part);
                AsyncActionRequest request{};
                request.context = context;
                request.action = AsyncActionSend;
                request.mode = part == std::string("P3") ? 0 : AsyncSendMoreParts;
                request.data = bytes.data();
                request.dataLength = static_cast<uint32_t>(bytes.size());
                pushResults.push_back(asyncAction(&request));
            }
            for (int32_t action : {AsyncActionShutdown, AsyncActionSignal}) {
                AsyncActionRequest request{};
                request.context = context;
                request.action = action;
                pushResults.push_back(asyncAction(&request));
            }
        });
        regionThread.join();
    }

    static void ScriptPeer(const Scenario &scenario, Conversation &conversation)
    {
        // The host clears the region's close request as each receive begins.
        const auto arrive = [&](Service service, Bytes bytes) {
            conversation.Next(service, {.bytes = std::move(bytes),
                                        .effect = [](ConversationContext &context) { context.asyncFlags = 0; }});
        };
        if (scenario.isc) {
            arrive(Service::InitialReceive, Bytes(10, 0x11));
            arrive(Service::InitialReceive, Bytes(1, 0x22));
            arrive(Service::InitialReceive, Bytes(200, 0x33));
            return;
        }
        const Bytes first = CtgPacket(40, 0x11);
        Bytes together = CtgPacket(20, 0x22);
        const Bytes third = CtgPacket(16, 0x33);
        together.insert(together.end(), third.begin(), third.end());
        arrive(Service::ReceiveAdditionalData, Slice(first, 0, 5));
        arrive(Service::ReceiveAdditionalData, Slice(first, 5, wire::kCtgHeaderLength));
        arrive(Service::ReceiveAdditionalData, Slice(first, wire::kCtgHeaderLength, first.size()));
        arrive(Service::ReceiveAdditionalData, together);
    }

    std::string Announcement() const
    {
        return GetParam().isc ? "ISC connector: ISC Conversation 7 to 192.0.2.10:40001 for listener ISC1 (ISC peers)"
                              : "ISC connector: CTG Conversation 7 to 192.0.2.10:40001 for listener CTG1 (CTG clients)";
    }

    // The run without failures, checked against the scene itself.
    Played Baseline()
    {
        Played run = Play([](Conversation &) {});
        EXPECT_EQ(run.startUp, ResultOk);
        EXPECT_EQ(run.conversation, ResultOk);
        EXPECT_EQ(run.end, ResultOk);
        EXPECT_THAT(run.startUpLogs, ::testing::ElementsAre("ISC connector: Attempting to connect to region \"DEMO    \""));
        EXPECT_THAT(run.logs, IsEmpty());
        EXPECT_EQ(run.transported, Output());
        EXPECT_THAT(run.pushResults, ::testing::ElementsAre(0, 0, 0, 0, 0));
        EXPECT_THAT(run.problems, IsEmpty());
        EXPECT_THAT(run.unplayed, IsEmpty());
        return run;
    }

    // Checks one failing run against what its failure calls for: the
    // results, the messages of the request that failed, and the bytes sent:
    // output, or where the conversation ended early, as far as it got.
    static void Check(const Played &run, const Played &baseline, std::optional<int32_t> startUp,
                      std::optional<int32_t> conversation, std::optional<int32_t> end,
                      const std::vector<std::string> &logs, std::optional<Bytes> output)
    {
        EXPECT_THAT(run.problems, IsEmpty());
        EXPECT_EQ(run.startUp, startUp.value_or(ResultOk));
        EXPECT_EQ(run.conversation, conversation);
        EXPECT_EQ(run.end, end);
        if (startUp) {
            EXPECT_EQ(run.startUpLogs, logs);
        } else {
            EXPECT_EQ(run.startUpLogs, baseline.startUpLogs);
            EXPECT_EQ(run.logs, logs);
        }
        if (output) {
            EXPECT_EQ(run.transported, *output);
        } else {
            ASSERT_LE(run.transported.size(), baseline.transported.size());
            EXPECT_TRUE(std::equal(run.transported.begin(), run.transported.end(), baseline.transported.begin()))
                << "sent bytes the region did not give";
        }
    }

    void CheckServiceFailure(const Played &run, const Played &baseline, size_t call, const Failure &failure,
                             const CallMoment &moment)
    {
        const Service service = ServiceNamed(baseline.fallibleCalls[call - 1]).value();
        const auto description = [](int32_t code) { return std::string(ResultDescription(code)); };
        const std::string gateFailure = "ISC connector: Failure creating processing gateway while ";

        if (call <= baseline.startUpCalls) {
            if (service == Service::FindEndpoint)
                Check(run, baseline, ResultFailed, std::nullopt, std::nullopt,
                      {"ISC connector: Context for conversation 0 has no associated endpoint - unable to determine "
                       "conversation type",
                       gateFailure + "starting: " + description(ResultFailed)},
                      std::nullopt);
            else if (service == Service::CobGetFuncAddr)
                Check(run, baseline, failure.code, std::nullopt, std::nullopt,
                      {gateFailure + "locating ORV gateway function: " + description(failure.code)}, std::nullopt);
            else if (service == Service::GetLocalConfigItemCopy)
                Check(run, baseline, ResultNotFound, std::nullopt, std::nullopt,
                      {gateFailure + "obtaining region name: " + description(ResultNotFound)}, std::nullopt);
            else
                ADD_FAILURE() << "start-up made an unexpected call of " << service;
            return;
        }

        // A failure the conversation goes on past: trace writes, the receive
        // time-out, a setting the store cannot copy, the thread tidy.
        const auto asBefore = [&] {
            Check(run, baseline, std::nullopt, baseline.conversation, baseline.end, {}, baseline.transported);
        };
        const auto ends = [&](int32_t result, const std::string &message) {
            std::vector<std::string> logs;
            if (!message.empty())
                logs = {Announcement(), "ISC connector: [7] " + message};
            Check(run, baseline, std::nullopt, result, ResultOk, logs, std::nullopt);
        };

        if (call > baseline.conversationCalls || service == Service::SetReceiveTimeout ||
            service == Service::GetContextStoreItemCopy || service == Service::FormatAndWriteV ||
            service == Service::HexDump || service == Service::SignalContext) {
            asBefore();
            EXPECT_EQ(run.pushResults, baseline.pushResults);
        } else if (service == Service::FindEndpoint) {
            Check(run, baseline, std::nullopt, ResultFailed, ResultOk,
                  {"ISC connector: Context for conversation 7 has no associated endpoint - unable to determine "
                   "conversation type"},
                  std::nullopt);
        } else if (service == Service::AuthorizeNewConversation) {
            ends(failure.code, description(failure.code));
        } else if (service == Service::InitialReceive || service == Service::ReceiveAdditionalData) {
            CheckReceiveFailure(failure, moment, ends);
        } else if (service == Service::AppendToSendBuffer) {
            ends(failure.code,
                 "AppendToSendBuffer: (" + std::to_string(failure.code) + ") " + description(failure.code));
        } else if (service == Service::SendData) {
            const auto part = static_cast<size_t>(std::count(
                baseline.fallibleCalls.begin(), baseline.fallibleCalls.begin() + static_cast<std::ptrdiff_t>(call),
                NameOf(service)));
            CheckPushFailure(run, baseline, failure, part);
        } else if (service == Service::SendResponse) {
            const std::string sending = "SendResponse (" + std::to_string(moment.sendLength) + " bytes): ";
            if (failure.way == Way::CommsError)
                ends(ResultCommsError, sending + "XNL (communications) error 104: unknown error");
            else
                ends(failure.code, sending + "(" + std::to_string(failure.code) + ") " + description(failure.code));
        } else {
            ADD_FAILURE() << "no outcome known for a failure of " << service;
        }
    }

    // Part `part` (1 to 3) of the region's pushed output failed. A failure
    // that leaves the host's communications error set refuses the parts
    // after it, and the driver's next pass ends the conversation; any other
    // costs the part alone.
    void CheckPushFailure(const Played &run, const Played &baseline, const Failure &failure, size_t part)
    {
        const std::string failed = "P" + std::to_string(part);
        const std::string number = "ISC connector: [7] ";
        std::vector<std::string> logs{Announcement()};
        std::vector<int32_t> answers{0, 0, 0, 0, 0};
        answers[part - 1] = -1;
        if (failure.way == Way::CommsError || failure.way == Way::SendTimedOut) {
            logs.push_back(number + (failure.way == Way::CommsError
                                         ? "SendDirect: XNL (communications) error 104 while sending: unknown error"
                                         : "SendDirect: send timed out"));
            std::set<std::string> leftOut{failed};
            for (size_t later = part + 1; later <= 3; ++later) {
                logs.push_back(number + "SendDirect: (9) " + ResultDescription(ResultNotConnected));
                answers[later - 1] = -1;
                leftOut.insert("P" + std::to_string(later));
            }
            logs.push_back(number + ResultDescription(ResultNotConnected));
            Check(run, baseline, std::nullopt, ResultNotConnected, ResultOk, logs, Output(leftOut, "B3"));
        } else {
            std::set<std::string> leftOut{failed};
            if (failure.way == Way::AsyncClose) {
                logs.push_back(number + "SendDirect: ORV requested async close: ending send operation");
                // The region's close stands until the host's next receive; a
                // CTG packet already held is dropped by it.
                if (!GetParam().isc) {
                    logs.push_back(number + "Async close request received");
                    leftOut.insert("C");
                }
            } else if (failure.way == Way::Code) {
                logs.push_back(number + "SendDirect: internal error " + std::to_string(failure.code) +
                               " while sending: " + ResultDescription(failure.code));
            }
            Check(run, baseline, std::nullopt, ResultOk, ResultOk, logs, Output(leftOut));
        }
        EXPECT_EQ(run.pushResults, answers);
    }

    void CheckReceiveFailure(const Failure &failure, const CallMoment &moment,
                             const std::function<void(int32_t, const std::string &)> &ends)
    {
        const bool firstPhase = GetParam().isc || moment.held < wire::kCtgHeaderLength;
        const std::string phase = firstPhase ? "P2P request or CTG header" : "CTG packet";
        const std::string reception = "ReceiveEntireCTGPacket: ";
        switch (failure.way) {
        case Way::PeerClosed:
            if (!firstPhase)
                ends(ResultConnectionLost, reception + "connection closed while receiving CTG packet");
            else if (moment.held != 0)
                ends(ResultConnectionLost, reception + "connection closed while receiving " + phase);
            else
                ends(ResultOk, "");
            break;
        case Way::CommsError:
            ends(ResultCommsError, reception + "XNL (communications) error 104 receiving " + phase + ": unknown error");
            break;
        case Way::WaitEnded:
            if (firstPhase)
                ends(ResultWaitEnded, "");
            else
                ends(ResultWaitEnded,
                     reception + "error receiving CTG packet: (18) " + ResultDescription(ResultWaitEnded));
            break;
        case Way::TimedOut:
            // A host's time-out comes with a code of its own, so a body's
            // time-out reads as a closed connection.
            if (!firstPhase)
                ends(ResultConnectionLost, reception + "connection closed while receiving CTG packet");
            else if (moment.held != 0)
                ends(ResultConnectionLost, reception + "timeout while receiving " + phase);
            else
                ends(ResultOk, reception + "timing out idle conversation");
            break;
        case Way::AsyncClose:
            ends(ResultOk, "Async close request received");
            break;
        default:
            ends(failure.code, reception + "error receiving " + phase + ": (" + std::to_string(failure.code) + ") " +
                                   ResultDescription(failure.code));
            break;
        }
    }
};

TEST_P(FaultInjection, EveryFailingServiceCallEndsAsItShould)
{
    const Played baseline = Baseline();
    ASSERT_FALSE(baseline.fallibleCalls.empty());
    size_t runs = 0;
    for (size_t call = 1; call <= baseline.fallibleCalls.size(); ++call) {
        const Service service = ServiceNamed(baseline.fallibleCalls[call - 1]).value();
        for (const Failure &failure : FailuresOf(service)) {
            SCOPED_TRACE("call " + std::to_string(call) + " of " + NameOf(service) + " fails: " + failure.name);
            auto moment = std::make_shared<CallMoment>();
            const Played run = Play([&](Conversation &conversation) {
                host.FailServiceCall(call, Injected(failure, moment, conversation, service));
            });
            ASSERT_GE(run.fallibleCalls.size(), call);
            ASSERT_EQ(run.fallibleCalls[call - 1], NameOf(service)) << "the run before the failure differs";
            CheckServiceFailure(run, baseline, call, failure, *moment);
            ++runs;
        }
    }
    RecordProperty("runs", static_cast<int>(runs));
}

TEST_P(FaultInjection, EveryFailingAllocationEndsAsItShould)
{
    const Played baseline = Baseline();
    const size_t allocations = host.MallocCount();
    ASSERT_EQ(baseline.startUpAllocations, 1u) << "the region name's copy";
    for (size_t allocation = 1; allocation <= allocations; ++allocation) {
        SCOPED_TRACE("QxMalloc call " + std::to_string(allocation) + " fails");
        const Played run = Play([&](Conversation &) { host.FailMallocCall(allocation); });
        if (allocation == 1) {
            Check(run, baseline, ResultNotFound, std::nullopt, std::nullopt,
                  {"ISC connector: Failure creating processing gateway while obtaining region name: " +
                   std::string(ResultDescription(ResultNotFound))},
                  std::nullopt);
        } else if (allocation == 2) {
            // The connector data, the first thing request 0 allocates.
            Check(run, baseline, std::nullopt, ResultNoMemory, ResultBadData,
                  {"ISC connector: Unable to allocate connector private data for conversation 7"}, std::nullopt);
        } else {
            // A copy of a setting the host could not make reads as no value.
            Check(run, baseline, std::nullopt, ResultOk, ResultOk, {}, baseline.transported);
        }
    }
    RecordProperty("runs", static_cast<int>(allocations));
}

INSTANTIATE_TEST_SUITE_P(Scenes, FaultInjection,
                         ::testing::Values(Scenario{"Ctg", false, false}, Scenario{"CtgTraced", false, true},
                                           Scenario{"Isc", true, false}, Scenario{"IscTraced", true, true}),
                         [](const ::testing::TestParamInfo<Scenario> &info) { return info.param.name; });

} // namespace
} // namespace scripted
