// The host mutex: a holder word taken by compare-and-swap, and a waiter that
// sleeps on that word until it changes. The sleepers' count and the free
// holder word are both sequentially consistent: either a releasing thread
// sees a sleeper, or the sleeper sees the mutex free before it sleeps.
#include "platform/kit/reentrant_mutex.h"

#include <atomic>

namespace kit {

int32_t AcquireMutex(QxMutex *mutex, uint32_t thread)
{
    if (mutex == nullptr || thread == 0)
        return ResultBadParameter;
    std::atomic_ref<uint32_t> holder(mutex->words[0]);
    if (holder.load(std::memory_order_relaxed) == thread) {
        ++mutex->words[1];
        return ResultOk;
    }
    std::atomic_ref<uint32_t> sleepers(mutex->words[2]);
    uint32_t seen = 0;
    while (!holder.compare_exchange_strong(seen, thread)) {
        sleepers.fetch_add(1);
        holder.wait(seen);
        sleepers.fetch_sub(1);
        seen = 0;
    }
    mutex->words[1] = 1;
    return ResultOk;
}

int32_t ReleaseMutex(QxMutex *mutex, uint32_t thread, uint32_t *holder)
{
    if (mutex == nullptr)
        return ResultBadParameter;
    std::atomic_ref<uint32_t> holding(mutex->words[0]);
    const uint32_t held = holding.load(std::memory_order_relaxed);
    if (held != thread || thread == 0 || mutex->words[1] == 0) {
        if (holder != nullptr)
            *holder = held;
        return ResultFailed;
    }
    if (--mutex->words[1] != 0)
        return ResultOk;
    holding.store(0);
    if (std::atomic_ref<uint32_t>(mutex->words[2]).load() != 0)
        holding.notify_one();
    return ResultOk;
}

} // namespace kit
