// What the trace tests share: a trace line written as the connector writes
// one, and work run aside that must not wait for its destination.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <functional>
#include <future>

#include "host/host_services.h"
#include "tests/support/loopback_peer.h"

namespace runtime_test {

inline int32_t WriteTraceLine(const char *file, const char *format, ...) QX_PRINTF_FORMAT(2, 3);
inline int32_t WriteTraceLine(const char *file, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int32_t result = QxFormatAndWriteV(file, 0, format, args);
    va_end(args);
    return result;
}

// Work that must not wait for a destination, run aside: true when it ended
// within the bound. Work that waits anyway is freed by `unblock`, called
// until it ends, so that the test can fail instead of hanging. Given a count
// of the work's steps, work that took another step within each bound is
// slow (a sanitizer's build on a loaded machine), not waiting: only a whole
// bound without a step is a wait.
inline bool EndsWithoutWaiting(const std::function<void()> &work, const std::function<void()> &unblock,
                               const std::atomic<size_t> *steps = nullptr)
{
    std::future<void> done = std::async(std::launch::async, work);
    for (size_t seen = steps != nullptr ? steps->load() : 0;;) {
        if (done.wait_for(loopback::generous) == std::future_status::ready)
            return true;
        if (steps == nullptr || steps->load() == seen)
            break;
        seen = steps->load();
    }
    while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        unblock();
    return false;
}

} // namespace runtime_test
