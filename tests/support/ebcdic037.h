// EBCDIC code page 037 to Latin-1, the scripted host's translation table.
#pragma once

#include <cstdint>

extern const uint8_t ebcdic037ToLatin1[256];
