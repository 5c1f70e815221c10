#include "tools/ctgcall/structure_lines.h"

#include <string>

#include "trace/sna_decoder.h"

namespace ctgcall {
namespace {

// The decoder's lines, one to a line of output; a line whose detail text is
// empty ends in blanks, which the terminal does not need.
void WriteLine(void *target, const char *format, va_list args)
{
    char line[512];
    std::vsnprintf(line, sizeof line, format, args);
    std::string text(line);
    text.erase(text.find_last_not_of(' ') + 1);
    std::fprintf(static_cast<std::FILE *>(target), "%s\n", text.c_str());
}

} // namespace

void PrintStructures(std::FILE *out, const char *label, const uint8_t *payload, uint32_t size, uint8_t packetType)
{
    if (!CarriesSNAStructures(packetType))
        return;
    const SnaLineSink sink{WriteLine, out};
    TraceSNAStructures(sink, label, payload, size, packetType);
}

} // namespace ctgcall
