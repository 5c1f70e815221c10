// The host's small services: memory, result texts, time stamps, byte order,
// EBCDIC, bounded formatting and case-insensitive comparison.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/host_services.h"
#include "platform/ostrin/host_runtime.h"
#include "platform/ostrin/result_text.h"

extern "C" {

void *QxMalloc(size_t size)
{
    return std::malloc(size == 0 ? 1 : size);
}

void QxFree(void *pointer)
{
    std::free(pointer);
}

const char *QxSimpleErrorDescription(int32_t code, char *text, uint32_t size)
{
    if (text == nullptr || size == 0)
        return ResultDescription(code);
    std::snprintf(text, size, "%s", ResultDescription(code));
    return text;
}

const char *QxErrorName(int32_t code)
{
    return ResultName(code);
}

// The text of the conversation's last communications error: the system's
// text for its errno, or the host's own for a send that timed out.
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
    char buffer[80];
    std::snprintf(text, size, "%s", strerror_r(error, buffer, sizeof buffer));
    return ResultOk;
}

// Style 2, the one the connector asks for: "2026-12-22 16:55:01". Style 1 is
// the date alone, style 0 the time alone; all in local time.
char *QxFormatTimestamp(time_t when, char *text, uint32_t size, uint32_t style)
{
    if (text == nullptr || size == 0)
        return text;
    tm local{};
    localtime_r(&when, &local);
    size_t length = 0;
    if (style == 0)
        length = std::strftime(text, size, "%H:%M:%S", &local);
    else if (style == 1)
        length = std::strftime(text, size, "%Y-%m-%d", &local);
    else
        length = std::strftime(text, size, "%Y-%m-%d %H:%M:%S", &local);
    if (length == 0)
        text[0] = '\0';
    return text;
}

// from and to: 0 the host's byte order, 1 the network's (big-endian).
int32_t QxTranslateInteger(void *word, uint32_t size, uint32_t from, uint32_t to)
{
    if (word == nullptr || (size != 2 && size != 4 && size != 8) || from > 1 || to > 1)
        return ResultBadParameter;
    if (from != to && std::endian::native == std::endian::little) {
        auto *bytes = static_cast<uint8_t *>(word);
        std::reverse(bytes, bytes + size);
    }
    return ResultOk;
}

void QxTranslateEToA(char *text, uint32_t count)
{
    if (text == nullptr)
        return;
    const auto &table = ostrin::Runtime::Instance().EbcdicTable();
    for (uint32_t i = 0; i < count; ++i)
        text[i] = static_cast<char>(table[static_cast<uint8_t>(text[i])]);
}

int QxSnprintf(char *text, size_t size, const char *format, ...)
{
    if (format == nullptr)
        return -1;
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(text, size, format, args);
    va_end(args);
    return length;
}

int QxStrCmpCI(const char *a, const char *b)
{
    if (a == nullptr || b == nullptr)
        return (a != nullptr) - (b != nullptr);
    return strcasecmp(a, b);
}

int QxStrCmpCIN(const char *a, const char *b, size_t n)
{
    if (a == nullptr || b == nullptr)
        return (a != nullptr) - (b != nullptr);
    return strncasecmp(a, b, n);
}

} // extern "C"
