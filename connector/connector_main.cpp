// The connector's entry point: the host's requests and their handlers.
//
// The host calls ConnectorMain on threads of its own, several at once. Each
// request code has one row in the request table; codes beyond the table are
// accepted and do nothing. ConnectorMain takes no lock.
#include <algorithm>
#include <array>
#include <ctime>

#include "connector/gateway_startup.h"
#include "connector/version_record.h"
#include "conversation/conversation_driver.h"
#include "conversation/conversation_records.h"
#include "host/host_services.h"
#include "records/module_state.h"

extern "C" QX_MODULE_ENTRY int32_t ConnectorMain(uint32_t request, ConversationContext *context);

namespace {

using RequestHandler = int32_t (*)(ConversationContext *context);

void StampConfiguration()
{
    configStamp.store(static_cast<int32_t>(std::time(nullptr)));
}

// Request 0: serve one conversation for as long as it lasts.
int32_t RunConversation(ConversationContext *context)
{
    if (orvCallEntry.load() == nullptr) {
        QxFormatAndLogMsg("ISC connector: Unable to process conversation: not connected to a ORV region");
        return ResultNotConnected;
    }
    if (context == nullptr || context->connectorData == nullptr) {
        const int32_t created = CreateORVData(context);
        if (created != ResultOk)
            return created;
    }
    return ProcessConversation(context);
}

// Requests 1 and 2 mean something to the host only.
int32_t AcceptRequest(ConversationContext *)
{
    return ResultOk;
}

// Request 3: the version record, at the start of the send buffer; nothing is
// sent and sendLength stays as it was.
int32_t WriteVersionRecord(ConversationContext *context)
{
    if (context == nullptr)
        return ResultOk;
    const int32_t enlarged = QxEnlargeSendBuf(context, versionRecordSize);
    if (enlarged != ResultOk)
        return enlarged;
    std::memcpy(context->sendBuffer, version_record::record.data(), versionRecordSize);
    return ResultOk;
}

// Request 4: the configuration has changed; conversations re-read their trace
// settings on their next pass.
int32_t AnnounceConfiguration(ConversationContext *)
{
    StampConfiguration();
    return ResultOk;
}

// Request 5: the host ends the conversation.
int32_t EndConversation(ConversationContext *context)
{
    return context == nullptr ? ResultOk : CloseConversation(context);
}

// Request 6: connect to the region for the context's kind, then stamp the
// configuration whatever came of it.
int32_t StartProcessingGateway(ConversationContext *context)
{
    const int32_t result = CreateProcessingGateway(context);
    StampConfiguration();
    return result;
}

constexpr auto requestTable = [] {
    std::array<RequestHandler, RequestStartGateway + 1> table{};
    table[RequestRunConversation] = RunConversation;
    table[RequestHostOnlyFirst] = AcceptRequest;
    table[RequestHostOnlySecond] = AcceptRequest;
    table[RequestVersionRecord] = WriteVersionRecord;
    table[RequestConfigChanged] = AnnounceConfiguration;
    table[RequestEndConversation] = EndConversation;
    table[RequestStartGateway] = StartProcessingGateway;
    return table;
}();
static_assert(std::ranges::none_of(requestTable, [](RequestHandler handler) { return handler == nullptr; }),
              "every request code up to RequestStartGateway has its row");

} // namespace

extern "C" int32_t ConnectorMain(uint32_t request, ConversationContext *context)
{
    if (request >= requestTable.size())
        return ResultOk;
    return requestTable[request](context);
}
