// The data trace and the SNA structure decoder on any packet, at every level,
// on both kinds of conversation, as each of its callers calls it: the driver
// after a reception and before a send, and the direct send.
//
// Every byte traced lies in a heap block of exactly its own size, so a read
// beyond the bytes that are there stops the fuzzer. A dump must hold exactly
// the bytes the call is meant to dump; the lines of a packet must begin with
// its header or packet line, and each line is printable text, whatever a
// peer's texts in the packet hold; only a chunk longer than the buffer holds
// may be logged; and nothing may be left allocated or the trace mutex held.
#include <algorithm>
#include <cctype>
#include <memory>

#include "conversation/conversation_records.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_scene.h"
#include "fuzz/fuzz_targets.h"
#include "records/connector_data.h"
#include "records/module_state.h"
#include "trace/data_trace.h"
#include "trace/trace_settings.h"
#include "wire/ctg_header.h"

namespace fuzzing {

namespace {

// A heap block of exactly these bytes.
std::unique_ptr<uint8_t[]> ExactCopy(const Bytes &bytes)
{
    std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), copy.get());
    return copy;
}

// The bytes a call is meant to trace, from the buffers and the arguments.
struct Traced {
    const uint8_t *data = nullptr;
    uint32_t length = 0;
    bool refused = false; // a chunk longer than the receive buffer holds
};

Traced Expected(const ConversationContext &context, int32_t direction, const uint8_t *data, uint32_t length,
                uint32_t chunkLength, int32_t level)
{
    if (direction != TraceReceived)
        return {data ? data : context.sendBuffer, length ? length : context.sendLength};
    if (level != DataTraceDump && length <= context.receivedLength)
        return {data ? data : context.receiveBuffer, length};
    if (data != nullptr && data != context.receiveBuffer)
        return {data, chunkLength};
    if (chunkLength > context.receivedLength)
        return {nullptr, 0, true};
    return {context.receiveBuffer + (context.receivedLength - chunkLength), chunkLength};
}

std::string CheckLines(const std::vector<std::string> &lines, bool isc, const Traced &traced, int32_t direction,
                       int32_t level)
{
    if (level == DataTraceDump)
        return lines.empty() ? std::string() : "dump mode wrote a line";
    if (!isc && traced.length < wire::kCtgHeaderLength)
        return lines.empty() ? std::string() : "a line for fewer bytes than a CTG header";
    if (lines.empty())
        return "a packet with no line";
    if (lines.size() > 5)
        return "a packet with " + std::to_string(lines.size()) + " lines";
    const std::string label = isc ? "" : direction == TraceReceived ? "Receive" : direction == TraceSent ? "Send" : "";
    const std::string first = label + (isc ? " P2P Packet  Length: " : " CTG Header  Length: ");
    const size_t at = lines.front().find("] ");
    if (at == std::string::npos || lines.front().compare(at + 2, first.size(), first) != 0)
        return "a packet's first line is not its header line: " + lines.front();
    for (const std::string &line : lines)
        if (!std::all_of(line.begin(), line.end(), [](char c) { return std::isprint(static_cast<unsigned char>(c)); }))
            return "a line that is not printable text: " + line;
    return {};
}

} // namespace

std::string DataTraceOf(const uint8_t *bytes, size_t size)
{
    ResetScene();
    scripted::ScriptedHost &host = scripted::ScriptedHost::Instance();
    FuzzInput input(bytes, size);
    const uint8_t setup = input.Byte();
    const bool isc = (setup & 1) != 0;
    const int32_t level = 1 + (setup >> 1) % 4;
    const uint8_t caller = input.Byte() % 4;
    const uint32_t length = input.Word() % 4096;
    const uint32_t chunkLength = input.Word() % 4096;
    const Bytes packet = input.Take(SIZE_MAX);

    // Receive and send buffers of exactly the bytes held.
    scripted::Conversation *conversation = ConversationWithData(
        {.conversationId = 7u + setup * 4099u, .state = StateOpen, .receiveCapacity = 0, .sendCapacity = 0});
    if (conversation == nullptr)
        return "no connector data";
    ConversationContext &context = conversation->context;
    ConnectorData &data = *context.connectorData;
    data.kind = isc ? KindISC : KindCTG;
    data.dataTraceLevel = level;
    const std::unique_ptr<uint8_t[]> held = ExactCopy(packet);

    int32_t direction = TraceReceived;
    const uint8_t *given = nullptr;
    uint32_t givenLength = 0;
    uint32_t givenChunk = 0;
    switch (caller) {
    case 0: // the driver, after a reception
        context.receiveBuffer = held.get();
        context.receivedLength = static_cast<uint32_t>(packet.size());
        givenLength = length;
        givenChunk = chunkLength;
        break;
    case 1: // the driver, before a send of the whole send buffer
    case 2: // a direction the data trace does not know is sent data
        direction = caller == 1 ? TraceSent : 2;
        context.sendBuffer = held.get();
        context.sendLength = static_cast<uint32_t>(packet.size());
        givenLength = packet.empty() ? 0 : length % (packet.size() + 1);
        break;
    default: // the direct send, with the region's bytes
        direction = TraceSent;
        given = packet.empty() ? nullptr : held.get();
        givenLength = static_cast<uint32_t>(packet.size());
        break;
    }
    const Traced traced = Expected(context, direction, given, givenLength, givenChunk, level);

    const int32_t result = DataTrace(&context, direction, given, givenLength, givenChunk);
    if (result != (traced.refused ? ResultFailed : ResultOk))
        return "the data trace returned " + std::to_string(result);
    if (host.Logs().size() != (traced.refused ? 1u : 0u))
        return "the data trace logged " + std::to_string(host.Logs().size()) + " messages";
    if (!traced.refused) {
        const std::vector<scripted::HexDumpCall> dumps = host.Dumps();
        if (level == DataTraceDump && traced.length != 0) {
            if (dumps.size() != 1 || dumps[0].bytes != Bytes(traced.data, traced.data + traced.length))
                return "the dump does not hold the traced bytes";
        } else if (!dumps.empty()) {
            return "a dump at level " + std::to_string(level);
        }
        if (traced.length != 0 || level == DataTraceDump) {
            if (std::string problem = CheckLines(host.TraceTexts(), isc, traced, direction, level); !problem.empty())
                return problem;
        } else if (!host.TraceTexts().empty()) {
            return "lines for no bytes";
        }
    }

    // The buffers go back to the host's before the conversation ends.
    context.receiveBuffer = nullptr;
    context.sendBuffer = nullptr;
    context.receivedLength = 0;
    context.sendLength = 0;
    if (CloseConversation(&context) != ResultOk)
        return "request 5 failed";
    return SceneProblems();
}

} // namespace fuzzing
