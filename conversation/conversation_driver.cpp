// The conversation driver.
//
// Request 0 runs here for the life of the conversation. A new conversation is
// authorised, given its receive time-out and marked open; a new outbound one
// opens its region task with INIT. Then, request after request: one whole
// request is received into the host's receive buffer, handed to the region in
// place with CONVERSE, and the region's output is sent under the
// conversation's send mutex, with CONTINUE for as long as the region says
// more follows. The region's last reply of an exchange keeps the conversation
// open or marks it for closing. With tracing off, a request costs no
// formatting and no allocation.
#include "conversation/conversation_driver.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "conversation/conversation_records.h"
#include "conversation/packet_reception.h"
#include "conversation/region_call.h"
#include "records/connector_data.h"
#include "records/module_state.h"
#include "trace/data_trace.h"
#include "trace/trace_settings.h"
#include "trace/trace_writer.h"

namespace {

constexpr int32_t defaultReceiveTimeout = 604800; // seven days

// The working state of one call of the driver.
struct Exchange {
    ConversationContext *context;
    ConnectorData *data;
    // The region call of this pass. It stands apart from the rest: the region
    // is handed its address, and what the region may reach must be read
    // again after each call, the rest need not be.
    RegionCallBlock &block;
    int32_t pendingResult = ResultOk;
    bool initDue = false;
    // The data-trace setting as this pass read it: only the driver changes
    // it, at the top of a pass, so a pass tests its own copy.
    bool dataTrace = false;
};

int32_t State(ConversationContext *context)
{
    return SharedWord(context->state).load();
}

char *ContextItem(ConversationContext *context, const char *section, const char *item)
{
    return QxGetContextStoreItemCopy(context, section, item);
}

// "Operation"/"timeout": a whole decimal number of seconds that fits 32 bits.
int32_t ReadReceiveTimeout(ConversationContext *context)
{
    char *text = ContextItem(context, "Operation", "timeout");
    if (text == nullptr)
        return defaultReceiveTimeout;
    int32_t timeout = defaultReceiveTimeout;
    char *end = nullptr;
    errno = 0;
    const long number = std::strtol(text, &end, 10);
    if (errno != 0 || *end != '\0' || number < INT32_MIN || number > INT32_MAX)
        QxFormatAndLogMsg("ISC connector: Illegal timeout \"%s\" specified in configuration", text);
    else
        timeout = static_cast<int32_t>(number);
    QxFree(text);
    return timeout;
}

// A conversation the host hands over as new: authorisation, receive time-out,
// open. Returns the authorisation's code.
int32_t TakeOverNewConversation(ConversationContext *context)
{
    const int32_t authorisation = QxAuthorizeNewConversation(context);
    QxSetReceiveTimeout(context, ReadReceiveTimeout(context));
    SharedWord(context->state).store(StateOpen);
    return authorisation;
}

int32_t FixConversationKind(ConversationContext *context, ConnectorData *data)
{
    if (data->kind != KindUnknown)
        return ResultOk;
    const QxEndpoint *endpoint = QxFindEndpoint(context->endpointId);
    if (endpoint == nullptr) {
        QxFormatAndLogMsg("ISC connector: Context for conversation %lu has no associated endpoint"
                          " - unable to determine conversation type",
                          static_cast<unsigned long>(context->conversationId));
        return ResultFailed;
    }
    data->kind = endpoint->type == EndpointTypeISC ? KindISC : KindCTG;
    return ResultOk;
}

// Logs "[id] <description of code>" after the announcement.
int32_t EndWithDescription(ConversationContext *context, int32_t code)
{
    char description[80];
    LOG_CONVERSATION(context, "%s", QxSimpleErrorDescription(code, description, sizeof description));
    return code;
}

// The top of every pass: changed settings, then a communications error left
// by the host.
bool BeginPass(Exchange &exchange)
{
    if (exchange.data->settingsStamp != configStamp.load())
        RefreshTraceSettings(exchange.context);
    exchange.dataTrace = SharedWord(exchange.data->dataTraceLevel).load(std::memory_order_relaxed) != 0;
    if (SharedWord(exchange.context->commsError).load() != 0) {
        exchange.pendingResult = EndWithDescription(exchange.context, ResultNotConnected);
        return false;
    }
    return true;
}

// INIT or CONVERSE: the region call that opens an exchange.
int32_t CallRegion(Exchange &exchange, OrvCallFunction orvCall)
{
    const int32_t returned = orvCall(&exchange.block);
    RaiseFlag(exchange.data->regionCalled);
    if (exchange.block.taskToken != 0)
        exchange.data->tcaToken = exchange.block.taskToken;
    return returned;
}

int32_t RegionError(Exchange &exchange, const char *function, int32_t returned)
{
    LOG_CONVERSATION(exchange.context, "OrvCall (%s) returned error %d", function, static_cast<int>(returned));
    return ResultRegionError;
}

// The first exchange of a new outbound conversation opens its region task.
bool InitExchange(Exchange &exchange)
{
    ConversationContext *context = exchange.context;
    const OrvCallFunction orvCall = RegionEntry();
    if (orvCall == nullptr) {
        exchange.pendingResult = ResultFailed;
        return false;
    }
    exchange.block = RegionCall(context, *exchange.data, INIT);
    // The region takes the netname text over with the INIT call.
    const char *netname = ContextItem(context, "ISC", "netname");
    if (netname != nullptr) {
        exchange.block.data = reinterpret_cast<const uint8_t *>(netname);
        exchange.block.dataLength = static_cast<uint32_t>(std::strlen(netname));
    }
    TRACE_LINE(context, "calling OrvCall(INIT) for netname \"%s\"", netname ? netname : "");
    const int32_t returned = CallRegion(exchange, orvCall);
    TRACE_LINE(context, "OrvCall(INIT) returned %d", static_cast<int>(returned));
    if (returned != 0) {
        exchange.pendingResult = RegionError(exchange, "INIT", returned);
        return false;
    }
    return true;
}

enum class Reception { Request, NoRequest, Ended };

// One whole request into the receive buffer.
Reception ReceiveRequest(Exchange &exchange, uint32_t &packetLength)
{
    ConversationContext *context = exchange.context;
    const uint32_t heldBefore = context->receivedLength;
    packetLength = 0;
    exchange.pendingResult = ReceiveEntireCTGPacket(context, &packetLength);
    TRACE_LINE(context, "received %lu bytes for packet of %lu bytes",
               static_cast<unsigned long>(context->receivedLength), static_cast<unsigned long>(packetLength));
    if (State(context) == StateClosing)
        TRACE_LINE(context, "client closed conversation");
    if (exchange.dataTrace) {
        // An async close drops what was held: the reception added nothing.
        const uint32_t added = context->receivedLength >= heldBefore ? context->receivedLength - heldBefore : 0;
        DataTrace(context, TraceReceived, nullptr, packetLength, added);
    }

    if (exchange.pendingResult == ResultClosed)
        exchange.pendingResult = ResultOk;
    else if (exchange.pendingResult != ResultOk)
        return Reception::Ended;
    return context->receivedLength == 0 ? Reception::NoRequest : Reception::Request;
}

// The request goes to the region where it lies; the bytes behind it belong to
// the next request and move to the front once the region has returned.
bool ConverseExchange(Exchange &exchange, uint32_t packetLength)
{
    ConversationContext *context = exchange.context;
    exchange.block = RegionCall(context, *exchange.data, CONVERSE);
    exchange.block.data = context->receiveBuffer;
    exchange.block.dataLength = packetLength;
    exchange.block.passThroughA = context->passThroughA;
    exchange.block.passThroughB = context->passThroughB;

    const OrvCallFunction orvCall = RegionEntry();
    if (orvCall == nullptr) {
        exchange.pendingResult = ResultFailed;
        return false;
    }
    TRACE_LINE(context, "calling OrvCall(CONVERSE)");
    const int32_t returned = CallRegion(exchange, orvCall);
    TRACE_LINE(context, "OrvCall(CONVERSE) returned %d", static_cast<int>(returned));
    if (returned != 0) {
        exchange.pendingResult = RegionError(exchange, "CONVERSE", returned);
        return false;
    }

    if (context->receivedLength > packetLength) {
        const uint32_t surplus = context->receivedLength - packetLength;
        TRACE_LINE(context, "saving %lu bytes of received data", static_cast<unsigned long>(surplus));
        std::memmove(context->receiveBuffer, context->receiveBuffer + packetLength, surplus);
        context->receivedLength = surplus;
    } else {
        context->receivedLength = 0;
    }
    return true;
}

// One piece of the region's output to the client.
bool SendOutput(Exchange &exchange)
{
    ConversationContext *context = exchange.context;
    const RegionCallBlock &block = exchange.block;
    if (block.data == nullptr || block.dataLength == 0)
        return true;

    char description[80];
    TRACE_LINE(context, "sending %lu bytes", static_cast<unsigned long>(block.dataLength));
    const int32_t appended = QxAppendToSendBuffer(context, block.data, block.dataLength);
    if (appended != ResultOk) {
        exchange.pendingResult = appended;
        LOG_CONVERSATION(context, "AppendToSendBuffer: (%d) %s", static_cast<int>(appended),
                         QxSimpleErrorDescription(appended, description, sizeof description));
        return false;
    }
    if (exchange.dataTrace)
        DataTrace(context, TraceSent, nullptr, 0, 0);

    const int32_t sent = QxSendResponse(context);
    TRACE_LINE(context, "QxSendResponse returned %d", static_cast<int>(sent));
    if (sent == ResultCommsError) {
        exchange.pendingResult = ResultCommsError;
        DescribeCommsError(context, description);
        LOG_CONVERSATION(context, "SendResponse (%lu bytes): XNL (communications) error %d: %s",
                         static_cast<unsigned long>(context->sendLength),
                         static_cast<int>(SharedWord(context->commsError).load()), description);
        return false;
    }
    if (sent != ResultOk) {
        exchange.pendingResult = sent;
        LOG_CONVERSATION(context, "SendResponse (%lu bytes): (%d) %s", static_cast<unsigned long>(context->sendLength),
                         static_cast<int>(sent), QxSimpleErrorDescription(sent, description, sizeof description));
        return false;
    }
    context->sendLength = 0;
    return true;
}

// CONTINUE: the region hands out the next piece of the exchange's output.
bool ContinueExchange(Exchange &exchange)
{
    TRACE_LINE(exchange.context, "calling OrvCall(CONTINUE)");
    const OrvCallFunction orvCall = RegionEntry();
    if (orvCall == nullptr) {
        // The module lost its region while the exchange was under way.
        exchange.pendingResult = ResultFailed;
        return false;
    }
    exchange.block.function = CONTINUE;
    const int32_t returned = orvCall(&exchange.block);
    TRACE_LINE(exchange.context, "OrvCall(CONTINUE) returned %d", static_cast<int>(returned));
    if (returned != 0) {
        exchange.pendingResult = RegionError(exchange, "CONTINUE", returned);
        return false;
    }
    return true;
}

// The output of one exchange, whole, under the send mutex.
bool SendPhase(Exchange &exchange)
{
    exchange.initDue = false;
    RaiseFlag(exchange.data->tcaOpen);

    const uint32_t thread = QxGetThreadID();
    QxAcquireMutex(&exchange.data->sendMutex, thread);
    TRACE_LINE(exchange.context, "locked send mutex");
    bool complete = true;
    for (;;) {
        if (!SendOutput(exchange)) {
            complete = false;
            break;
        }
        if (exchange.block.function != REPLY_MORE)
            break;
        if (!ContinueExchange(exchange)) {
            complete = false;
            break;
        }
    }
    TRACE_LINE(exchange.context, "unlocking send mutex");
    QxReleaseMutex(&exchange.data->sendMutex, thread);
    return complete;
}

// The region's last reply decides whether the conversation stays open.
void EndPass(Exchange &exchange)
{
    if (exchange.block.function != REPLY_OPEN) {
        SharedWord(exchange.context->state).store(StateClosing);
        TRACE_LINE(exchange.context, "marked conversation for closing");
    }
}

} // namespace

