// Ending a waiting receive from another thread without a descriptor of the
// conversation's own.
//
// The host owns one signal, whose handler does nothing and does not restart
// what it interrupts. A receiving thread keeps the signal
// blocked, except inside the one ppoll() on its socket where it waits. A
// waker leaves its pending work first and then, under the conversation's
// wait lock, signals the thread that has said it is waiting there. A signal
// that comes after the receive looked for pending work but before it waits
// stays pending on the thread and ends the ppoll() at once, so no wake-up is
// lost; and a thread that has stopped waiting is never signalled, since it
// says so under the same lock.
#pragma once

#include <poll.h>
#include <signal.h>
#include <time.h>

namespace ostrin {

struct HostConversation;

// The signal that ends a wait; its handler is in place once this returns.
int WakeSignal();

// Called on the receiving thread: says that it waits on the conversation.
// False, and nothing recorded, when work or the host's shutdown already
// stands, so the receive takes that instead of waiting.
bool BeginWait(HostConversation &conversation);

// Waits for the socket as poll() does, for left (null: for ever) or until a
// wake-up, which ends the wait with -1 and EINTR. Between BeginWait and
// EndWait only.
int WaitOnSocket(HostConversation &conversation, short events, const timespec *left);

void EndWait(HostConversation &conversation);

// Ends the conversation's wait, if it waits; its pending work is left
// before this is called.
void WakeWaiter(HostConversation &conversation);

} // namespace ostrin
