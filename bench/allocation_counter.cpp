// Counts every heap allocation of the process.
//
// The benchmark's own malloc family stands in front of the C library's, so
// that operator new (which allocates through malloc), QxMalloc and any
// library below them are all counted in one place.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "bench/memory_host.h"

extern "C" {
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *pointer, size_t size);
void __libc_free(void *pointer);
}

namespace {

std::atomic<uint64_t> heapAllocations{0};

void Count()
{
    heapAllocations.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

extern "C" {

void *malloc(size_t size) noexcept
{
    Count();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size) noexcept
{
    Count();
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, size_t size) noexcept
{
    Count();
    return __libc_realloc(pointer, size);
}

void free(void *pointer) noexcept
{
    __libc_free(pointer);
}

} // extern "C"

uint64_t bench::HeapAllocations()
{
    return heapAllocations.load(std::memory_order_relaxed);
}
