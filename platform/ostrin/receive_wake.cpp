// The wake-up signal of waiting receives, and the wake descriptor of a
// waiting send.
#include "platform/ostrin/receive_wake.h"

#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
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

// A thread may have been started with the wake-up blocked; its first wait
// lets it in for good, so no wait of its own costs a change of mask.
thread_local bool wakeLetIn = false;

void LetWakeIn()
{
    if (wakeLetIn)
        return;
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, WakeSignal());
    pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
    wakeLetIn = true;
}

// How long a waker waits for the receive to stop before it signals again:
// long enough for a woken thread to be scheduled, short enough that a
// signal spent before the recv() costs the waker little.
constexpr std::chrono::milliseconds signalRound{1};

void SignalIfWaiting(HostConversation &conversation)
{
    if (conversation.waiting)
        pthread_kill(conversation.waiter, WakeSignal());
}

} // namespace

int WakeSignal()
{
    static const int wake = InstallWakeSignal();
    return wake;
}

bool BeginWait(HostConversation &conversation)
{
    LetWakeIn();
    std::lock_guard guard(conversation.waitLock);
    if (conversation.pending.load() != 0 || Runtime::Instance().ShuttingDown())
        return false;
    conversation.waiter = pthread_self();
    conversation.waiting = true;
    ++conversation.waits;
    return true;
}

ssize_t WaitAndReceive(HostConversation &conversation, uint8_t *into, size_t room)
{
    return recv(conversation.socket, into, room, 0);
}

void EndWait(HostConversation &conversation)
{
    {
        std::lock_guard guard(conversation.waitLock);
        conversation.waiting = false;
    }
    conversation.waitEnded.notify_all();
}

void SignalWaiter(HostConversation &conversation)
{
    std::lock_guard guard(conversation.waitLock);
    SignalIfWaiting(conversation);
}

void WakeWaiter(HostConversation &conversation)
{
    std::unique_lock guard(conversation.waitLock);
    // A waker on the receiving thread itself finds no wait, and returns. A
    // later wait of the same receive is not this waker's to end: its work
    // was taken when the one it found stopped.
    const uint64_t found = conversation.waits;
    const auto stopped = [&] { return !conversation.waiting || conversation.waits != found; };
    while (!stopped()) {
        SignalIfWaiting(conversation);
        conversation.waitEnded.wait_for(guard, signalRound, stopped);
    }
}

int BeginSendWait(HostConversation &conversation)
{
    const int descriptor = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::lock_guard guard(conversation.waitLock);
    conversation.sendWake = descriptor;
    return descriptor;
}

void ClearSendWake(int descriptor)
{
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = read(descriptor, &count, sizeof count);
}

void EndSendWait(HostConversation &conversation)
{
    std::lock_guard guard(conversation.waitLock);
    if (conversation.sendWake >= 0)
        close(conversation.sendWake);
    conversation.sendWake = -1;
}

void WakeSender(HostConversation &conversation)
{
    std::lock_guard guard(conversation.waitLock);
    if (conversation.sendWake < 0)
        return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(conversation.sendWake, &one, sizeof one);
}

} // namespace ostrin
