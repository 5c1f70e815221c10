// The host mutex (QxMutex): re-entrant for its holder, ready when all zero,
// and a waiter sleeps until the holder lets go.
//
// words[0] is the holding thread (0: free), words[1] how often it holds it,
// words[2] how many threads sleep on it, so an uncontended release wakes
// nobody and makes no system call. A holder's thread identifier is never 0.
// The sleepers' count and the free holder word are both sequentially
// consistent: either a releasing thread sees a sleeper, or the sleeper sees
// the mutex free before it sleeps. Taking a free mutex and letting it go are
// inline, for every request's output passes here; the waiting and the waking
// are not.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/host_services.h"

namespace kit {

// Waits until the mutex is free, then takes it for thread.
void AwaitMutex(QxMutex *mutex, uint32_t thread);

// Wakes one thread that sleeps on the mutex.
void WakeMutexSleeper(QxMutex *mutex);

// Takes the mutex for thread, or once more when thread holds it already;
// waits while another thread holds it. ResultBadParameter without a mutex
// or with thread 0.
inline int32_t AcquireMutex(QxMutex *mutex, uint32_t thread)
{
    if (mutex == nullptr || thread == 0)
        return ResultBadParameter;
    std::atomic_ref<uint32_t> holder(mutex->words[0]);
    if (holder.load(std::memory_order_relaxed) == thread) {
        ++mutex->words[1];
        return ResultOk;
    }
    uint32_t seen = 0;
    if (!holder.compare_exchange_strong(seen, thread)) [[unlikely]]
        AwaitMutex(mutex, thread);
    mutex->words[1] = 1;
    return ResultOk;
}

// Lets go of one acquisition; the last wakes a waiter. ResultFailed, with
// the mutex as it was, when thread does not hold it (holder, when given,
// gets the thread that does: 0 when none); ResultBadParameter without a
// mutex.
inline int32_t ReleaseMutex(QxMutex *mutex, uint32_t thread, uint32_t *holder = nullptr)
{
    if (mutex == nullptr)
        return ResultBadParameter;
    std::atomic_ref<uint32_t> holding(mutex->words[0]);
    const uint32_t held = holding.load(std::memory_order_relaxed);
    if (held != thread || thread == 0 || mutex->words[1] == 0) [[unlikely]] {
        if (holder != nullptr)
            *holder = held;
        return ResultFailed;
    }
    if (--mutex->words[1] != 0)
        return ResultOk;
    holding.store(0);
    if (std::atomic_ref<uint32_t>(mutex->words[2]).load() != 0) [[unlikely]]
        WakeMutexSleeper(mutex);
    return ResultOk;
}

} // namespace kit
