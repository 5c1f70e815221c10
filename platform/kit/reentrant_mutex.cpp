// The host mutex's waiting and waking: a waiter first watches the holder
// word for a while, for most holds are short (a trace line, a send's
// bookkeeping) and a sleep and a wake cost far more than the hold; then it
// counts itself among the sleepers and sleeps on the holder word until it
// changes.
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

// A waiter looks at the holder word, less and less often, for up to about
// half a millisecond of pauses before it sleeps: a conversation thread that
// traces waits on the trace mutex many times a request, each time for a few
// holds of a line, and a sleep and a wake cost more than that. Looking
// seldom leaves the holder's word to the holder.
constexpr unsigned pausesBeforeSleeping = 16384;
constexpr unsigned longestPause = 128;

void Relax(unsigned pauses)
{
    for (unsigned i = 0; i < pauses; ++i) {
#if defined(__i386__) || defined(__x86_64__)
        __builtin_ia32_pause();
#endif
    }
}

// Watches the holder word, and takes the mutex when it comes free.
bool TakenWhileWatching(std::atomic_ref<uint32_t> holder, uint32_t thread)
{
    unsigned pauses = 1;
    for (unsigned spent = 0; spent < pausesBeforeSleeping; spent += pauses) {
        uint32_t free = 0;
        if (holder.load(std::memory_order_relaxed) == 0 && holder.compare_exchange_weak(free, thread))
            return true;
        Relax(pauses);
        if (pauses < longestPause)
            pauses *= 2;
    }
    return false;
}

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
    if (TakenWhileWatching(holder, thread))
        return;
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
