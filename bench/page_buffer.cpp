// Page-aligned buffers.
#include "bench/page_buffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace bench {

PageBuffer::~PageBuffer()
{
    std::free(data_);
}

void PageBuffer::Reserve(size_t size, size_t kept)
{
    constexpr size_t page = 4096;
    if (size <= size_)
        return;
    // std::aligned_alloc is given a whole number of pages, so 1 byte becomes 4096 and 4097 becomes
    // 8192; size_ then holds the rounded figure, which spares small later growth a move.
    const size_t rounded = (size + page - 1) / page * page;
    auto *grown = static_cast<uint8_t *>(std::aligned_alloc(page, rounded));
    if (grown == nullptr)
        std::abort();
    // Capped at the old size, since kept may exceed what the old block holds.
    if (data_ != nullptr)
        std::memcpy(grown, data_, std::min(kept, size_));
    std::free(data_);
    data_ = grown;
    size_ = rounded;
}

} // namespace bench
