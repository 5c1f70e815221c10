// The host's small services that are its own: memory, the text of a
// conversation's communications error, and EBCDIC in the configured code
// page. The context-free ones (result texts, time stamps, byte order,
// bounded formatting, comparison) come from the kit (platform/kit).
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host_services.h"
#include "platform/kit/text.h"
#include "platform/ostrin/host_runtime.h"
#include "platform/ostrin/tls_conversation.h"

extern "C" {

void *QxMalloc(size_t size)
{
    return std::malloc(size == 0 ? 1 : size);
}

void QxFree(void *pointer)
{
    std::free(pointer);
}

// The text of the conversation's last communications error: the system's
// text for its errno, the host's own for a send that timed out, or the TLS
// session's for a fault of the protocol.
int32_t QxXnlErrorText(uint32_t, ConversationContext *ctx, char *text, uint32_t size)
{
    if (ctx == nullptr || text == nullptr || size == 0)
        return ResultBadParameter;
    const int32_t error = std::atomic_ref<int32_t>(ctx->commsError).load();
    if (error == 0)
        return ResultNotFound;
    if (error == 1) {
        std::snprintf(text, size, "send timed out");
        return ResultOk;
    }
    if (error == EPROTO && ostrin::Owner(ctx).tls != nullptr) {
        ostrin::DescribeTlsFault(ostrin::Owner(ctx), text, size);
        return ResultOk;
    }
    char buffer[80];
    std::snprintf(text, size, "%s", strerror_r(error, buffer, sizeof buffer));
    return ResultOk;
}

void QxTranslateEToA(char *text, uint32_t count)
{
    kit::TranslateEToA(text, count, ostrin::Runtime::Instance().EbcdicTable());
}

} // extern "C"
