// The host's names and descriptions of its result codes.
#pragma once

#include <cstdint>

// A short name such as "CLOSED"; "UNKNOWN" for a code the host does not know.
const char *ResultName(int32_t code);

// A description such as "connection closed by peer".
const char *ResultDescription(int32_t code);
