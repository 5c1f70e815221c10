// The context-free host services as the Qx functions themselves, each a call
// into the kit, for the hosts that give them as the kit has them: ostrin and
// the benchmark host. What a service needs of its host (the thread, the
// mutex's log line, the EBCDIC table, memory) the host gives itself.
#include <cstdarg>

#include "host/host_services.h"
#include "platform/kit/byte_order.h"
#include "platform/kit/result_text.h"
#include "platform/kit/text.h"
#include "platform/kit/timestamp.h"

extern "C" {

const char *QxSimpleErrorDescription(int32_t code, char *text, uint32_t size)
{
    return kit::DescribeResult(code, text, size);
}

const char *QxErrorName(int32_t code)
{
    return kit::ResultName(code);
}

char *QxFormatTimestamp(time_t when, char *text, uint32_t size, uint32_t style)
{
    return kit::FormatTimestamp(when, text, size, style);
}

int32_t QxTranslateInteger(void *word, uint32_t size, uint32_t from, uint32_t to)
{
    return kit::TranslateInteger(word, size, from, to);
}

int QxSnprintf(char *text, size_t size, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int length = kit::FormatText(text, size, format, args);
    va_end(args);
    return length;
}

int QxStrCmpCI(const char *a, const char *b)
{
    return kit::CompareCaseless(a, b);
}

int QxStrCmpCIN(const char *a, const char *b, size_t n)
{
    return kit::CompareCaseless(a, b, n);
}

} // extern "C"
