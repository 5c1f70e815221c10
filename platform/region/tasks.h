// Region tasks: one per conversation, known to the connector by its token.
//
// A task holds what lives between the calls of its conversation: the program
// it attached, the outputs of the current exchange (region memory the
// connector reads until the task's next call), the netname INIT handed over,
// and the push in progress, which one of the region's pushers makes. The
// host makes one task's calls one at a time (the conversation's, then
// request 5's CLOSE), so a task needs no lock of its own; the table that
// finds it by token has a lock for each part.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <future>

#include "platform/region/programs.h"

namespace region {

struct Task {
    uint32_t token = 0;
    char *netname = nullptr; // taken over from INIT; released with QxFree
    std::optional<Bytes> program;
    Exchange exchange;
    size_t nextPart = 0;
    std::future<void> push; // ready once the push has made its last send

    Task() = default;
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;
    ~Task();

    // Waits until the push in progress, if any, has made its last send.
    void FinishPush();
};

// A new task under a token that no open task has, never 0.
Task &OpenTask();
Task *FindTask(uint32_t token);
std::unique_ptr<Task> RemoveTask(uint32_t token);

// For tests: how many tasks are open.
size_t OpenTaskCount();

} // namespace region
