// The host mutex (QxMutex): re-entrant for its holder, ready when all zero,
// and a waiter sleeps until the holder lets go.
//
// words[0] is the holding thread (0: free), words[1] how often it holds it,
// words[2] how many threads sleep on it, so an uncontended release wakes
// nobody and makes no system call. A holder's thread identifier is never 0.
#pragma once

#include <cstdint>

#include "host/host_services.h"

namespace kit {

// Takes the mutex for thread, or once more when thread holds it already;
// waits while another thread holds it. ResultBadParameter without a mutex
// or with thread 0.
int32_t AcquireMutex(QxMutex *mutex, uint32_t thread);

// Lets go of one acquisition; the last wakes a waiter. ResultFailed, with
// the mutex as it was, when thread does not hold it (holder, when given,
// gets the thread that does: 0 when none); ResultBadParameter without a
// mutex.
int32_t ReleaseMutex(QxMutex *mutex, uint32_t thread, uint32_t *holder = nullptr);

} // namespace kit
