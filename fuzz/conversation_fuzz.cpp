// A whole conversation, request 6 to request 5, driven by a fuzzed script of
// what the peer sends, what the host's services return and what the region
// replies, pushes from a thread of its own, or announces.
//
// Whatever the script, the conversation must end without a crash, a leak, a
// misused host service or a held mutex; it must be announced at most once and
// before its first numbered message; every request the region gets must be a
// whole request of the peer's stream, in order; and every send to the peer
// must be one piece of the region's output, whole, in the order the region
// gave them, none twice.
#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>

#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_scene.h"
#include "fuzz/fuzz_targets.h"
#include "records/connector_data.h"
#include "records/module_state.h"
#include "tests/support/packets.h"
#include "wire/framing.h"

extern "C" int32_t ConnectorMain(uint32_t request, ConversationContext *context);

namespace fuzzing {

namespace {

using scripted::Outcome;
using scripted::Service;
using scripted::RegionStep;

constexpr size_t mostSteps = 64;
constexpr uint32_t endpointId = 1;

// What the peer and the region offered, in order, for the checks at the end.
struct Offered {
    std::mutex lock;
    Bytes stream;               // every byte the peer sent
    std::vector<Bytes> outputs; // every piece of output the region gave
    void Output(const Bytes &bytes)
    {
        std::lock_guard guard(lock);
        if (!bytes.empty())
            outputs.push_back(bytes);
    }
};

// A packet whose header is the fuzzer's but for its total length, which
// frames the body that follows; what the input lacks is 0x40.
Bytes CtgPacket(FuzzInput &input)
{
    const uint32_t body = input.Byte() % 64;
    const uint32_t length = wire::kCtgHeaderLength + body * (input.Byte() % 4 == 0 ? 37 : 1);
    Bytes header = input.Take(wire::kCtgHeaderLength);
    header.resize(wire::kCtgHeaderLength, 0x40);
    wire::CtgHeader fields = wire::ReadCtgHeader(header.data());
    fields.totalLength = length;
    return packets::CtgPacket(fields, Bytes(length - wire::kCtgHeaderLength, 0x40));
}

Outcome Receive(FuzzInput &input, bool isc, const std::shared_ptr<Offered> &offered)
{
    Outcome outcome;
    switch (input.Byte() % 10) {
    case 0:
    case 1:
    case 2:
    case 3:
        outcome.bytes = isc ? input.Take(1 + input.Byte()) : CtgPacket(input);
        break;
    case 4: {
        // Packets that arrive together, or cut anywhere.
        Bytes bytes = CtgPacket(input);
        const Bytes more = CtgPacket(input);
        bytes.insert(bytes.end(), more.begin(), more.end());
        bytes.resize(std::min<size_t>(bytes.size(), 1 + input.Byte() * 2u));
        outcome.bytes = bytes;
        break;
    }
    case 5:
        outcome.bytes = input.Take(input.Byte());
        break;
    default:
        outcome = FailedReceive(input);
        break;
    }
    AsTheHostReceives(outcome, [offered](const Bytes &bytes) {
        std::lock_guard guard(offered->lock);
        offered->stream.insert(offered->stream.end(), bytes.begin(), bytes.end());
    });
    return outcome;
}

Outcome SendFailure(FuzzInput &input)
{
    switch (input.Byte() % 4) {
    case 0:
        return {.result = ResultCommsError, .commsError = 32};
    case 1:
        return {.result = ResultInterrupted, .commsError = 1};
    case 2:
        return {.result = ResultInterrupted, .asyncFlags = QX_ASYNC_CLOSE_REQUESTED};
    default:
        return {.result = ResultConnectionLost};
    }
}

// The region pushes parts of one output from a thread of its own, the last
// part closing the run, as a region must.
void Push(ConversationContext *context, const std::vector<Bytes> &parts, const std::shared_ptr<Offered> &offered)
{
    const AsyncActionFunction asyncAction = scripted::TestRegion::Instance().Gates().back().asyncCallback;
    std::thread regionThread([&] {
        for (size_t i = 0; i < parts.size(); ++i) {
            offered->Output(parts[i]);
            AsyncActionRequest request{};
            request.context = context;
            request.action = AsyncActionSend;
            request.mode = i + 1 < parts.size() ? AsyncSendMoreParts : 0;
            request.data = parts[i].empty() ? nullptr : parts[i].data();
            request.dataLength = static_cast<uint32_t>(parts[i].size());
            asyncAction(&request);
        }
    });
    regionThread.join();
}

RegionStep Step(FuzzInput &input, scripted::Conversation &conversation, const std::shared_ptr<Offered> &offered)
{
    RegionStep step;
    const uint8_t shape = input.Byte();
    static constexpr int32_t replies[] = {REPLY_OPEN, REPLY_OPEN, REPLY_MORE, 0};
    step.reply = replies[shape % 4];
    if (shape % 16 == 15)
        step.result = -1;
    step.nullData = shape % 32 == 31;
    const size_t outputLength = input.Byte() * (shape & 0x40 ? 4u : 1u);
    step.output = Bytes(outputLength, input.Byte());
    step.taskToken = input.Byte() % 3;
    const Bytes output = step.nullData ? Bytes{} : step.output;

    std::vector<Bytes> parts;
    const bool push = (shape & 0x80) != 0;
    if (push) {
        for (size_t count = 1 + input.Byte() % 3; parts.size() < count;)
            parts.push_back(input.Take(input.Byte()));
    }
    const bool announce = (shape & 0x20) != 0;
    const std::string traceWord = input.Byte() % 2 ? "yes" : "no";
    step.effect = [offered, output, parts, push, announce, traceWord, &conversation](RegionCallBlock &block) {
        // The driver holds the send mutex across CONTINUE: the region pushes
        // only while it answers INIT or CONVERSE, before its answer's output
        // reaches the driver.
        const int32_t function = scripted::TestRegion::Instance().Calls().back().function;
        if (push && (function == INIT || function == CONVERSE))
            Push(block.context, parts, offered);
        offered->Output(output);
        if (announce) {
            conversation.SetStore("Trace", "trace", traceWord);
            configStamp.fetch_add(1);
        }
    };
    return step;
}

// Each request the region got is a whole request of the peer's stream, taken
// in order; bytes the region dropped with a close are skipped.
std::string CheckRequests(const Offered &offered, bool isc)
{
    size_t from = 0;
    for (const scripted::RegionCall &call : scripted::TestRegion::Instance().Calls()) {
        if (call.function != CONVERSE)
            continue;
        const wire::Frame frame =
            wire::FramePacket(call.bytes.data(), call.bytes.size(), wire::Framing::CtgHeaderLength);
        if (!isc && (frame.status != wire::FrameStatus::WholePacket || frame.length != call.bytes.size()))
            return "the region got a CTG request not framed by its header";
        const auto found = std::search(offered.stream.begin() + static_cast<std::ptrdiff_t>(from),
                                       offered.stream.end(), call.bytes.begin(), call.bytes.end());
        if (found == offered.stream.end() && !call.bytes.empty())
            return "the region got a request the peer did not send in that order";
        from = static_cast<size_t>(found - offered.stream.begin()) + call.bytes.size();
    }
    return {};
}

// Every send is the next or a later piece of the region's output, whole.
std::string CheckSends(const Offered &offered, const scripted::Conversation &conversation)
{
    size_t next = 0;
    for (const Bytes &sent : conversation.Sends()) {
        while (next < offered.outputs.size() && offered.outputs[next] != sent)
            ++next;
        if (next == offered.outputs.size())
            return "sent " + std::to_string(sent.size()) + " bytes that are no piece of the region's output, in order";
        ++next;
    }
    return {};
}

} // namespace

std::string WholeConversation(const uint8_t *data, size_t size)
{
    ResetScene();
    scripted::ScriptedHost &host = scripted::ScriptedHost::Instance();
    scripted::TestRegion &region = scripted::TestRegion::Instance();
    FuzzInput input(data, size);
    const uint8_t setup = input.Byte();
    const bool isc = (setup & 1) != 0;

    host.AddFunction("orvgate", reinterpret_cast<void *>(&scripted::TestRegion::ORVGate));
    host.SetLocalItem("Vandr", "Name", "DEMO");
    host.AddEndpoint(endpointId, isc ? EndpointTypeISC : EndpointTypeCTG);
    scripted::Conversation &listener = host.NewConversation({.conversationId = 0, .endpointId = endpointId});
    scripted::Conversation &conversation = host.NewConversation(
        {.endpointId = endpointId, .state = (setup & 2) != 0 ? StateOpen : StateNew,
         .direction = (setup & 4) != 0 ? DirectionOutbound : DirectionInbound, .receiveCapacity = 16,
         .sendCapacity = 16});
    static const char *const dataTraceWords[] = {"no", "header", "fmh", "all", "dump", "bogus", "", "structure"};
    conversation.SetStore("Trace", "trace", (setup & 8) != 0 ? "yes" : "no");
    conversation.SetStore("Trace", "data-trace", dataTraceWords[setup >> 4 & 7]);
    if ((setup & 0x80) != 0)
        conversation.SetStore("ISC", "netname", input.Text(16));

    auto offered = std::make_shared<Offered>();
    const Service receive = isc ? Service::InitialReceive : Service::ReceiveAdditionalData;
    for (size_t step = 0; step < mostSteps && !input.Empty(); ++step) {
        switch (input.Byte() % 8) {
        case 0:
        case 1:
        case 2:
            conversation.Next(receive, Receive(input, isc, offered));
            break;
        case 3:
        case 4:
            region.Next(Step(input, conversation, offered));
            break;
        case 5:
            conversation.Next(Service::SendResponse, input.Byte() % 2 ? Outcome{} : SendFailure(input));
            break;
        case 6:
            conversation.Next(Service::SendData, input.Byte() % 2 ? Outcome{} : SendFailure(input));
            break;
        default:
            conversation.Next(Service::AppendToSendBuffer, {.result = input.Byte() % 2 ? ResultOk : ResultNoMemory});
            break;
        }
    }

    if (ConnectorMain(RequestStartGateway, &listener.context) != ResultOk)
        return "the start-up failed";
    const int32_t result = ConnectorMain(RequestRunConversation, &conversation.context);
    switch (result) {
    case ResultOk:
    case ResultFailed:
    case ResultNoMemory:
    case ResultCommsError:
    case ResultNotConnected:
    case ResultBadData:
    case ResultRegionError:
    case ResultConnectionLost:
    case ResultInterrupted:
    case ResultWaitEnded:
        break;
    default:
        return "the conversation ended with " + std::to_string(result);
    }
    const int32_t end = ConnectorMain(RequestEndConversation, &conversation.context);
    if (end != ResultOk && end != ResultRegionError)
        return "request 5 returned " + std::to_string(end);

    std::string problem = AnnouncementProblems(host.Logs());
    if (problem.empty())
        problem = CheckRequests(*offered, isc);
    if (problem.empty())
        problem = CheckSends(*offered, conversation);
    if (problem.empty() && !host.MutexFree(conversation.context.connectorData->sendMutex))
        problem = "the send mutex is still held";
    if (problem.empty())
        problem = SceneProblems();
    return problem;
}

} // namespace fuzzing
