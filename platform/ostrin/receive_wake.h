// Ending a waiting receive from another thread without a descriptor of the
// conversation's own.
//
// A waiting receive is one blocking recv() on the conversation's socket,
// which waits and reads at once. The host owns one signal, whose handler
// does nothing and does not restart what it interrupts, and a receiving
// thread never blocks it, so the signal ends the recv() with EINTR. A waker
// leaves its pending work first and then, under the conversation's wait
// lock, signals the thread that has said it is waiting there, and goes on
// signalling, a round at a time, until that thread says it has stopped: a
// signal that lands after the receive looked for pending work but before
// its recv() began is spent on the handler, and only a later one ends the
// wait. The waker holds the lock while it signals and the receiver says it
// has stopped under the same lock, so a thread that has stopped waiting is
// never signalled, and no other call it makes can be cut short by a
// wake-up.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace ostrin {

struct HostConversation;

// The signal that ends a wait; its handler is in place once this returns.
int WakeSignal();

// Called on the receiving thread: says that it waits on the conversation.
// False, and nothing recorded, when work or the host's shutdown already
// stands, so the receive takes that instead of waiting.
bool BeginWait(HostConversation &conversation);

// Waits for bytes and reads up to room of them, as a blocking recv() does:
// the socket's receive time-out ends it with -1 and EAGAIN, a wake-up with
// -1 and EINTR. Between BeginWait and EndWait only.
ssize_t WaitAndReceive(HostConversation &conversation, uint8_t *into, size_t room);

void EndWait(HostConversation &conversation);

// Signals the conversation's waiting receive once, if it waits, and returns
// at once: the first step of waking many, each then woken by WakeWaiter.
void SignalWaiter(HostConversation &conversation);

// Ends the conversation's wait, if it waits, and returns once the receive
// has stopped waiting; its pending work is left before this is called.
void WakeWaiter(HostConversation &conversation);

} // namespace ostrin
