// Packet reception: one whole request at the start of the receive buffer.
//
// The request stays where the host received it. A CTG packet is framed by the
// big-endian total length in its first four bytes, and those four bytes are
// the only ones copied; a P2P request is whatever the host's initial receive
// delivered. Every way a reception can end is sorted into what the driver
// acts on: 0 a request, 5 no request now, anything else the end of its loop.
// A receive is tested first for what it returned, then for the context words
// that the host set with it (state 7 a time-out, asyncFlags bit 0 a close the
// region asked for).
#include "conversation/packet_reception.h"

#include <cstring>

#include "conversation/conversation_records.h"
#include "records/connector_data.h"
#include "records/module_state.h"
#include "trace/trace_writer.h"
#include "wire/framing.h"

namespace {

// The two phases word their failures differently.
enum class Phase { RequestOrHeader, Packet };

bool TimedOut(ConversationContext *context)
{
    return SharedWord(context->state).load() == StateTimedOut;
}

bool AsyncCloseRequested(ConversationContext *context)
{
    return (SharedWord(context->asyncFlags).load() & QX_ASYNC_CLOSE_REQUESTED) != 0;
}

// Receives until count bytes are held. A packet usually arrives with its
// header, so its phase then makes no receive.
[[gnu::always_inline]] inline int32_t ReceiveUntilHeld(ConversationContext *context, uint32_t count)
{
    int32_t result = ResultOk;
    while (result == ResultOk && context->receivedLength < count) {
        result = QxReceiveAdditionalData(context, 0);
        // A host may report a time-out with 0: receiving again would wait out
        // the time-out again, and an idle conversation would never end.
        if (result == ResultOk && TimedOut(context))
            break;
    }
    return result;
}

[[gnu::cold]] int32_t ReportCommsError(ConversationContext *context, Phase phase)
{
    char text[80];
    DescribeCommsError(context, text);
    // The communications layer's own code says more to whoever reads the log
    // than the host's 8.
    const int commsError = static_cast<int>(SharedWord(context->commsError).load());
    if (phase == Phase::RequestOrHeader)
        LOG_CONVERSATION(context,
                         "ReceiveEntireCTGPacket: XNL (communications) error %d receiving P2P request or CTG "
                         "header: %s",
                         commsError, text);
    else
        LOG_CONVERSATION(context, "ReceiveEntireCTGPacket: XNL (communications) error %d receiving CTG packet: %s",
                         commsError, text);
    TRACE_LINE(context, "XNL error %d: %s", commsError, text);
    return ResultCommsError;
}

[[gnu::cold]] int32_t ReportReceiveError(ConversationContext *context, int32_t result, Phase phase)
{
    char text[80] = "";
    const char *description = QxSimpleErrorDescription(result, text, sizeof text);
    if (phase == Phase::RequestOrHeader)
        LOG_CONVERSATION(context, "ReceiveEntireCTGPacket: error receiving P2P request or CTG header: (%d) %s",
                         static_cast<int>(result), description);
    else
        LOG_CONVERSATION(context, "ReceiveEntireCTGPacket: error receiving CTG packet: (%d) %s",
                         static_cast<int>(result), description);
    return result;
}

// The region asked for the conversation to be closed: whatever part of a
// request is held is dropped, and the driver carries on with the
// conversation, which the region will end.
[[gnu::cold]] int32_t AsyncClose(ConversationContext *context)
{
    LOG_CONVERSATION(context, "Async close request received");
    context->receivedLength = 0;
    SharedWord(context->state).store(StateOpen);
    return ResultClosed;
}

int32_t ReceiveP2PRequest(ConversationContext *context)
{
    const int32_t result = QxInitialReceive(context);
    TRACE_LINE(context, "P2P request receive returned %s (%d)", QxErrorName(result), static_cast<int>(result));
    return result;
}

int32_t ReceiveCTGHeader(ConversationContext *context)
{
    TRACE_LINE(context, "receiving CTG header");
    const int32_t result = ReceiveUntilHeld(context, wire::kCtgHeaderLength);
    TRACE_LINE(context, "header receive returned %s (%d)", QxErrorName(result), static_cast<int>(result));
    return result;
}

// 0: the P2P request or the CTG header is held. A failure comes back
// reported, except a close between requests and an ended wait, which the
// driver takes as they are. Every request passes here, so it is folded into
// the reception rather than called.
[[gnu::always_inline]] inline int32_t RequestOrHeaderOutcome(ConversationContext *context, int32_t result)
{
    if (result == ResultCommsError)
        return ReportCommsError(context, Phase::RequestOrHeader);
    if (result == ResultClosed) {
        if (context->receivedLength == 0)
            return ResultClosed;
        LOG_CONVERSATION(context,
                         "ReceiveEntireCTGPacket: connection closed while receiving P2P request or CTG header");
        return ResultConnectionLost;
    }
    if (TimedOut(context)) {
        if (context->receivedLength != 0) {
            LOG_CONVERSATION(context, "ReceiveEntireCTGPacket: timeout while receiving P2P request or CTG header");
            return ResultConnectionLost;
        }
        LOG_CONVERSATION(context, "ReceiveEntireCTGPacket: timing out idle conversation");
        return ResultClosed;
    }
    if (result == ResultOk)
        return ResultOk;
    if (AsyncCloseRequested(context))
        return AsyncClose(context);
    if (result == ResultWaitEnded)
        return ResultWaitEnded;
    return ReportReceiveError(context, result, Phase::RequestOrHeader);
}

// Unlike the header, a packet is tested for the region's close before its
// success, so a packet that completes as the close arrives is dropped; and an
// ended wait here is an error like any other.
int32_t PacketOutcome(ConversationContext *context, int32_t result)
{
    if (result == ResultCommsError)
        return ReportCommsError(context, Phase::Packet);
    if (result == ResultClosed || TimedOut(context)) {
        LOG_CONVERSATION(context, "ReceiveEntireCTGPacket: connection %s while receiving CTG packet",
                         result != ResultOk ? "closed" : "timed out");
        return ResultConnectionLost;
    }
    if (AsyncCloseRequested(context))
        return AsyncClose(context);
    if (result == ResultOk)
        return ResultOk;
    return ReportReceiveError(context, result, Phase::Packet);
}

// The header is held: its total length frames the packet.
int32_t ReceiveCTGPacket(ConversationContext *context, uint32_t *packetLength)
{
    // The length is converted in a copy: the region gets the packet as the
    // peer sent it.
    uint32_t totalLength;
    std::memcpy(&totalLength, context->receiveBuffer, sizeof totalLength);
    QxTranslateInteger(&totalLength, sizeof totalLength, ByteOrderNetwork, ByteOrderHost);
    *packetLength = totalLength;

    if (!wire::IsValidCtgTotalLength(totalLength)) {
        // "%ul" puts an 'l' after the number: kept as it is, callers and
        // operators match it.
        LOG_CONVERSATION(context, "ReceiveEntireCTGPacket: invalid packet length of %ul",
                         static_cast<unsigned>(totalLength));
        return ResultBadData;
    }

    TRACE_LINE(context, "receiving CTG packet (%lu bytes)", static_cast<unsigned long>(totalLength));
    const int32_t result = ReceiveUntilHeld(context, totalLength);
    TRACE_LINE(context, "packet receive returned %s (%d)", QxErrorName(result), static_cast<int>(result));
    return PacketOutcome(context, result);
}

} // namespace

