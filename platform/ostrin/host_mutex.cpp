// QxMutex: re-entrant for its holder, ready when all zero, and a waiter
// sleeps in the kernel until the holder lets go.
//
// words[0] is the holding thread (0: free), words[1] how often it holds it,
// words[2] how many threads sleep on it, so an uncontended release makes no
// system call. The holder's thread identifier is never 0. The waiter count
// and the free word are both sequentially consistent: either a releasing
// thread sees a sleeper, or the sleeper sees the mutex free before it sleeps.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "host/host_services.h"
#include "platform/ostrin/host_log.h"

namespace {

long Futex(uint32_t *word, int operation, uint32_t value)
{
    return syscall(SYS_futex, word, operation, value, nullptr, nullptr, 0);
}

} // namespace

extern "C" {

uint32_t QxGetThreadID(void)
{
    thread_local const uint32_t thread = static_cast<uint32_t>(syscall(SYS_gettid));
    return thread;
}

int32_t QxAcquireMutex(QxMutex *mutex, uint32_t thread)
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
        Futex(&mutex->words[0], FUTEX_WAIT_PRIVATE, seen);
        sleepers.fetch_sub(1);
        seen = 0;
    }
    mutex->words[1] = 1;
    return ResultOk;
}

int32_t QxReleaseMutex(QxMutex *mutex, uint32_t thread)
{
    if (mutex == nullptr)
        return ResultBadParameter;
    std::atomic_ref<uint32_t> holder(mutex->words[0]);
    const uint32_t holding = holder.load(std::memory_order_relaxed);
    if (holding != thread || thread == 0 || mutex->words[1] == 0) {
        ostrin::LogLine("ostrin: thread %u released a mutex held by thread %u", thread, holding);
        return ResultFailed;
    }
    if (--mutex->words[1] != 0)
        return ResultOk;
    holder.store(0);
    if (std::atomic_ref<uint32_t>(mutex->words[2]).load() != 0)
        Futex(&mutex->words[0], FUTEX_WAKE_PRIVATE, 1);
    return ResultOk;
}

} // extern "C"
