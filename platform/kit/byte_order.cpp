// Byte order: a word turned round when the two orders differ.
#include "platform/kit/byte_order.h"

#include <algorithm>
#include <bit>

#include "host/host_services.h"

namespace kit {

int32_t TranslateInteger(void *word, uint32_t size, uint32_t from, uint32_t to)
{
    if (word == nullptr || (size != 2 && size != 4 && size != 8) || from > 1 || to > 1)
        return ResultBadParameter;
    if (from != to && std::endian::native == std::endian::little) {
        auto *bytes = static_cast<uint8_t *>(word);
        std::reverse(bytes, bytes + size);
    }
    return ResultOk;
}

} // namespace kit
