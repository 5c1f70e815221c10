// Conversation records: creation, request 5, the announcement and the
// description of a communications error.
#include "conversation/conversation_records.h"

#include <cstring>

#include "conversation/region_call.h"
#include "records/connector_data.h"
#include "records/module_state.h"
#include "trace/trace_writer.h"

// Keeps the ConnectorData that hangs on a conversation's context, from its allocation to the end
// of the conversation. Creation copies connectorDataTemplate into it; the words tcaOpen,
// regionCalled and announced in the record then decide what closing and announcing still have to
// do. Closing leaves the record attached to the context.
int32_t CreateORVData(ConversationContext *context)
{
    if (context == nullptr) {
        QxFormatAndLogMsg("ISC connector: No context passed to CreateORVData");
        return ResultBadParameter;
    }
    auto *data = static_cast<ConnectorData *>(QxMalloc(sizeof(ConnectorData)));
    if (data == nullptr) {
        QxFormatAndLogMsg("ISC connector: Unable to allocate connector private data for conversation %d",
                          static_cast<int>(context->conversationId));
        return ResultNoMemory;
    }
    *data = connectorDataTemplate;
    context->connectorData = data;
    return ResultOk;
}

namespace {

// CLOSE for the conversation's region task. The task stays open when the
// module has lost its region entry, so that a later request 5 can close it.
int32_t CloseRegionTask(ConversationContext *context, ConnectorData *data)
{
    TRACE_LINE(context, "closing ORV TCA");

    const OrvCallFunction orvCall = RegionEntry();
    if (orvCall == nullptr)
        return ResultFailed;

    RegionCallBlock block = RegionCall(context, *data, CLOSE);
    const int32_t closed = orvCall(&block);

    // Cleared whatever CLOSE returned, so a repeated request 5 does not close the same task twice;
    // a nonzero return only turns the result into ResultRegionError.
    SharedWord(data->tcaOpen).store(0);
    SharedWord(data->regionCalled).store(1);
    return closed != 0 ? ResultRegionError : ResultOk;
}

} // namespace

int32_t CloseConversation(ConversationContext *context)
{
    ConnectorData *data = ValidConnectorData(context);
    if (data == nullptr)
        return ResultBadData;

    int32_t result = ResultOk;
    if (SharedWord(data->tcaOpen).load() == 1)
        result = CloseRegionTask(context, data);
    // Tested after the close, because CloseRegionTask sets regionCalled itself. If the region
    // entry was null, result is already ResultFailed, yet the tidying and the trace release still
    // run.
    if (SharedWord(data->regionCalled).load() == 1)
        QxCobThreadTidy();
    ReleaseTraceFile(data);
    return result;
}

void ConversationAnnouncement(ConversationContext *context)
{
    ConnectorData *data = context->connectorData;
    // The exchange sets the flag and reads its old value in one step, so of two threads logging at
    // once just one announces. Without a record nothing is announced, and the caller's own message
    // still follows.
    if (data == nullptr || SharedWord(data->announced).exchange(1) != 0)
        return;
    QxFormatAndLogMsg("ISC connector: %s Conversation %lu %s %s:%s for listener %s (%s)",
                      data->kind == KindISC ? "ISC" : "CTG",
                      static_cast<unsigned long>(context->conversationId),
                      context->direction == DirectionOutbound ? "to" : "from", context->peerAddress,
                      context->peerPort, context->listenerName ? context->listenerName : "",
                      context->listenerDetail ? context->listenerDetail : "");
}

void DescribeCommsError(ConversationContext *context, char (&text)[80])
{
    // The fallback copies 14 bytes, terminator included, well within the 80 of text.
    if (QxXnlErrorText(0, context, text, sizeof text) != ResultOk)
        std::memcpy(text, "unknown error", sizeof "unknown error");
}
