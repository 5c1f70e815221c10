// The trace files: each thread's blocks, the passes that write them out in
// the order of their stamps, and the flusher that bounds how long a line
// waits. What a pass does to a file's destination is trace_destination.cpp.
//
// Locks, in the order they may be taken: a pass's (passLock: the only one
// that touches a destination), the files' (filesLock: the map of names),
// the threads' register (registryLock), one thread's block (its own lock,
// which only a pass shares, a moment each pass), the free blocks'. The
// flusher's wakeLock is taken alone.
#include "platform/ostrin/trace_files.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <queue>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "host/host_services.h"
#include "platform/ostrin/host_log.h"
#include "platform/ostrin/trace_destination.h"

namespace ostrin {

namespace {

constexpr size_t blockBytes = 64 * 1024;

// A pass comes at once when so many blocks have filled since the last.
constexpr size_t urgentBlocks = 4;

// How far ahead of its last entry a thread asks for its block's memory.
constexpr size_t prefetchedBytes = 256;

// A call that fills so many blocks writes them out itself.
constexpr unsigned sealsBeforeWritingOut = 8;

// Free blocks kept for the next lines; more go back to the heap.
constexpr size_t keptFreeBlocks = 64;

// A second SIGTERM writes the blocks only if no pass holds the files for
// more than so many tries, a millisecond apart.
constexpr int triesForTheLock = 100;

// Whole entries, each a head and its text, written by one thread.
struct TraceBlock {
    TraceBlock *next = nullptr;
    size_t used = 0;
    size_t read = 0; // a pass's: the entries before it are out
    char text[blockBytes];
};

struct EntryHead {
    uint64_t stamp;
    TraceFile *file;
    size_t length;
};

constexpr size_t headBytes = sizeof(EntryHead);
static_assert(traceBlockRoom + headBytes <= blockBytes);

// A chain of blocks, oldest first.
struct BlockChain {
    TraceBlock *first = nullptr;
    TraceBlock *last = nullptr;

    void Append(TraceBlock *block)
    {
        block->next = nullptr;
        (last != nullptr ? last->next : first) = block;
        last = block;
    }
    void Append(BlockChain &chain)
    {
        if (chain.first == nullptr)
            return;
        (last != nullptr ? last->next : first) = chain.first;
        last = chain.last;
        chain = {};
    }
    TraceBlock *TakeFirst()
    {
        TraceBlock *block = first;
        first = block->next;
        if (first == nullptr)
            last = nullptr;
        return block;
    }
};

} // namespace

// A lock held for a moment: by its thread while it writes an entry, and by
// a pass while it takes the thread's blocks, so it is mostly free and never
// sleeps in the kernel.
class BlockLock {
public:
    void lock()
    {
        while (locked_.exchange(true, std::memory_order_acquire))
            while (locked_.load(std::memory_order_relaxed))
                std::this_thread::yield();
    }
    void unlock() { locked_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> locked_{false};
};

struct ThreadTrace {
    BlockLock lock; // its thread's, and a pass's while it takes the blocks
    TraceBlock *filling = nullptr; // under lock
    BlockChain sealed;             // under lock: full blocks
    std::atomic<bool> holding{false}; // entries no pass has taken
    bool ended = false; // under registryLock: its thread is gone
    BlockChain taken;   // a pass's: entries taken, not yet out
};

namespace {

struct TraceOutput {
    std::mutex passLock;
    std::mutex filesLock;
    // Never erased, so a file found once stays found.
    std::map<std::string, TraceFile, std::less<>> files;
    TraceFile standardOutput{"standard output", true};

    std::mutex registryLock;
    std::vector<ThreadTrace *> threads;

    std::mutex freeLock;
    TraceBlock *freeBlocks = nullptr;
    size_t freeCount = 0;
    std::atomic<size_t> blocksInUse{0};

