// The trace files: each thread's blocks, the passes that write them out in
// the order of their stamps, and the flusher that bounds how long a line
// waits.
//
// Locks, in the order they may be taken: a pass's (passLock: the only one
// that touches a destination), the files' (filesLock: the map of names),
// the threads' register (registryLock), one thread's block (its own lock,
// which only a pass shares, a moment each pass), the free blocks'. The
// flusher's wakeLock is taken alone.
#include "platform/ostrin/trace_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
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
#include "platform/ostrin/file_rotation.h"
#include "platform/ostrin/held_output.h"
#include "platform/ostrin/host_log.h"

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

// The text a pass gathers for one file before it writes it.
constexpr size_t outBytes = 64 * 1024;

// The host's end waits for a destination while it takes text, and gives it
// up once it has taken nothing for this long.
constexpr std::chrono::milliseconds patienceAtTheEnd{1000};

// A second SIGTERM writes the blocks only if no pass holds the files for
// more than so many tries, a millisecond apart.
constexpr int triesForTheLock = 100;

enum class FileState { Closed, Open, Failed };

// Whether the kernel keeps its clock with the processors' time-stamp
// counter: then the counter is the same on every processor and always
// goes forward, and reading it is cheaper than asking for the clock.
bool ClockIsTheCounter()
{
#if defined(__x86_64__)
    char source[32] = "";
    if (FILE *file = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "r")) {
        if (std::fgets(source, sizeof source, file) == nullptr)
            source[0] = '\0';
        std::fclose(file);
    }
    return std::strcmp(source, "tsc\n") == 0;
#else
    return false;
#endif
}

// The stamp of an entry: lines of all threads go out in its order. Every
// stamp of a process is of one kind, the counter's or the monotonic
// clock's. rdtscp waits for what came before it, so a line traced after
// another thread let go of a lock is stamped after that thread's lines.
uint64_t Now()
{
#if defined(__x86_64__)
    static const bool stampsAreTheCounter = ClockIsTheCounter();
    if (stampsAreTheCounter) {
        unsigned processor = 0;
        return __builtin_ia32_rdtscp(&processor);
    }
#endif
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

} // namespace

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

