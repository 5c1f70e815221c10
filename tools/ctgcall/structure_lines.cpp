#include "tools/ctgcall/structure_lines.h"

namespace ctgcall {

// Until the connector's decoder is built into ctgcall, replies show their
// header and data only.
void PrintStructures(std::FILE *, const char *, const uint8_t *, uint32_t, uint8_t)
{
}

} // namespace ctgcall
