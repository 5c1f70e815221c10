// Processing gateway start-up.
//
// The region's gateway-creation entry is found under "orvgate"; it is given
// the connector's AsyncAction and the configured region name, and hands back
// OrvCall, the one entry through which conversations of either kind reach the
// region. A failure at any step is logged with the step under way and leaves
// the module without a region entry, so that request 0 is refused until a
// later start-up succeeds.
#include "connector/gateway_startup.h"

#include "conversation/async_action.h"
#include "records/module_state.h"

namespace {

struct StartUp {
    const char *step = "starting";
    char *regionName = nullptr; // heap copy of "Vandr"/"Name", owned here
};

int32_t FailStartUp(StartUp &startUp, int32_t result)
{
    char description[80];
    QxFormatAndLogMsg("ISC connector: Failure creating processing gateway while %s: %s",
                      startUp.step, QxSimpleErrorDescription(result, description, sizeof description));
    orvCallEntry.store(nullptr);
    QxFree(startUp.regionName);
    return result;
}

} // namespace

int32_t CreateProcessingGateway(ConversationContext *context)
{
    StartUp startUp;
    GatewayCreateBlock block{};

    if (context == nullptr)
        return FailStartUp(startUp, ResultBadParameter);

    const QxEndpoint *endpoint = QxFindEndpoint(context->endpointId);
    if (endpoint == nullptr) {
        QxFormatAndLogMsg("ISC connector: Context for conversation %d has no associated endpoint"
                          " - unable to determine conversation type",
                          static_cast<int>(context->conversationId));
        return FailStartUp(startUp, ResultFailed);
    }
    const int32_t kind = endpoint->type == EndpointTypeISC ? KindISC : KindCTG;
    std::atomic<uint32_t> &started = gatewayStarted[kind - 1];
    if (started.load() != 0)
        return ResultOk;

    void *gateEntry = nullptr;
    const int32_t lookup = QxCobGetFuncAddr("orvgate", &gateEntry);
    if (lookup != ResultOk || gateEntry == nullptr) {
        startUp.step = "locating ORV gateway function";
        return FailStartUp(startUp, lookup != ResultOk ? lookup : ResultNotFound);
    }
    orvGateEntry.store(reinterpret_cast<ORVGateFunction>(gateEntry));

    startUp.step = "obtaining region name";
    startUp.regionName = QxGetLocalConfigItemCopy("Vandr", "Name");
    if (startUp.regionName == nullptr)
        return FailStartUp(startUp, ResultNotFound);

    char loggedName[9];
    QxSnprintf(loggedName, sizeof loggedName, "%-8.8s", startUp.regionName);
    QxFormatAndLogMsg("ISC connector: Attempting to connect to region \"%-8.8s\"", loggedName);

    startUp.step = "re-initializing and synching with region";
    block.kindConstant = KindConstant(kind);
    block.asyncCallback = AsyncAction;
    block.regionName = startUp.regionName;
    block.gatewayFlags = GATEWAY_FLAGS_CONNECTOR;

    const int32_t gate = orvGateEntry.load()(&block);
    if (gate != 0) {
        QxFormatAndLogMsg("ISC connector: Failure creating processing gateway while %s: ORVGate returned %d",
                          startUp.step, static_cast<int>(gate));
        return FailStartUp(startUp, ResultRegionError);
    }
    if (block.callEntry == nullptr) {
        // A region that reports success without an entry leaves nothing to call.
        QxFormatAndLogMsg("ISC connector: Failure creating processing gateway while %s: ORVGate returned no OrvCall entry",
                          startUp.step);
        return FailStartUp(startUp, ResultRegionError);
    }

    orvCallEntry.store(block.callEntry);
    started.store(1);
    QxFree(startUp.regionName);
    return ResultOk;
}