int32_t ProcessConversation(ConversationContext *context)
{
    if (context == nullptr) {
        char description[80];
        // "[0]" with no announcement for a missing context: kept as it is,
        // callers and operators match it.
        QxFormatAndLogMsg("ISC connector: [%lu] %s", 0ul,
                          QxSimpleErrorDescription(ResultBadParameter, description, sizeof description));
        return ResultBadParameter;
    }

    RegionCallBlock block{};
    Exchange exchange{context, nullptr, block};
    int32_t authorisation = ResultOk;
    if (State(context) == StateNew) {
        authorisation = TakeOverNewConversation(context);
        exchange.initDue = true;
    }

    exchange.data = ValidConnectorData(context);
    if (exchange.data == nullptr) {
        QxFormatAndLogMsg("ISC connector: Missing or invalid connector data for conversation %lu",
                          static_cast<unsigned long>(context->conversationId));
        return ResultFailed;
    }
    if (FixConversationKind(context, exchange.data) != ResultOk)
        return ResultFailed;
    // A conversation the host refuses never reaches the region.
    if (authorisation != ResultOk)
        return EndWithDescription(context, authorisation);

    while (State(context) == StateOpen) {
        if (!BeginPass(exchange))
            return exchange.pendingResult;

        if (exchange.initDue && context->direction == DirectionOutbound) {
            if (!InitExchange(exchange))
                return exchange.pendingResult;
        } else {
            uint32_t packetLength = 0;
            const Reception reception = ReceiveRequest(exchange, packetLength);
            if (reception == Reception::Ended)
                return exchange.pendingResult;
            if (reception == Reception::NoRequest)
                continue;
            if (!ConverseExchange(exchange, packetLength))
                return exchange.pendingResult;
        }

        if (!SendPhase(exchange))
            return exchange.pendingResult;
        EndPass(exchange);
    }
    return exchange.pendingResult;
}
