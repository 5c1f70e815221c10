// The services about the conversation's endpoint, the configuration and the
// region library.
#include <strings.h>

#include <cctype>
#include <cstring>

#include "host/host_services.h"
#include "platform/ostrin/host_runtime.h"

namespace {

char *HeapCopy(const std::optional<std::string> &value)
{
    if (!value)
        return nullptr;
    auto *copy = static_cast<char *>(QxMalloc(value->size() + 1));
    if (copy != nullptr)
        std::memcpy(copy, value->c_str(), value->size() + 1);
    return copy;
}

} // namespace

extern "C" {

const QxEndpoint *QxFindEndpoint(uint32_t endpointId)
{
    const ostrin::HostEndpoint *endpoint = ostrin::Runtime::Instance().Endpoint(endpointId);
    return endpoint != nullptr ? &endpoint->record : nullptr;
}

int32_t QxAuthorizeNewConversation(ConversationContext *ctx)
{
    if (ctx == nullptr)
        return ResultBadParameter;
    const ostrin::HostConversation &conversation = ostrin::Owner(ctx);
    const ostrin::Runtime &runtime = ostrin::Runtime::Instance();
    if (conversation.endpoint == nullptr || !runtime.Allows(*conversation.endpoint, conversation.peer))
        return ResultNotAuthorized;
    if (conversation.tls != nullptr && !runtime.AllowsIdentity(*conversation.endpoint, *conversation.tls))
        return ResultNotAuthorized;
    return ResultOk;
}

char *QxGetContextStoreItemCopy(ConversationContext *ctx, const char *section, const char *item)
{
    if (ctx == nullptr || section == nullptr || item == nullptr)
        return nullptr;
    ostrin::Runtime &runtime = ostrin::Runtime::Instance();
    const ostrin::HostEndpoint *endpoint = runtime.Endpoint(ctx->endpointId);
    return endpoint != nullptr ? HeapCopy(runtime.StoreItem(*endpoint, section, item)) : nullptr;
}

char *QxGetLocalConfigItemCopy(const char *section, const char *item)
{
    if (section == nullptr || item == nullptr)
        return nullptr;
    return HeapCopy(ostrin::Runtime::Instance().LocalItem(section, item));
}

// A COBOL entry name is not case-sensitive; the region library exports it
// under the name as given, in capitals, or (the gateway entry) as ORVGate.
int32_t QxCobGetFuncAddr(const char *name, void **entry)
{
    if (name == nullptr || entry == nullptr)
        return ResultBadParameter;
    const ostrin::Runtime &runtime = ostrin::Runtime::Instance();
    std::string capitals(name);
    for (char &c : capitals)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    void *found = runtime.RegionSymbol(name);
    if (found == nullptr && strcasecmp(name, "orvgate") == 0)
        found = runtime.RegionSymbol("ORVGate");
    if (found == nullptr)
        found = runtime.RegionSymbol(capitals);
    if (found == nullptr)
        return ResultNotFound;
    *entry = found;
    return ResultOk;
}

// The region's thread state lives in the region; the host has none to tidy.
int32_t QxCobThreadTidy(void)
{
    return ResultOk;
}

} // extern "C"
