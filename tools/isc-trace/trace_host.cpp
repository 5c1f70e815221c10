// The host services that the connector's data trace and SNA decoder call, as
// isc-trace provides them: isc-trace is its own host for the decoder, with
// one thread, no trace file, and every line and dump handed to the sink of
// the packet being traced. The context-free services come from the kit.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/host_services.h"
#include "platform/kit/hex_dump_line.h"
#include "platform/kit/line_format.h"
#include "platform/kit/text.h"
#include "tools/isc-trace/packet_trace.h"
#include "wire/ebcdic037.h"

namespace isctrace {
namespace {

const LineSink *traceSink = nullptr;

// The trace writer's line: "ISC connector:  [id:address:port] text"; the
// text alone goes on.
void HandOn(const char *line)
{
    if (traceSink == nullptr)
        return;
    std::string_view text(line);
    if (const size_t at = text.find("] "); at != std::string_view::npos)
        text.remove_prefix(at + 2);
    (*traceSink)(text);
}

} // namespace

void SetTraceSink(const LineSink *sink)
{
    traceSink = sink;
}

} // namespace isctrace

extern "C" {

uint32_t QxGetThreadID(void)
{
    return 1;
}

int32_t QxAcquireMutex(QxMutex *, uint32_t)
{
    return ResultOk;
}

int32_t QxReleaseMutex(QxMutex *, uint32_t)
{
    return ResultOk;
}

int32_t QxFormatAndWriteV(const char *, uint32_t, const char *format, va_list args)
{
    char line[4096];
    if (kit::FormatLine(line, sizeof line, format, args) < 0)
        std::vsnprintf(line, sizeof line, format, args);
    isctrace::HandOn(line);
    return ResultOk;
}

void QxFormatAndLogMsg(const char *format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "%s\n", line);
}

int32_t QxHexDump(const char *, const char *prefix, const void *data, uint32_t length)
{
    if (data == nullptr && length != 0)
        return ResultBadParameter;
    const auto *bytes = static_cast<const uint8_t *>(data);
    std::string line;
    for (uint32_t offset = 0; offset < length; offset += kit::dumpBytesPerLine) {
        line.clear();
        const uint32_t count = length - offset < kit::dumpBytesPerLine ? length - offset : kit::dumpBytesPerLine;
        kit::AppendDumpLine(line, prefix != nullptr ? prefix : "", offset, bytes + offset, count);
        if (isctrace::traceSink != nullptr)
            (*isctrace::traceSink)(line);
    }
    return ResultOk;
}

void QxTranslateEToA(char *text, uint32_t count)
{
    kit::TranslateEToA(text, count, wire::kEbcdic037ToLatin1);
}

void *QxMalloc(size_t size)
{
    return std::malloc(size);
}

void QxFree(void *pointer)
{
    std::free(pointer);
}

} // extern "C"
