// The host mutex's waiting and waking: a waiter counts itself among the
// sleepers and sleeps on the holder word until it changes.
//
// On Windows the sleep is the system's own wait on an address: the C++
// library's atomic wait there (GCC 12's, without a platform wait) can miss
// the wake of a release that comes as the waiter goes to sleep.
#if defined(_WIN32)
#if !defined(_WIN32_WINNT) || _WIN32_WINNT < 0x0602
#undef _WIN32_WINNT
#define _WIN32_WINNT 0x0602 // WaitOnAddress
#endif
#include <windows.h>
#endif

#include "platform/kit/reentrant_mutex.h"

namespace kit {

namespace {

// Sleeps while the holder word still holds seen; may return early.
void SleepWhileHeldBy(QxMutex *mutex, uint32_t seen)
{
#if defined(_WIN32)
    WaitOnAddress(&mutex->words[0], &seen, sizeof seen, INFINITE);
#else
    std::atomic_ref<uint32_t>(mutex->words[0]).wait(seen);
#endif
}

} // namespace

void AwaitMutex(QxMutex *mutex, uint32_t thread)
{
    std::atomic_ref<uint32_t> holder(mutex->words[0]);
    std::atomic_ref<uint32_t> sleepers(mutex->words[2]);
    uint32_t seen = holder.load();
    for (;;) {
        if (seen == 0 && holder.compare_exchange_strong(seen, thread))
            return;
        sleepers.fetch_add(1);
        SleepWhileHeldBy(mutex, seen);
        sleepers.fetch_sub(1);
        seen = 0;
    }
}

void WakeMutexSleeper(QxMutex *mutex)
{
#if defined(_WIN32)
    WakeByAddressSingle(&mutex->words[0]);
#else
    std::atomic_ref<uint32_t>(mutex->words[0]).notify_one();
#endif
}

} // namespace kit
