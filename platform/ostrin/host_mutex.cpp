// QxMutex as the kit has it (platform/kit/reentrant_mutex.h), with the
// host's own thread identifiers and its log line for a release by a thread
// that does not hold the mutex.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "host/host_services.h"
#include "platform/kit/reentrant_mutex.h"
#include "platform/ostrin/host_log.h"

namespace {

// Asked for on every trace line and every send: plain data in the thread's
// own static storage, filled in at the thread's first call.
__attribute__((tls_model("initial-exec"))) constinit thread_local uint32_t threadId = 0;

} // namespace

extern "C" {

uint32_t QxGetThreadID(void)
{
    if (threadId == 0)
        threadId = static_cast<uint32_t>(syscall(SYS_gettid));
    return threadId;
}

int32_t QxAcquireMutex(QxMutex *mutex, uint32_t thread)
{
    return kit::AcquireMutex(mutex, thread);
}

int32_t QxReleaseMutex(QxMutex *mutex, uint32_t thread)
{
    uint32_t holding = 0;
    const int32_t result = kit::ReleaseMutex(mutex, thread, &holding);
    if (result == ResultFailed)
        ostrin::LogLine("ostrin: thread %u released a mutex held by thread %u", thread, holding);
    return result;
}

} // extern "C"
