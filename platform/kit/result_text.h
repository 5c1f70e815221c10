// The host's names and descriptions of its result codes.
#pragma once

#include <cstdint>

namespace kit {

// A short name such as "CLOSED"; "UNKNOWN" for a code the host does not know.
const char *ResultName(int32_t code);

// A description such as "connection closed by peer".
const char *ResultDescription(int32_t code);

// The description copied into text, cut to its size, and text returned; with
// no text to fill, the description itself.
const char *DescribeResult(int32_t code, char *text, uint32_t size);

} // namespace kit