namespace {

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

// Under passLock. The first failure of each file is logged; a trace of
// every packet must not flood the log.
void WriteFailed(TraceFile &file, int error)
{
    if (!file.failureLogged)
        LogLine("ostrin: cannot write the trace to %s: %s", file.name.c_str(), std::strerror(error));
    file.failureLogged = true;
}

// Under passLock. Once the destination has taken all it held, after lines
// were left out, the count goes to the log and, where the lines are
// missing, into the trace itself.
bool TellCaughtUp(TraceFile &file)
{
    const uint64_t lines = file.held.TakeCaughtUp();
    if (lines == 0)
        return true;
    char note[512];
    std::snprintf(note, sizeof note, "ostrin: trace output to %s could not keep up: %llu lines left out",
                  file.name.c_str(), static_cast<unsigned long long>(lines));
    LogLine("%s", note);
    const size_t length = std::strlen(note);
    note[length] = '\n';
    return file.held.Put(file.target, std::string_view(note, length + 1));
}

// Under passLock: opens the file by its name; false, with errno, when it
// cannot be. Never waits: a FIFO without a reader is refused (ENXIO)
// instead of waiting for one, and every write to it takes what the FIFO has
// room for.
bool OpenByName(TraceFile &file)
{
    const int descriptor = open(file.name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0640);
    if (descriptor < 0)
        return false;
    struct stat status{};
    file.regular = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
    file.size = file.regular ? static_cast<uint64_t>(status.st_size) : 0;
    file.target = OutputTarget(descriptor);
    file.failureLogged = false;
    file.rotationStopped = false;
    return true;
}

// Under passLock. A regular file takes all its text or fails (a full
// disk): then the part of a line that went in is taken back off its end, so
// the file still ends with a whole line, as everything traced before.
bool WriteWhole(TraceFile &file, std::string_view text)
{
    const ssize_t taken = file.target.WriteTaken(text);
    if (taken == static_cast<ssize_t>(text.size()))
        return true;
    const int error = errno != 0 ? errno : ENOSPC;
    if (taken > 0) {
        const std::string_view written = text.substr(0, static_cast<size_t>(taken));
        const size_t lineEnd = written.rfind('\n');
        file.target.CutOff(written.size() - (lineEnd == std::string_view::npos ? 0 : lineEnd + 1));
    }
    errno = error;
    return false;
}

bool PutText(TraceFile &file, std::string_view text)
{
    file.size += text.size();
    return file.regular ? WriteWhole(file, text) : file.held.Put(file.target, text);
}

// Under passLock: a regular file that has reached the size is renamed away
// and begun again; true when it was. A rename that fails is logged once, and
// the file goes on as it was; one whose name cannot be opened again (its
// folder is gone) is logged once and not rotated again until it is reopened,
// so that no rotation moves the file still written over a kept one.
bool Rotate(TraceFile &file, const RotationLimit &limit)
{
    if (const int error = RotateFileNames(file.name, limit.keep); error != 0) {
        if (!file.rotationFailureLogged)
            LogLine("ostrin: cannot rotate the trace file %s: %s", file.name.c_str(), std::strerror(error));
        file.rotationFailureLogged = true;
        return false;
    }
    file.rotationFailureLogged = false;
    if (!OpenByName(file)) {
        LogLine("ostrin: cannot open trace file %s: %s; it is not rotated again until it is reopened",
                file.name.c_str(), std::strerror(errno));
        file.rotationStopped = true; // the old descriptor goes on: nothing is lost
        return false;
    }
    return true;
}

// Under passLock. Text of whole lines to the destination, a regular file cut
// between lines where it reaches the size.
bool Put(TraceFile &file, std::string_view text)
{
    const RotationLimit limit = CurrentRotationLimit();
    if (!file.regular || !limit.On() || file.rotationStopped)
        return PutText(file, text);
    while (!text.empty()) {
        const size_t fits = BytesBeforeLimit(text, file.size, limit.maxSize);
        if (fits != 0 && !PutText(file, text.substr(0, fits)))
            return false;
        text.remove_prefix(fits);
        if (text.empty())
            break;
        if (!Rotate(file, limit)) // not rotated: the rest goes on where it was
            return PutText(file, text);
    }
    return true;
}

// Under passLock. Text goes to the file after what it holds, without ever
// waiting for it: what it does not take is held, and past the bound left
// out, which is logged once when it begins and once when it ends. The text
// was traced before `cut`, when the pass began: while lines are being left
// out it is left out too, and the count follows the lines traced before
// the destination caught up, at the end of a pass (atTheEnd). False when a
// write failed.
bool Emit(TraceFile &file, std::string_view text, uint64_t cut, bool atTheEnd = true)
{
    if (file.isStandardOutput && !file.target.StillStandard())
        file.target = OutputTarget::Standard(STDOUT_FILENO);
    const bool wasLeavingOut = file.held.LeavingOut();
    if (const uint64_t lines = file.leftOutLines.exchange(0); lines != 0)
        file.held.CountLeftOut(lines, file.leftOutBytes.exchange(0));
    bool written = file.held.Send(file.target);
    if (written && file.held.LeavingOut() && !file.held.Holding() && file.caughtUpAt == 0)
        file.caughtUpAt = Now();
    written = written && Put(file, text);
    if (written && atTheEnd && file.caughtUpAt != 0 && cut > file.caughtUpAt) {
        file.caughtUpAt = 0;
        written = TellCaughtUp(file);
    }
    const int error = errno;
    if (!wasLeavingOut && file.held.LeavingOut())
        LogLine("ostrin: trace output to %s does not keep up: lines are left out until it has taken what is held",
                file.name.c_str());
    if (!written)
        WriteFailed(file, error);
    return written;
}

// Under passLock. What the pass gathered for the file goes out, and is gone
// either way: a file that refuses it would refuse it again.
bool WriteOut(TraceFile &file, uint64_t cut, bool atTheEnd = true)
{
    if (file.outUsed == 0 && !file.held.Holding() && !file.held.LeavingOut() && file.leftOutLines.load() == 0)
        return true;
    const size_t used = std::exchange(file.outUsed, 0);
    return Emit(file, std::string_view(file.out.get(), used), cut, atTheEnd);
}

// Under passLock: one entry into what the pass gathers for its file.
void Gather(TraceFile &file, std::string_view text, uint64_t cut)
{
    if (file.state.load() != FileState::Open)
        return; // closed since the entry was made: nowhere to go
    if (file.out == nullptr)
        file.out.reset(new (std::nothrow) char[outBytes]);
    bool written = true;
    if (file.out == nullptr || text.size() > outBytes - file.outUsed || text.size() >= outBytes / 4)
        written = WriteOut(file, cut, false);
    // A large entry (a run of a dump) goes out from its block, uncopied.
    if (file.out != nullptr && text.size() < outBytes / 4) {
        std::memcpy(file.out.get() + file.outUsed, text.data(), text.size());
        file.outUsed += text.size();
    } else {
        written = Emit(file, text, cut, false) && written;
    }
    if (!written)
        file.failureUnreported.store(true);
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
    const uint64_t cut = Now();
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
    auto drain = [](TraceFile &file) {
        if (!file.held.Drain(file.target, patienceAtTheEnd))
            WriteFailed(file, errno);
        TellCaughtUp(file);
        file.caughtUpAt = 0;
        if (const uint64_t lines = file.held.Abandon(); lines != 0)
            LogLine("ostrin: trace output to %s could not keep up: %llu lines left out", file.name.c_str(),
                    static_cast<unsigned long long>(lines));
    };
    std::lock_guard guard(output.filesLock);
    drain(output.standardOutput);
    for (auto &[name, file] : output.files)
        drain(file);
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

// Under passLock. What was traced before goes to the file it was written
// for, then the name is opened again; a file that cannot be opened again
// keeps its old descriptor, so its trace still goes somewhere, and says so
// once. One that could not be opened before is tried again.
void Reopen(TraceFile &file)
{
    switch (file.state.load()) {
    case FileState::Closed:
        return; // opened when next traced to
    case FileState::Failed:
        if (!OpenByName(file)) {
            LogLine("ostrin: cannot open trace file %s: %s", file.name.c_str(), std::strerror(errno));
            return;
        }
        file.state.store(FileState::Open);
        return;
    case FileState::Open:
        if (!OpenByName(file))
            LogLine("ostrin: cannot reopen trace file %s: %s", file.name.c_str(), std::strerror(errno));
        return;
    }
}

// Opens a file that is closed, under passLock and filesLock; a file that
// cannot be opened is logged once and stays failed until the next reopen,
// so a trace of every packet does not flood the log.
void OpenClosed(TraceFile &file)
{
    if (file.state.load() != FileState::Closed)
        return;
    if (file.isStandardOutput) {
        file.target = OutputTarget::Standard(STDOUT_FILENO);
        file.regular = false;
        file.state.store(file.target.Open() ? FileState::Open : FileState::Failed);
        return;
    }
    if (OpenByName(file)) {
        file.state.store(FileState::Open);
        return;
    }
    LogLine("ostrin: cannot open trace file %s: %s", file.name.c_str(), std::strerror(errno));
    file.state.store(FileState::Failed);
}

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
        stamp_ = Now();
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
        if (!Emit(*file_, text, Now()))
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
