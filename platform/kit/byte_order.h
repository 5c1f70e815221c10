// Words between the host's byte order and the network's.
#pragma once

#include <cstdint>

namespace kit {

// Turns the word of size bytes (2, 4 or 8) in place from one order to the
// other: 0 the host's, 1 the network's (big-endian). ResultBadParameter for
// another size or order, or no word.
int32_t TranslateInteger(void *word, uint32_t size, uint32_t from, uint32_t to);

} // namespace kit
