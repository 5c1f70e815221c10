// QxFormatAndWriteV and QxHexDump.
#include "platform/ostrin/trace_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <map>
#include <mutex>

#include "host/host_services.h"
#include "platform/ostrin/host_log.h"

namespace ostrin {

namespace {

struct TraceFile {
    int descriptor = -1; // -1: it could not be opened
};

std::mutex traceLock;
std::map<std::string, TraceFile, std::less<>> traceFiles;

// Under traceLock. A file that cannot be opened is logged once and stays
// failed, so a trace of every packet does not flood the log.
int Destination(const char *file)
{
    if (file == nullptr)
        return STDOUT_FILENO;
    auto found = traceFiles.find(std::string_view(file));
    if (found != traceFiles.end())
        return found->second.descriptor;
    TraceFile opened;
    opened.descriptor = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (opened.descriptor < 0)
        LogLine("ostrin: cannot open trace file %s: %s", file, std::strerror(errno));
    traceFiles.emplace(file, opened);
    return opened.descriptor;
}

constexpr char hexDigits[] = "0123456789abcdef";

void AppendOffset(std::string &line, uint32_t offset)
{
    char digits[8];
    int count = 0;
    do {
        digits[count++] = hexDigits[offset & 0xF];
        offset >>= 4;
    } while (offset != 0);
    for (int i = count; i < 4; ++i)
        line += '0';
    while (count > 0)
        line += digits[--count];
}

// The prefix is the connector's text: only "%04x" and "%%" mean something in
// it, and it is never handed to printf.
void AppendPrefix(std::string &line, std::string_view prefix, uint32_t offset)
{
    bool filled = false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (prefix[i] == '%' && prefix.substr(i, 2) == "%%") {
            line += '%';
            ++i;
        } else if (prefix[i] == '%' && !filled && prefix.substr(i, 4) == "%04x") {
            AppendOffset(line, offset);
            filled = true;
            i += 3;
        } else {
            line += prefix[i];
        }
    }
}

} // namespace

void AppendDumpLine(std::string &line, std::string_view prefix, uint32_t offset, const uint8_t *bytes, size_t count)
{
    AppendPrefix(line, prefix, offset);
    for (size_t i = 0; i < 16; ++i) {
        if (i < count) {
            line += hexDigits[bytes[i] >> 4];
            line += hexDigits[bytes[i] & 0xF];
        } else {
            line += "  ";
        }
        if (i % 2 == 1 && i != 15)
            line += ' ';
    }
    line += "  ";
    for (size_t i = 0; i < count; ++i)
        line += bytes[i] >= 0x20 && bytes[i] < 0x7F ? static_cast<char>(bytes[i]) : '.';
}

int32_t WriteTrace(const char *file, std::string_view text)
{
    std::lock_guard guard(traceLock);
    const int descriptor = Destination(file);
    if (descriptor < 0)
        return ResultFailed;
    return WriteWhole(descriptor, text) ? ResultOk : ResultFailed;
}

void CloseTraceFiles()
{
    std::lock_guard guard(traceLock);
    for (auto &[name, file] : traceFiles)
        if (file.descriptor >= 0)
            close(file.descriptor);
    traceFiles.clear();
}

} // namespace ostrin

extern "C" {

int32_t QxFormatAndWriteV(const char *file, uint32_t, const char *format, va_list args)
{
    if (format == nullptr)
        return ResultBadParameter;
    const ostrin::FormattedText text(format, args);
    std::string line;
    line.reserve(text.View().size() + 1);
    line.append(text.View());
    line += '\n';
    return ostrin::WriteTrace(file, line);
}

int32_t QxHexDump(const char *file, const char *prefix, const void *data, uint32_t length)
{
    if (data == nullptr && length != 0)
        return ResultBadParameter;
    const std::string_view prefixText = prefix != nullptr ? prefix : "";
    const auto *bytes = static_cast<const uint8_t *>(data);
    // Written in chunks of whole lines, so a dump of a large packet does not
    // need its whole text at once.
    constexpr size_t linesPerChunk = 256;
    std::string chunk;
    int32_t result = ResultOk;
    for (uint64_t offset = 0; offset < length && result == ResultOk;) {
        chunk.clear();
        for (size_t line = 0; line < linesPerChunk && offset < length; ++line, offset += 16) {
            ostrin::AppendDumpLine(chunk, prefixText, static_cast<uint32_t>(offset), bytes + offset,
                                   static_cast<size_t>(std::min<uint64_t>(16, length - offset)));
            chunk += '\n';
        }
        result = ostrin::WriteTrace(file, chunk);
    }
    return result;
}

} // extern "C"
