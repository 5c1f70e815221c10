// Packet reception against a peer that sends any bytes in any chunks, and a
// host whose receives end in any of the ways a host's can.
//
// The input is the conversation's kind and trace switch, then a script of
// receive outcomes. Receptions are made as the driver makes them, until the
// conversation ends; every request handed back must be exactly the next
// request of the byte stream the peer sent, nothing may be held that the
// peer did not send, and every failure comes with at most one message.
#include <cstring>
#include <memory>

#include "conversation/conversation_records.h"
#include "conversation/packet_reception.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/fuzz_scene.h"
#include "fuzz/fuzz_targets.h"
#include "records/connector_data.h"
#include "records/module_state.h"
#include "wire/ctg_header.h"

namespace fuzzing {

namespace {

using scripted::Outcome;
using scripted::Service;

constexpr size_t mostOutcomes = 48;
constexpr int mostReceptions = 64;

// What the peer has sent so far, as the host delivered it.
struct PeerStream {
    Bytes sent;
};

Outcome Receive(FuzzInput &input, const std::shared_ptr<PeerStream> &stream)
{
    Outcome outcome;
    switch (input.Byte() % 10) {
    case 0:
    case 1:
    case 2:
    case 3:
        outcome.bytes = input.Take(input.Byte());
        break;
    case 4:
        outcome.bytes = input.Take(static_cast<size_t>(input.Byte()) * 16);
        break;
    default:
        outcome = FailedReceive(input);
        break;
    }
    AsTheHostReceives(outcome, [stream](const Bytes &bytes) {
        stream->sent.insert(stream->sent.end(), bytes.begin(), bytes.end());
    });
    return outcome;
}

// Plays the receptions the driver would make; empty when each was sound.
std::string Receptions(ConversationContext &context, bool isc, const PeerStream &stream)
{
    scripted::ScriptedHost &host = scripted::ScriptedHost::Instance();
    size_t consumed = 0; // bytes of the stream handed on as requests, or dropped
    for (int reception = 0; reception < mostReceptions; ++reception) {
        const size_t logsBefore = host.Logs().size();
        uint32_t packetLength = 0;
        const int32_t result = ReceiveEntireCTGPacket(&context, &packetLength);
        if (host.Logs().size() - logsBefore > 2)
            return "one reception logged more than one failure";

        if (result == ResultClosed && SharedWord(context.state).load() == StateOpen)
            consumed = stream.sent.size(); // the region's close drops what was held
        if (context.receivedLength != stream.sent.size() - consumed)
            return "holds " + std::to_string(context.receivedLength) + " bytes where the peer's stream has " +
                   std::to_string(stream.sent.size() - consumed);

        if (result == ResultOk) {
            if (packetLength > context.receivedLength)
                return "a request longer than the bytes held";
            if (packetLength != 0 &&
                std::memcmp(context.receiveBuffer, stream.sent.data() + consumed, packetLength) != 0)
                return "a request that is not the peer's next";
            if (!isc && (packetLength < wire::kCtgHeaderLength || wire::ReadBigEndian32(context.receiveBuffer) != packetLength))
                return "a CTG packet not framed by its header";
            if (isc && packetLength != context.receivedLength)
                return "a P2P request that is not all the bytes held";
            // As the driver does once the region has returned.
            const uint32_t surplus = context.receivedLength - packetLength;
            std::memmove(context.receiveBuffer, context.receiveBuffer + packetLength, surplus);
            context.receivedLength = surplus;
            consumed += packetLength;
            continue;
        }
        if (result == ResultClosed) {
            if (context.receivedLength != 0)
                return "no request, yet bytes held";
            if (SharedWord(context.state).load() == StateOpen)
                continue;
            return {};
        }
        if (result == ResultBadData) {
            // A header's length below 12, or a host's own 10; packetLength is
            // the header's length once a header was read, and not written
            // before.
            if (packetLength != 0 && (isc || wire::ReadBigEndian32(context.receiveBuffer) != packetLength))
                return "bad data, with a packet length not the header's: " + std::to_string(packetLength);
            return {};
        }
        switch (result) {
        case ResultCommsError:
        case ResultConnectionLost:
        case ResultWaitEnded:
        case ResultFailed:
            return {};
        default:
            return "reception returned " + std::to_string(result);
        }
    }
    return {};
}

} // namespace

std::string PacketReception(const uint8_t *data, size_t size)
{
    ResetScene();
    scripted::ScriptedHost &host = scripted::ScriptedHost::Instance();
    FuzzInput input(data, size);
    const uint8_t setup = input.Byte();
    const bool isc = (setup & 1) != 0;

    scripted::Conversation *conversation =
        ConversationWithData({.state = StateOpen, .receiveCapacity = (setup & 4) != 0 ? 16u : 4096u});
    if (conversation == nullptr)
        return "no connector data";
    ConversationContext &context = conversation->context;
    context.connectorData->kind = isc ? KindISC : KindCTG;
    context.connectorData->traceEnabled = (setup & 2) != 0 ? 1 : 0;

    auto stream = std::make_shared<PeerStream>();
    const Service service = isc ? Service::InitialReceive : Service::ReceiveAdditionalData;
    for (size_t i = 0; i < mostOutcomes && !input.Empty(); ++i)
        conversation->Next(service, Receive(input, stream));

    std::string problem = Receptions(context, isc, *stream);
    if (problem.empty())
        problem = AnnouncementProblems(host.Logs());
    if (problem.empty() && CloseConversation(&context) != ResultOk)
        problem = "request 5 failed";
    if (problem.empty())
        problem = SceneProblems();
    return problem;
}

} // namespace fuzzing