    std::mutex wakeLock; // the flusher's
    std::condition_variable wake;
    std::thread flusher;
    std::chrono::milliseconds bound = traceFlushBound;
    bool urgent = false;   // blocks fill: a pass now
    bool stopping = false; // the flusher is being stopped: none is started meanwhile
    std::atomic<bool> pending{false}; // some thread holds entries, or a file text
    std::atomic<size_t> sealedSincePass{0};
    std::atomic<bool> writeThrough{false}; // the process is ending, or no flusher could start
};

// Never destroyed: a region's own thread may still trace while the process
// ends, after the last flush.
TraceOutput &Output()
{
    static TraceOutput &output = *new TraceOutput;
    return output;
}

// What a thread knows of the trace: its blocks, registered at its first
// line, and the last file it found. Read on every line, so it is plain data
// in the thread's own static storage; the thread's end is told through a
// key of its own, and a pass frees the blocks once their lines are out.
struct ThreadSlot {
    ThreadTrace *trace;
    TraceFile *lastFile;
};
__attribute__((tls_model("initial-exec"))) constinit thread_local ThreadSlot threadSlot{nullptr, nullptr};

void EndThread(void *ended)
{
    TraceOutput &output = Output();
    std::lock_guard guard(output.registryLock);
    static_cast<ThreadTrace *>(ended)->ended = true;
}

pthread_key_t ThreadEndKey()
{
    static const pthread_key_t key = [] {
        pthread_key_t made{};
        pthread_key_create(&made, EndThread);
        return made;
    }();
    return key;
}

ThreadTrace *ThisThread()
{
    if (threadSlot.trace == nullptr) {
        auto *trace = new (std::nothrow) ThreadTrace;
        if (trace == nullptr)
            return nullptr;
        TraceOutput &output = Output();
        {
            std::lock_guard guard(output.registryLock);
            output.threads.push_back(trace);
        }
        pthread_setspecific(ThreadEndKey(), trace);
        threadSlot.trace = trace;
    }
    return threadSlot.trace;
}

TraceBlock *TakeFreeBlock(TraceOutput &output)
{
    {
        std::lock_guard guard(output.freeLock);
        if (TraceBlock *block = output.freeBlocks; block != nullptr) {
            output.freeBlocks = block->next;
            --output.freeCount;
            block->used = block->read = 0;
            return block;
        }
    }
    if (output.blocksInUse.fetch_add(1) >= traceBlockBound / blockBytes) {
        output.blocksInUse.fetch_sub(1);
        return nullptr;
    }
    auto *block = new (std::nothrow) TraceBlock;
    if (block == nullptr)
        output.blocksInUse.fetch_sub(1);
    return block;
}

void GiveBack(TraceOutput &output, TraceBlock *block)
{
    {
        std::lock_guard guard(output.freeLock);
        if (output.freeCount < keptFreeBlocks) {
            block->next = output.freeBlocks;
            output.freeBlocks = block;
            ++output.freeCount;
            return;
        }
    }
    delete block;
    output.blocksInUse.fetch_sub(1);
}

void StartFlusher(TraceOutput &output);

// Under wakeLock: the flusher comes, started if none runs yet.
void CallFlusher(TraceOutput &output)
{
    if (output.flusher.joinable())
        output.wake.notify_one();
    else if (!output.stopping && !output.writeThrough.load())
        StartFlusher(output);
}

// Something waits for a pass: the flusher comes within its bound.
void NotePending(TraceOutput &output)
{
    if (output.pending.exchange(true))
        return;
    std::lock_guard guard(output.wakeLock);
    CallFlusher(output);
}

// Blocks fill: the flusher comes now, so that the free ones do not run out.
void NoteSealed(TraceOutput &output)
{
    if (output.sealedSincePass.fetch_add(1) + 1 != urgentBlocks)
        return;
    std::lock_guard guard(output.wakeLock);
    output.urgent = true;
    CallFlusher(output);
}

// Under passLock and registryLock: the thread's blocks become the pass's.
void TakeBlocks(ThreadTrace &thread)
{
    std::lock_guard guard(thread.lock);
    thread.taken.Append(thread.sealed);
    if (thread.filling != nullptr) {
        if (thread.filling->used != 0)
            thread.taken.Append(std::exchange(thread.filling, nullptr));
    }
    thread.holding.store(false);
}

// Under passLock: the next entry of a thread's taken blocks, null when none
// is left; blocks read to their end go back.
const EntryHead *NextEntry(TraceOutput &output, ThreadTrace &thread, EntryHead &head)
{
    while (thread.taken.first != nullptr) {
        TraceBlock *block = thread.taken.first;
        if (block->read < block->used) {
            std::memcpy(&head, block->text + block->read, headBytes);
            return &head;
        }
        GiveBack(output, thread.taken.TakeFirst());
    }
    return nullptr;
}

// Entries of one stamp go out thread by thread: a call's entries share one
// stamp, and another thread's entry of the same stamp never comes between.
struct Source {
    uint64_t stamp;
    ThreadTrace *thread;
    bool operator>(const Source &other) const
    {
        return stamp != other.stamp ? stamp > other.stamp : std::greater<>()(thread, other.thread);
    }
};

// Under passLock. Every entry stamped before the pass began goes to its
// file, in the order of the stamps; later ones wait for the next pass. An
// entry stamped earlier is in its thread's blocks by now: its thread held
// its own lock from the stamp to the entry's end, and the pass takes that
// lock after it has read the clock.
void RunPass(TraceOutput &output)
{
    const uint64_t cut = TraceStamp();
    output.pending.store(false);
    output.sealedSincePass.store(0);
    std::vector<ThreadTrace *> sources;
    {
        std::lock_guard guard(output.registryLock);
        auto &threads = output.threads;
        for (size_t i = 0; i < threads.size();) {
            ThreadTrace *thread = threads[i];
            if (thread->holding.load())
                TakeBlocks(*thread);
            if (thread->taken.first != nullptr) {
                sources.push_back(thread);
            } else if (thread->ended) {
                // Its thread is gone: nothing else takes its lock, and its
                // key's value went with it.
                if (thread->filling != nullptr)
                    GiveBack(output, thread->filling);
                delete thread;
                threads[i] = threads.back();
                threads.pop_back();
                continue;
            }
            ++i;
        }
    }
    std::priority_queue<Source, std::vector<Source>, std::greater<>> next;
    EntryHead head{};
    for (ThreadTrace *thread : sources)
        if (NextEntry(output, *thread, head) != nullptr)
            next.push({head.stamp, thread});
    bool later = false;
    while (!next.empty()) {
        const Source source = next.top();
        next.pop();
        if (source.stamp >= cut) {
            later = true;
            continue;
        }
        TraceBlock *block = source.thread->taken.first;
        std::memcpy(&head, block->text + block->read, headBytes);
        Gather(*head.file, std::string_view(block->text + block->read + headBytes, head.length), cut);
        block->read += headBytes + head.length;
        if (NextEntry(output, *source.thread, head) != nullptr)
            next.push({head.stamp, source.thread});
    }
    bool holding = false;
    auto writeOut = [&](TraceFile &file) {
        if (!WriteOut(file, cut))
            file.failureUnreported.store(true);
        holding = holding || file.held.Holding() || file.held.LeavingOut();
    };
    {
        std::lock_guard guard(output.filesLock);
        writeOut(output.standardOutput);
        for (auto &[name, file] : output.files)
            writeOut(file);
    }
    if (later || holding)
        NotePending(output);
}

// Under passLock, at the end: every file's text goes out, waiting for each
// destination while it takes some; what one still refuses is counted.
void DrainAll(TraceOutput &output)
{
    RunPass(output);
    RunPass(output); // what was stamped as the first began
    std::lock_guard guard(output.filesLock);
    Drain(output.standardOutput);
    for (auto &[name, file] : output.files)
        Drain(file);
    output.pending.store(false);
}

void RunFlusher()
{
    TraceOutput &output = Output();
    std::unique_lock guard(output.wakeLock);
    for (;;) {
        output.wake.wait(guard, [&] { return output.pending.load() || output.urgent || output.stopping; });
        if (!output.urgent)
            output.wake.wait_for(guard, output.bound, [&] { return output.urgent || output.stopping; });
        if (output.stopping)
            return; // whoever stops it flushes
        output.urgent = false;
        guard.unlock();
        {
            std::lock_guard pass(output.passLock);
            RunPass(output);
        }
        guard.lock();
    }
}

// Under wakeLock. The flusher takes no signal: ostrin-host takes them all
// on its control thread, and the first trace line may come before it has
// blocked them.
void StartFlusher(TraceOutput &output)
{
    sigset_t all;
    sigset_t kept;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &kept);
    try {
        output.flusher = std::thread(RunFlusher);
    } catch (const std::system_error &error) {
        LogLine("ostrin: cannot start the trace flusher, trace lines are written at once: %s", error.what());
        output.writeThrough.store(true);
    }
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
}

// Leaves output.stopping set: the caller flushes, then clears it.
void JoinFlusher(TraceOutput &output)
{
    std::thread flusher;
    {
        std::lock_guard guard(output.wakeLock);
        output.stopping = true;
        flusher = std::move(output.flusher);
    }
    output.wake.notify_all();
    if (flusher.joinable())
        flusher.join();
}

void StopStopping(TraceOutput &output)
{
    std::lock_guard guard(output.wakeLock);
    output.stopping = false;
}

// A normal end of the process loses nothing a destination takes; whatever
// is traced after it goes straight out.
struct FlushAtExit {
    ~FlushAtExit()
    {
        TraceOutput &output = Output();
        JoinFlusher(output);
        {
            std::lock_guard pass(output.passLock);
            output.writeThrough.store(true);
            DrainAll(output);
        }
        StopStopping(output);
    }
} flushAtExit;

// The file of a name, opened on first use; null when it cannot be. A thread
// remembers the last file it found.
TraceFile *Find(const char *name)
{
    TraceOutput &output = Output();
    TraceFile *file = nullptr;
    TraceFile *lastFile = threadSlot.lastFile;
    if (name == nullptr)
        file = &output.standardOutput;
    else if (lastFile != nullptr && lastFile->name == name)
        file = lastFile;
    if (file == nullptr) {
        std::lock_guard guard(output.filesLock);
        auto found = output.files.find(std::string_view(name));
        if (found == output.files.end())
            found = output.files.try_emplace(name, name, false).first;
        file = &found->second;
    }
    if (file->state.load() == FileState::Closed) {
        std::lock_guard pass(output.passLock);
        std::lock_guard guard(output.filesLock);
        OpenClosed(*file);
    }
    if (name != nullptr)
        threadSlot.lastFile = file;
    return file->state.load() == FileState::Open ? file : nullptr;
}

} // namespace

TraceWriter::TraceWriter(const char *file) : file_(Find(file))
{
    if (file_ == nullptr)
        return;
    if (file_->failureUnreported.load(std::memory_order_relaxed) && file_->failureUnreported.exchange(false))
        failedEarlier_ = true;
    thread_ = ThisThread();
    if (thread_ != nullptr)
        thread_->lock.lock();
    stamp_ = 0; // a pass may have come meanwhile
}

TraceWriter::~TraceWriter()
{
    if (thread_ == nullptr)
        return;
    thread_->lock.unlock();
    TraceOutput &output = Output();
    if (output.writeThrough.load()) {
        std::lock_guard pass(output.passLock);
        RunPass(output);
    } else if (began_) {
        NotePending(output);
    }
}

int32_t TraceWriter::Result()
{
    // What a pass of this call's own met is this call's failure.
    if (wroteOut_ && file_->failureUnreported.exchange(false))
        failed_ = true;
    return failed_ || failedEarlier_ ? ResultFailed : ResultOk;
}

void TraceWriter::Seal()
{
    TraceBlock *full = std::exchange(thread_->filling, nullptr);
    thread_->sealed.Append(full);
    NoteSealed(Output());
    if (++sealed_ % sealsBeforeWritingOut == 0)
        WriteOutNow();
}

// A call that fills block after block (a dump of a large packet) writes
// them out itself, after every line traced before them, rather than hold
// more of the blocks that all threads share.
void TraceWriter::WriteOutNow()
{
    TraceOutput &output = Output();
    thread_->lock.unlock();
    {
        std::lock_guard pass(output.passLock);
        RunPass(output);
    }
    thread_->lock.lock();
    stamp_ = 0; // a pass came meanwhile
    wroteOut_ = true;
}

std::span<char> TraceWriter::Space(size_t room)
{
    if (thread_ == nullptr || room > traceBlockRoom)
        return {};
    TraceBlock *block = thread_->filling;
    if (block != nullptr && headBytes + room > blockBytes - block->used) {
        Seal();
        block = nullptr;
    }
    if (block == nullptr) {
        block = TakeFreeBlock(Output());
        if (block == nullptr)
            return {};
        thread_->filling = block;
    }
    return {block->text + block->used + headBytes, blockBytes - block->used - headBytes};
}

void TraceWriter::Commit(size_t filled)
{
    if (filled == 0)
        return;
    TraceBlock &block = *thread_->filling;
    // Every entry of one call has the stamp of its first, under one hold of
    // the thread's lock: a pass takes all of them or none, so a dump longer
    // than a block is never split between two passes, nor between a file
    // and its rotated name.
    if (stamp_ == 0)
        stamp_ = TraceStamp();
    const EntryHead head{stamp_, file_, filled};
    std::memcpy(block.text + block.used, &head, headBytes);
    block.used += headBytes + filled;
    // The next lines' memory was last read by a pass on another processor:
    // asked for now, it is this one's by the time the next line comes.
    for (size_t ahead = 0; ahead < prefetchedBytes && block.used + ahead < blockBytes; ahead += 64)
        __builtin_prefetch(block.text + block.used + ahead, 1);
    if (!thread_->holding.load(std::memory_order_relaxed)) {
        thread_->holding.store(true);
        began_ = true;
    }
}

void TraceWriter::LeaveOutLines(uint64_t lines, uint64_t bytes)
{
    file_->leftOutBytes.fetch_add(std::max<uint64_t>(bytes, 1));
    file_->leftOutLines.fetch_add(lines);
    began_ = true; // a pass counts them
}

void TraceWriter::LeaveOut(std::string_view text)
{
    const auto lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
    LeaveOutLines(std::max<uint64_t>(lines, 1), text.size());
}

void TraceWriter::Write(std::string_view text)
{
    if (text.empty())
        return;
    if (const std::span<char> space = Space(text.size()); !space.empty()) {
        std::memcpy(space.data(), text.data(), text.size());
        Commit(text.size());
        return;
    }
    if (thread_ != nullptr && text.size() <= traceBlockRoom) {
        LeaveOut(text); // no block to be had
        return;
    }
    // Larger than a block: after every line traced before it, at once.
    TraceOutput &output = Output();
    if (thread_ != nullptr)
        thread_->lock.unlock();
    {
        std::lock_guard pass(output.passLock);
        RunPass(output);
        if (!Emit(*file_, text, TraceStamp()))
            failed_ = true;
    }
    if (thread_ != nullptr)
        thread_->lock.lock();
    stamp_ = 0; // a pass came meanwhile
    wroteOut_ = true;
}

void FlushTraceFiles()
{
    TraceOutput &output = Output();
    std::lock_guard pass(output.passLock);
    RunPass(output);
}

void ReopenTraceFiles()
{
    TraceOutput &output = Output();
    std::lock_guard pass(output.passLock);
    RunPass(output);
    std::lock_guard guard(output.filesLock);
    for (auto &[name, file] : output.files)
        Reopen(file);
}

void FlushTraceFilesAtOnce()
{
    TraceOutput &output = Output();
    std::unique_lock pass(output.passLock, std::try_to_lock);
    for (int tries = 1; !pass.owns_lock() && tries < triesForTheLock; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pass.try_lock();
    }
    if (pass.owns_lock())
        RunPass(output);
}

void CloseTraceFiles()
{
    TraceOutput &output = Output();
    JoinFlusher(output);
    {
        std::lock_guard pass(output.passLock);
        DrainAll(output);
        std::lock_guard guard(output.filesLock);
        auto close = [](TraceFile &file) {
            file.state.store(FileState::Closed);
            file.target = OutputTarget();
            file.regular = false;
            file.size = 0;
            file.failureLogged = false;
            file.rotationFailureLogged = false;
            file.rotationStopped = false;
            file.failureUnreported.store(false);
        };
        close(output.standardOutput);
        for (auto &[name, file] : output.files)
            close(file);
    }
    StopStopping(output);
}

void SetTraceFlushBound(std::chrono::milliseconds bound)
{
    TraceOutput &output = Output();
    std::lock_guard guard(output.wakeLock);
    output.bound = bound;
}

} // namespace ostrin
