// Byte order: a word turned round when the two orders differ, read and
// written whole and turned in one instruction.
#include "platform/kit/byte_order.h"

#include <bit>
#include <cstring>

#include "host/host_services.h"

namespace kit {

namespace {

uint16_t Turned(uint16_t value)
{
    return __builtin_bswap16(value);
}

uint32_t Turned(uint32_t value)
{
    return __builtin_bswap32(value);
}

uint64_t Turned(uint64_t value)
{
    return __builtin_bswap64(value);
}

template <typename Word>
void TurnRound(void *word)
{
    Word value;
    std::memcpy(&value, word, sizeof value);
    value = Turned(value);
    std::memcpy(word, &value, sizeof value);
}

} // namespace

int32_t TranslateInteger(void *word, uint32_t size, uint32_t from, uint32_t to)
{
    if (word == nullptr || (size != 2 && size != 4 && size != 8) || from > ByteOrderNetwork || to > ByteOrderNetwork)
        return ResultBadParameter;
    if (from == to || std::endian::native == std::endian::big)
        return ResultOk;
    if (size == 2)
        TurnRound<uint16_t>(word);
    else if (size == 4)
        TurnRound<uint32_t>(word);
    else
        TurnRound<uint64_t>(word);
    return ResultOk;
}

} // namespace kit
