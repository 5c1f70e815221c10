// The host mutex's waiting and waking: a waiter counts itself among the
// sleepers and sleeps on the holder word until it changes.
#include "platform/kit/reentrant_mutex.h"

namespace kit {

void AwaitMutex(QxMutex *mutex, uint32_t thread)
{
    std::atomic_ref<uint32_t> holder(mutex->words[0]);
    std::atomic_ref<uint32_t> sleepers(mutex->words[2]);
    uint32_t seen = holder.load();
    for (;;) {
        if (seen == 0 && holder.compare_exchange_strong(seen, thread))
            return;
        sleepers.fetch_add(1);
        holder.wait(seen);
        sleepers.fetch_sub(1);
        seen = 0;
    }
}

void WakeMutexSleeper(QxMutex *mutex)
{
    std::atomic_ref<uint32_t>(mutex->words[0]).notify_one();
}

} // namespace kit
