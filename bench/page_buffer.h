// Buffers of the benchmark host and region.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

// A buffer that begins on a page, so that every copy the host and the region
// make has the same alignment in every conversation, whatever else the
// process has allocated.
class PageBuffer {
public:
    PageBuffer() = default;
    PageBuffer(const PageBuffer &) = delete;
    PageBuffer &operator=(const PageBuffer &) = delete;
    ~PageBuffer();

    // Keeps the first `kept` bytes when it has to move.
    void Reserve(size_t size, size_t kept = 0);
    uint8_t *Data() { return data_; }
    const uint8_t *Data() const { return data_; }
    size_t Size() const { return size_; }

private:
    uint8_t *data_ = nullptr;
    size_t size_ = 0;
};

} // namespace bench
