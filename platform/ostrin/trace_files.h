// The trace files behind QxFormatAndWriteV and QxHexDump: each named file
// opened on first use, kept open and appended to, and standard output for
// the trace that names no file.
//
// Conversations trace at once without waiting for each other: each thread
// gathers its lines in blocks of its own, every line stamped with the
// monotonic clock, and takes no lock that another thread holds for long.
// A pass (the flusher's, within traceFlushBound of a line, or sooner when
// blocks fill; a flush's; a reopen's) takes the blocks of every thread and
// writes their lines to their files in the order of their stamps, so what
// one thread traced before another began is before it in the file, and a
// line, or a run of a dump's lines, is never split or mixed with another.
// A thread writes to a file itself only for a text larger than a block, or
// a call that fills many blocks (a dump of a large packet).
//
// No trace call waits for its destination (held_output.h): a FIFO is opened
// without waiting for a reader, and a pipe, FIFO or terminal that does not
// take its text holds up to traceHeldBound of it; past that, lines are left
// out until it has taken what it held, and then one line, in the log and in
// the trace, says how many. Lines for which no block is to be had (the
// passes fall behind by more than traceBlockBound) are left out and counted
// alike.
//
// A file that reaches [host] trace_max_size is rotated between lines
// (file_rotation.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace ostrin {

struct TraceFile;
struct ThreadTrace;

// The longest a line waits in its thread's block before a pass writes it.
inline constexpr std::chrono::milliseconds traceFlushBound{100};

// The most text a trace file holds that its destination has not taken.
inline constexpr size_t traceHeldBound = 256 * 1024;

// The most text all threads' blocks hold together before lines are left out.
inline constexpr size_t traceBlockBound = 32 * 1024 * 1024;

// The most one entry of a thread's block holds.
inline constexpr size_t traceBlockRoom = 64 * 1024 - 32;

// The calling thread's way into one trace file: what it writes goes into the
// thread's own block, in entries of whole lines.
class TraceWriter {
public:
    // file null: standard output.
    explicit TraceWriter(const char *file);
    TraceWriter(const TraceWriter &) = delete;
    TraceWriter &operator=(const TraceWriter &) = delete;
    ~TraceWriter();

    // False when the file could not be opened (logged when that happened).
    bool Usable() const { return file_ != nullptr; }

    // One entry of whole lines. A text larger than a block goes to the file
    // at once, after every line traced before it.
    void Write(std::string_view text);

    // The free end of the thread's block, at least `room` characters; empty
    // when no block can hold that much, or none is to be had. Commit makes
    // what was filled one entry.
    std::span<char> Space(size_t room);
    void Commit(size_t filled);

    // No block is to be had now: what is not written is left out, counted.
    void LeaveOut(std::string_view text);
    void LeaveOutLines(uint64_t lines, uint64_t bytes);

    // A write of this call failed.
    bool Failed() const { return failed_; }
    // ResultOk, or ResultFailed when a write of this file failed, in this
    // call or in a pass since the file's last call.
    int32_t Result();

private:
    void Seal();
    void WriteOutNow();

    TraceFile *file_ = nullptr;
    ThreadTrace *thread_ = nullptr;
    bool failed_ = false;
    bool failedEarlier_ = false;
    bool began_ = false; // this call gave the thread its first entry since a pass
    uint64_t stamp_ = 0; // of this call's entries
    unsigned sealed_ = 0; // blocks this call filled
    bool wroteOut_ = false; // this call ran a pass itself
};

// Writes every thread's lines out now, as far as each destination takes
// them (tests, a conversation's end).
void FlushTraceFiles();

// For a process that ends at once (a second SIGTERM): writes what each
// destination takes now, if no pass holds the files beyond a short bound,
// and otherwise nothing.
void FlushTraceFilesAtOnce();

// Opens every trace file again by its name, after a rotation renamed it:
// every line traced before goes to the file it was written for first, and
// no run of lines is split across the two. A file that cannot be opened
// again is logged and keeps the one it had; one that could not be opened
// before is tried again (SIGHUP).
void ReopenTraceFiles();

// Flushes and closes every trace file and stops the flusher (tests, a new
// configuration, the host's end): each destination is waited for while it
// takes text; what one still refuses is counted in the log. A file is opened
// again when it is next traced to.
void CloseTraceFiles();

// How long the flusher lets a line wait (tests lengthen it, to see the
// other flushes alone).
void SetTraceFlushBound(std::chrono::milliseconds bound);

} // namespace ostrin
