// The trace files behind QxFormatAndWriteV and QxHexDump: each named file
// opened on first use, kept open and appended to, and standard output for
// the trace that names no file.
//
// A trace of every packet is many small lines; each file gathers them in a
// block of its own, allocated once, and the block goes to the file when the
// next text would not fit, at a flush, or when a small flusher thread finds
// it has waited traceFlushBound. So a line costs a copy, not a system call,
// and still reaches its file soon after it was written.
//
// Conversations hold no descriptor of their own: a file is known by its name
// here, so a rotation's reopen changes it for every conversation at once.
//
// No trace call waits for its destination (held_output.h): a FIFO is opened
// without waiting for a reader, and a pipe, FIFO or terminal that does not
// take its text holds up to traceHeldBound of it; past that, lines are left
// out until it has taken what it held, and then one line, in the log and in
// the trace, says how many.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string_view>

namespace ostrin {

struct TraceFile;

// The longest a line waits in its file's block before the flusher writes it.
inline constexpr std::chrono::milliseconds traceFlushBound{100};

// The most text a trace file holds that its destination has not taken.
inline constexpr size_t traceHeldBound = 256 * 1024;

// One run of text to one trace file, whole: the trace lock is held for the
// destination's life, so lines of other threads never land inside it.
class TraceDestination {
public:
    // file null: standard output.
    explicit TraceDestination(const char *file);
    TraceDestination(const TraceDestination &) = delete;
    TraceDestination &operator=(const TraceDestination &) = delete;

    // False when the file could not be opened (logged when that happened).
    bool Usable() const { return file_ != nullptr; }

    // Into the block; what it holds is written first when the text does not
    // fit, and a text larger than the block goes straight to the file.
    void Write(std::string_view text);

    // The free end of the block, at least `room` characters, what it holds
    // written first when need be; empty when the block cannot hold that
    // much. Commit says how much of it was filled.
    std::span<char> Space(size_t room);
    void Commit(size_t filled);

    // A write of this run failed.
    bool Failed() const { return failed_; }
    // ResultOk, or ResultFailed when a write of this file failed, in this
    // run or at a flush since the file's last call.
    int32_t Result() const;

private:
    std::unique_lock<std::mutex> guard_;
    TraceFile *file_ = nullptr;
    bool failed_ = false;
    bool failedEarlier_ = false;
};

// Writes every block out now, as far as each destination takes it (tests, a
// conversation's end).
void FlushTraceFiles();

// For a process that ends at once (a second SIGTERM): writes what each
// destination takes now, if the trace lock comes free within a short bound,
// and otherwise nothing.
void FlushTraceFilesAtOnce();

// Opens every trace file again by its name, after a rotation renamed it:
// what its block holds goes to the file it was written for first, and a
// destination's run of lines is never split across the two (it holds the
// lock). A file that cannot be opened again is logged and keeps the one it
// had; one that could not be opened before is tried again (SIGHUP).
void ReopenTraceFiles();

// Flushes and closes every trace file and stops the flusher (tests, a new
// configuration, the host's end): each destination is waited for while it
// takes text; what one still refuses is counted in the log.
void CloseTraceFiles();

// How long the flusher lets a line wait (tests lengthen it, to see the
// other flushes alone).
void SetTraceFlushBound(std::chrono::milliseconds bound);

} // namespace ostrin
