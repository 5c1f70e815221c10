// Asynchronous actions of the region, and the direct send behind them.
//
// The region acts on a conversation from threads of its own while the
// conversation's driver runs on the host's. Output to one client stays whole
// because both sides send only under the conversation's sendMutex: a single
// part takes it for one send; a multipart output takes it with its first part
// and gives it up with its last, so the driver's replies wait until the run is
// closed. The region issues the sends of one conversation one at a time, which
// is what lets multipartSend be tested before the mutex is taken.
//
// With tracing off a send formats nothing and allocates nothing: the bytes go
// to the host where the region keeps them.
#include "conversation/async_action.h"

#include "conversation/conversation_records.h"
#include "records/connector_data.h"
#include "trace/data_trace.h"
#include "trace/trace_writer.h"

namespace {

// The mutex is released with the identifier it was taken with: the region may
// close a multipart output from another of its threads than the one that
// opened it, and a release under the closing thread's own identifier would
// fail and leave the client's output locked for good.
void LockOutput(ConversationContext *context, ConnectorData *data)
{
    const uint32_t thread = QxGetThreadID();
    QxAcquireMutex(&data->sendMutex, thread);
    SharedWord(data->multipartThread).store(thread);
    TRACE_LINE(context, "AsyncAction: locked send mutex");
    SharedWord(data->multipartSend).store(1);
}

void UnlockOutput(ConversationContext *context, ConnectorData *data)
{
    SharedWord(data->multipartSend).store(0);
    TRACE_LINE(context, "AsyncAction: unlocking send mutex");
    QxReleaseMutex(&data->sendMutex, SharedWord(data->multipartThread).load());
}

// A failed part does not end a multipart output: the region decides what
// follows, and the mutex stays held until it sends the closing part.
int32_t SendOutput(const AsyncActionRequest &request, ConnectorData *data)
{
    ConversationContext *context = request.context;
    const bool partOfRun = SharedWord(data->multipartSend).load() != 0;
    TRACE_LINE(context, "AsyncAction: send request; multipart send %s in progress", partOfRun ? "already" : "not");
    if (!partOfRun)
        LockOutput(context, data);

    const int32_t sent = SendDirect(context, request.data, request.dataLength);
    TRACE_LINE(context, "SendDirect returned %d", static_cast<int>(sent));

    if (request.mode != AsyncSendMoreParts)
        UnlockOutput(context, data);
    return sent == ResultOk ? 0 : -1;
}

// Recorded for the region's sake; nothing in the connector acts on it.
int32_t RecordShutdown(ConversationContext *context, ConnectorData *data)
{
    TRACE_LINE(context, "AsyncAction: shutdown request");
    SharedWord(data->shutdownRequested).store(1);
    return 0;
}

// The region cannot act on the host's answer, so the signal counts as done.
int32_t SignalConversation(ConversationContext *context)
{
    TRACE_LINE(context, "AsyncAction: shutdown request");
    QxSignalContext(context, SignalEndWait);
    return 0;
}

} // namespace

int32_t AsyncAction(AsyncActionRequest *request)
{
    if (request == nullptr)
        return -1;

    ConversationContext *context = request->context;
    ConnectorData *data = context != nullptr ? context->connectorData : nullptr;
    if (data == nullptr) {
        // A conversation already gone needs no shutdown.
        if (request->action == AsyncActionShutdown)
            return 0;
        QxFormatAndLogMsg("ISC connector: AsyncAction: Null connector or connector data");
        return -1;
    }

    TRACE_LINE(context, "AsyncAction: request for action %d, mode %d, %lu bytes of data",
               static_cast<int>(request->action), static_cast<int>(request->mode),
               static_cast<unsigned long>(request->dataLength));

    switch (request->action) {
    case AsyncActionSend:
        return SendOutput(*request, data);
    case AsyncActionShutdown:
        return RecordShutdown(context, data);
    case AsyncActionSignal:
        return SignalConversation(context);
    default:
        QxFormatAndLogMsg("ISC connector: AsyncAction: Unrecognized request code %d",
                          static_cast<int>(request->action));
        return -1;
    }
}

namespace {

// The first condition that rules out a direct send, or 0.
int32_t DirectSendRefusal(ConversationContext *context, const uint8_t *data, uint32_t length)
{
    if (context == nullptr)
        return ResultBadParameter;
    if (length != 0 && data == nullptr)
        return ResultBadParameter;
    if (context->transportHandle == 0 || context->transportSession == 0)
        return ResultBadParameter;
    if (SharedWord(context->commsError).load() != 0)
        return ResultNotConnected;
    const int32_t state = SharedWord(context->state).load();
    if (state != StateOpen && state != StateClosing && state != StateSendOnly)
        return ResultNotConnected;
    return ResultOk;
}

int32_t RefuseDirectSend(ConversationContext *context, int32_t refusal)
{
    char description[80];
    if (context == nullptr) {
        // "[0]" with no announcement for a missing context: kept as it is,
        // callers and operators match it.
        QxFormatAndLogMsg("ISC connector: [%lu] SendDirect: (%d) %s", 0ul, static_cast<int>(refusal),
                          QxSimpleErrorDescription(refusal, description, sizeof description));
        return refusal;
    }
    LOG_CONVERSATION(context, "SendDirect: (%d) %s", static_cast<int>(refusal),
                     QxSimpleErrorDescription(refusal, description, sizeof description));
    return refusal;
}

int32_t ReportSendFailure(ConversationContext *context, int32_t failure)
{
    char description[80];
    switch (failure) {
    case ResultCommsError:
        DescribeCommsError(context, description);
        LOG_CONVERSATION(context, "SendDirect: XNL (communications) error %d while sending: %s",
                         static_cast<int>(SharedWord(context->commsError).load()), description);
        break;
    case ResultInterrupted:
        if (SharedWord(context->commsError).load() == 1)
            LOG_CONVERSATION(context, "SendDirect: send timed out");
        else if ((SharedWord(context->asyncFlags).load() & QX_ASYNC_CLOSE_REQUESTED) != 0)
            LOG_CONVERSATION(context, "SendDirect: ORV requested async close: ending send operation");
        else
            ConversationAnnouncement(context); // an interruption of no known cause has no line of its own
        break;
    default:
        LOG_CONVERSATION(context, "SendDirect: internal error %d while sending: %s", static_cast<int>(failure),
                         QxSimpleErrorDescription(failure, description, sizeof description));
        break;
    }
    return failure;
}

} // namespace

int32_t SendDirect(ConversationContext *context, const uint8_t *data, uint32_t length)
{
    const int32_t refusal = DirectSendRefusal(context, data, length);
    if (refusal != ResultOk)
        return RefuseDirectSend(context, refusal);
    if (length == 0)
        return ResultOk;

    if (SharedWord(context->connectorData->dataTraceLevel).load() != 0)
        DataTrace(context, TraceSent, data, length, 0);

    const int32_t sent = QxSendData(context, data, length);
    return sent == ResultOk ? ResultOk : ReportSendFailure(context, sent);
}
