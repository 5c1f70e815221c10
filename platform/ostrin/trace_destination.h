// A trace file as the passes know it: its name, its state for the callers
// that trace to it, and its destination, which only a pass (holding the
// trace output's pass lock) touches: see trace_destination.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/ostrin/held_output.h"
#include "platform/ostrin/trace_files.h"

namespace ostrin {

enum class FileState { Closed, Open, Failed };

struct TraceFile {
    TraceFile(std::string named, bool standard) : name(std::move(named)), isStandardOutput(standard) {}

    const std::string name; // as the log names it
    const bool isStandardOutput;
    std::atomic<FileState> state{FileState::Closed};
    // A write that no call for this file made (a pass's) failed: the file's
    // next call returns it.
    std::atomic<bool> failureUnreported{false};
    // Left out by callers for want of a block, not yet counted by a pass.
    std::atomic<uint64_t> leftOutLines{0};
    std::atomic<uint64_t> leftOutBytes{0};

    // A pass's own.
    OutputTarget target;
    HeldText held{traceHeldBound}; // what the destination has not taken yet
    std::unique_ptr<char[]> out;   // what this pass has for the file
    size_t outUsed = 0;
    bool regular = false; // a regular file: rotated at the size
    uint64_t size = 0;    // what a regular file holds
    bool failureLogged = false;
    bool rotationFailureLogged = false;
    bool rotationStopped = false; // its name could not be opened again after a rotation
    // When the destination took the last of what it held while lines were
    // being left out; 0: not yet. Lines traced before then are left out
    // too, and the count is told by the first pass that began after it.
    uint64_t caughtUpAt = 0;
};

// The stamp of an entry: lines of all threads go out in its order.
uint64_t TraceStamp();

// Under the pass lock. Text of whole lines, traced before `cut` (when the
// pass began), goes to the file after what it holds, without waiting for it;
// the count of lines left out is told at the end of a pass (atTheEnd). False
// when a write failed (logged once per file).
bool Emit(TraceFile &file, std::string_view text, uint64_t cut, bool atTheEnd = true);

// Under the pass lock. What the pass gathered for the file goes out.
bool WriteOut(TraceFile &file, uint64_t cut, bool atTheEnd = true);

// Under the pass lock: one entry into what the pass gathers for its file.
void Gather(TraceFile &file, std::string_view text, uint64_t cut);

// Under the pass lock: the file opened again by its name after a rotation
// by someone else (SIGHUP); one that could not be opened is tried again.
void Reopen(TraceFile &file);

// Under the pass lock and the files' lock: a closed file opened at its first
// use; one that cannot be opened is logged once and left failed.
void OpenClosed(TraceFile &file);

// Under the pass lock, at the end: what the destination holds goes out while
// it takes some; what it never takes is counted in the log.
void Drain(TraceFile &file);

} // namespace ostrin
