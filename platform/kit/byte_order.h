// Words between the host's byte order and the network's: a word turned round
// when the two orders differ, read and written whole and turned in one
// instruction. Inline: every CTG request's length passes here.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "host/host_services.h"

namespace kit {

namespace detail {

inline uint16_t Turned(uint16_t value)
{
    return __builtin_bswap16(value);
}

inline uint32_t Turned(uint32_t value)
{
    return __builtin_bswap32(value);
}

inline uint64_t Turned(uint64_t value)
{
    return __builtin_bswap64(value);
}

template <typename Word> inline void TurnRound(void *word)
{
    Word value;
    std::memcpy(&value, word, sizeof value);
    value = Turned(value);
    std::memcpy(word, &value, sizeof value);
}

} // namespace detail

// Turns the word of size bytes (2, 4 or 8) in place from one order to the
// other: 0 the host's, 1 the network's (big-endian). ResultBadParameter for
// another size or order, or no word.
inline int32_t TranslateInteger(void *word, uint32_t size, uint32_t from, uint32_t to)
{
    if (word == nullptr || (size != 2 && size != 4 && size != 8) || from > ByteOrderNetwork || to > ByteOrderNetwork)
        return ResultBadParameter;
    if (from == to || std::endian::native == std::endian::big)
        return ResultOk;
    if (size == 2)
        detail::TurnRound<uint16_t>(word);
    else if (size == 4)
        detail::TurnRound<uint32_t>(word);
    else
        detail::TurnRound<uint64_t>(word);
    return ResultOk;
}

} // namespace kit