int32_t ReceiveAtLeast(ConversationContext *context, uint32_t count)
{
    if (context == nullptr)
        return ResultBadParameter;
    return ReceiveUntilHeld(context, count);
}

int32_t ReceiveEntireCTGPacket(ConversationContext *context, uint32_t *packetLength)
{
    if (context == nullptr || context->connectorData == nullptr || packetLength == nullptr) {
        QxFormatAndLogMsg("ISC connector: internal error: invalid parameter(s) in ReceiveEntireCTGPacket");
        return ResultBadParameter;
    }
    ConnectorData *data = context->connectorData;

    if (data->kind == KindISC) {
        // A request already held is the request, whatever the host has said
        // since it arrived.
        if (context->receivedLength != 0) {
            TRACE_LINE(context, "P2P conversation: already received request of %lu bytes",
                       static_cast<unsigned long>(context->receivedLength));
            *packetLength = context->receivedLength;
            return ResultOk;
        }
        const int32_t result = RequestOrHeaderOutcome(context, ReceiveP2PRequest(context));
        if (result == ResultOk)
            *packetLength = context->receivedLength;
        return result;
    }

    const int32_t result = RequestOrHeaderOutcome(context, ReceiveCTGHeader(context));
    if (result != ResultOk)
        return result;
    return ReceiveCTGPacket(context, packetLength);
}
