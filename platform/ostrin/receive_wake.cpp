// The wake-up signal of waiting receives.
#include "platform/ostrin/receive_wake.h"

#include <pthread.h>

#include <mutex>

#include "platform/ostrin/host_runtime.h"

namespace ostrin {

namespace {

void IgnoreWake(int) {}

// SIGURG: nothing else sends it to the host, which never asks for a
// socket's out-of-band signal. Being a standard signal it cannot fail to be
// sent for want of queue room, as a real-time one can when thousands of
// waiting receives are woken at once, and many wake-ups of one wait make
// one pending signal.
int InstallWakeSignal()
{
    const int wake = SIGURG;
    struct sigaction action {};
    action.sa_handler = IgnoreWake;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: the wait must end, not resume
    sigaction(wake, &action, nullptr);
    return wake;
}

// The receiving thread's mask inside its wait: the one it had, with the
// wake-up let in. Outside the wait the wake-up stays blocked, so one that
// comes early waits for the ppoll() instead of being spent elsewhere.
struct WaitingThread {
    bool ready = false;
    sigset_t waitMask{};
};

thread_local WaitingThread waitingThread;

const sigset_t &WaitMask()
{
    if (!waitingThread.ready) {
        sigset_t wake;
        sigemptyset(&wake);
        sigaddset(&wake, WakeSignal());
        pthread_sigmask(SIG_BLOCK, &wake, &waitingThread.waitMask);
        sigdelset(&waitingThread.waitMask, WakeSignal());
        waitingThread.ready = true;
    }
    return waitingThread.waitMask;
}

} // namespace

int WakeSignal()
{
    static const int wake = InstallWakeSignal();
    return wake;
}

bool BeginWait(HostConversation &conversation)
{
    WaitMask();
    std::lock_guard guard(conversation.waitLock);
    if (conversation.pending.load() != 0 || Runtime::Instance().ShuttingDown())
        return false;
    conversation.waiter = pthread_self();
    conversation.waiting = true;
    return true;
}

int WaitOnSocket(HostConversation &conversation, short events, const timespec *left)
{
    pollfd watched{conversation.socket, events, 0};
    return ppoll(&watched, 1, left, &WaitMask());
}

void EndWait(HostConversation &conversation)
{
    std::lock_guard guard(conversation.waitLock);
    conversation.waiting = false;
}

void WakeWaiter(HostConversation &conversation)
{
    std::lock_guard guard(conversation.waitLock);
    if (!conversation.waiting)
        return;
    // One signal for each wait: a second waker finds nothing to do.
    conversation.waiting = false;
    pthread_kill(conversation.waiter, WakeSignal());
}

} // namespace ostrin
