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

} // extern "C"

namespace {

// Style 2, the one the connector asks for: "2026-12-22 16:55:01". Style 1 is
// the date alone, style 0 the time alone; all in local time. 0 when the text
// does not fit.
size_t FormatLocalTime(time_t when, char *text, size_t size, uint32_t style)
{
    tm local{};
    localtime_r(&when, &local);
    if (style == 0)
        return std::strftime(text, size, "%H:%M:%S", &local);
    if (style == 1)
        return std::strftime(text, size, "%Y-%m-%d", &local);
    return std::strftime(text, size, "%Y-%m-%d %H:%M:%S", &local);
}

// Each thread's text of the second it last stamped, for each style: a trace
// of every packet stamps many lines in one second, and localtime_r with
// strftime would cost more than the rest of the line.
struct StampOfSecond {
    time_t second;
    size_t length; // 0: none made yet
    char text[32];
};
thread_local StampOfSecond stamps[3];

} // namespace

extern "C" {

char *QxFormatTimestamp(time_t when, char *text, uint32_t size, uint32_t style)
{
    if (text == nullptr || size == 0)
        return text;
    StampOfSecond &stamp = stamps[std::min(style, 2u)];
    if (stamp.length == 0 || stamp.second != when) {
        stamp.second = when;
        stamp.length = FormatLocalTime(when, stamp.text, sizeof stamp.text, style);
    }
    if (stamp.length == 0) {
        // A year too long for the cache's text: as strftime has it.
        if (FormatLocalTime(when, text, size, style) == 0)
            text[0] = '\0';
    } else if (stamp.length < size) {
        std::memcpy(text, stamp.text, stamp.length + 1);
    } else {
        text[0] = '\0'; // strftime's answer to a text too short
    }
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
