// Time stamps: each thread keeps the text of the second it last stamped, for
// each style. A trace of every packet stamps many lines in one second, and
// the local time with strftime would cost more than the rest of the line.
#include "platform/kit/timestamp.h"

#include <algorithm>
#include <cstring>

#include "host/host_services.h"

namespace kit {

tm LocalTime(time_t when)
{
    tm local{};
#ifdef _WIN32
    localtime_s(&local, &when);
#else
    localtime_r(&when, &local);
#endif
    return local;
}

namespace {

// The stamp of the style; 0 when the text does not fit.
size_t FormatLocalTime(time_t when, char *text, size_t size, uint32_t style)
{
    const tm local = LocalTime(when);
    if (style == TimestampTime)
        return std::strftime(text, size, "%H:%M:%S", &local);
    if (style == TimestampDate)
        return std::strftime(text, size, "%Y-%m-%d", &local);
    return std::strftime(text, size, "%Y-%m-%d %H:%M:%S", &local);
}

struct StampOfSecond {
    time_t second;
    size_t length; // 0: none made yet
    char text[32];
};
#if defined(_WIN32)
thread_local StampOfSecond stamps[3];
#else
__attribute__((tls_model("initial-exec"))) constinit thread_local StampOfSecond stamps[3]{};
#endif

} // namespace

char *FormatTimestamp(time_t when, char *text, uint32_t size, uint32_t style)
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

} // namespace kit
