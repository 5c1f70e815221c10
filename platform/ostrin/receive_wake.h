// Ending a waiting receive, and a waiting send, from another thread.
//
// A receive waits without a descriptor of the conversation's own: a
// waiting receive is one blocking recv() on the conversation's socket,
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
//
// A send that waits for its peer to take bytes watches, beside the socket, a
// descriptor (an eventfd) that it holds for that wait alone, so a
// conversation holds one only while a peer holds its send up; a region's
// thread that sends directly is not the host's to signal. A waker leaves its
// reason first (an async close counted, the host's shutdown) and then, under
// the wait lock, makes the descriptor readable; the send publishes the
// descriptor under the same lock and looks for a reason after that, before
// each wait, so a reason left before the descriptor stood is seen, and one
// left after it wakes the wait.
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

// Called on the sending thread before its first wait: the descriptor to
// watch beside the socket, readable once a waker has been; -1 when the
// system gives none, and the send then waits on its time-out alone.
int BeginSendWait(HostConversation &conversation);

// The descriptor is readable again only after the next wake-up.
void ClearSendWake(int descriptor);

// The send waits no more: its descriptor goes.
void EndSendWait(HostConversation &conversation);

// Wakes the conversation's waiting send, if one waits, and returns at once;
// the reason is left before this is called.
void WakeSender(HostConversation &conversation);

} // namespace ostrin
