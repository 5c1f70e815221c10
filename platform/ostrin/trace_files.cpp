// The trace files' blocks and the flusher that bounds how long a line waits.
#include "platform/ostrin/trace_files.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "host/host_services.h"
#include "platform/ostrin/held_output.h"
#include "platform/ostrin/host_log.h"

namespace ostrin {

struct TraceFile {
    TraceFile(std::string named, OutputTarget opened, bool standard = false)
        : name(std::move(named)), target(std::move(opened)), isStandardOutput(standard)
    {
    }

    std::string name; // as the log names it
    OutputTarget target; // not open: the file could not be opened
    bool isStandardOutput;
    std::unique_ptr<char[]> block; // null: no memory for one, every text goes straight out
    size_t used = 0;
    HeldText held{traceHeldBound}; // what the destination has not taken yet
    bool failureLogged = false;
    // A write that no call for this file made (the flusher's, a flush's)
    // failed: the file's next call returns it.
    bool failureUnreported = false;
};

namespace {

constexpr size_t blockSize = 64 * 1024;

// The host's end waits for a destination while it takes text, and gives it
// up once it has taken nothing for this long.
constexpr std::chrono::milliseconds patienceAtTheEnd{1000};

// A second SIGTERM writes the blocks only if the lock comes free within so
// many tries, a millisecond apart.
constexpr int triesForTheLock = 100;

struct TraceOutput {
    std::mutex lock;
    std::condition_variable wake; // the flusher's
    std::map<std::string, TraceFile, std::less<>> files;
    TraceFile standardOutput{"standard output", OutputTarget(), true};
    std::thread flusher;
    std::chrono::milliseconds bound = traceFlushBound;
    bool pending = false; // something is in a block, or held, since the last flush of all
    bool stopping = false; // the flusher is being stopped: none is started meanwhile
    bool writeThrough = false; // the process is ending, or no flusher could start
};

// Never destroyed: a region's own thread may still trace while the process
// ends, after the last flush.
TraceOutput &Output()
{
    static TraceOutput &output = *new TraceOutput;
    return output;
}

// Under the lock. The first failure of each file is logged; a trace of
// every packet must not flood the log.
void WriteFailed(TraceFile &file, int error)
{
    if (!file.failureLogged)
        LogLine("ostrin: cannot write the trace to %s: %s", file.name.c_str(), std::strerror(error));
    file.failureLogged = true;
}

// Under the lock. Once the destination has taken all it held, after lines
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

// Under the lock. Text goes to the file after what it holds, without ever
// waiting for it: what it does not take is held, and past the bound left
// out, which is logged once when it begins and once when it ends. False
// when a write failed.
bool Emit(TraceFile &file, std::string_view text)
{
    if (file.isStandardOutput && !file.target.StillStandard())
        file.target = OutputTarget::Standard(STDOUT_FILENO);
    const bool wasLeavingOut = file.held.LeavingOut();
    bool written = file.held.Send(file.target) && TellCaughtUp(file) && file.held.Put(file.target, text);
    const int error = errno;
    if (!wasLeavingOut && file.held.LeavingOut())
        LogLine("ostrin: trace output to %s does not keep up: lines are left out until it has taken what is held",
                file.name.c_str());
    if (!written)
        WriteFailed(file, error);
    return written;
}

// Under the lock. What the block holds goes out, and is gone from it
// either way: a file that refuses it would refuse it again.
bool WriteOut(TraceFile &file)
{
    if (file.used == 0 && !file.held.Holding() && !file.held.LeavingOut())
        return true;
    const size_t used = file.used;
    file.used = 0;
    return Emit(file, std::string_view(file.block.get(), used));
}

void CallFlusher(TraceOutput &output);

// Under the lock, by whatever is not a call for one file. A file still
// holding text keeps the flusher coming back.
void FlushAll(TraceOutput &output)
{
    bool holding = false;
    auto flush = [&](TraceFile &file) {
        if (!WriteOut(file))
            file.failureUnreported = true;
        holding = holding || file.held.Holding() || file.held.LeavingOut();
    };
    flush(output.standardOutput);
    for (auto &[name, file] : output.files)
        flush(file);
    output.pending = holding;
    if (holding)
        CallFlusher(output);
}

// Under the lock, at the end: every file's text goes out, waiting for each
// destination while it takes some; what one still refuses is counted.
void DrainAll(TraceOutput &output)
{
    FlushAll(output);
    auto drain = [](TraceFile &file) {
        if (!file.held.Drain(file.target, patienceAtTheEnd))
            WriteFailed(file, errno);
        TellCaughtUp(file);
        if (const uint64_t lines = file.held.Abandon(); lines != 0)
            LogLine("ostrin: trace output to %s could not keep up: %llu lines left out", file.name.c_str(),
                    static_cast<unsigned long long>(lines));
    };
    drain(output.standardOutput);
    for (auto &[name, file] : output.files)
        drain(file);
    output.pending = false;
}

void RunFlusher()
{
    TraceOutput &output = Output();
    std::unique_lock guard(output.lock);
    for (;;) {
        output.wake.wait(guard, [&] { return output.pending || output.stopping; });
        if (!output.wake.wait_for(guard, output.bound, [&] { return output.stopping; }))
            FlushAll(output);
        if (output.stopping)
            return; // whoever stops it flushes
    }
}

// Under the lock. The flusher takes no signal: ostrin-host takes them all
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
        output.writeThrough = true;
    }
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
}

// Under the lock: the flusher comes within its bound, started if none runs
// yet.
void CallFlusher(TraceOutput &output)
{
    if (output.flusher.joinable())
        output.wake.notify_one();
    else if (!output.stopping && !output.writeThrough)
        StartFlusher(output);
}

// Under the lock, once text has gone into a file's block. False when the
// block had to go out at once and could not.
bool Buffered(TraceOutput &output, TraceFile &file)
{
    if (!output.pending) {
        output.pending = true;
        CallFlusher(output);
    }
    return !output.writeThrough || WriteOut(file);
}

// Leaves output.stopping set: the caller flushes, then clears it.
void JoinFlusher(TraceOutput &output)
{
    std::thread flusher;
    {
        std::lock_guard guard(output.lock);
        output.stopping = true;
        flusher = std::move(output.flusher);
    }
    output.wake.notify_all();
    if (flusher.joinable())
        flusher.join();
}

// A normal end of the process loses nothing a destination takes; whatever
// is traced after it goes straight out.
struct FlushAtExit {
    ~FlushAtExit()
    {
        TraceOutput &output = Output();
        JoinFlusher(output);
        std::lock_guard guard(output.lock);
        DrainAll(output);
        output.writeThrough = true;
        output.stopping = false;
    }
} flushAtExit;

// Never waits: a FIFO without a reader is refused (ENXIO) instead of
// waiting for one, and every write to it takes what the FIFO has room for.
OutputTarget OpenTraceFile(const std::string &name)
{
    return OutputTarget(open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_CLOEXEC, 0640));
}

// Under the lock. What the block holds goes to the file it was written for,
// then the name is opened again; a file that cannot be opened again keeps
// its old descriptor, so its trace still goes somewhere, and says so once.
// One that could not be opened before is tried again.
void Reopen(TraceFile &file)
{
    if (!file.target.Open()) {
        OutputTarget opened = OpenTraceFile(file.name);
        if (!opened.Open()) {
            LogLine("ostrin: cannot open trace file %s: %s", file.name.c_str(), std::strerror(errno));
            return;
        }
        file.target = std::move(opened);
        file.failureLogged = false;
        return;
    }
    if (!WriteOut(file))
        file.failureUnreported = true;
    OutputTarget opened = OpenTraceFile(file.name);
    if (!opened.Open()) {
        LogLine("ostrin: cannot reopen trace file %s: %s", file.name.c_str(), std::strerror(errno));
        return;
    }
    file.target = std::move(opened);
    file.failureLogged = false;
}

// Under the lock. A file that cannot be opened is logged once and stays
// failed until the next reopen, so a trace of every packet does not flood
// the log.
TraceFile *Find(TraceOutput &output, const char *name)
{
    TraceFile *file = &output.standardOutput;
    if (name != nullptr) {
        auto found = output.files.find(std::string_view(name));
        if (found == output.files.end()) {
            TraceFile opened{name, OpenTraceFile(name)};
            if (!opened.target.Open())
                LogLine("ostrin: cannot open trace file %s: %s", name, std::strerror(errno));
            found = output.files.emplace(name, std::move(opened)).first;
        }
        file = &found->second;
    } else if (!file->target.Open()) {
        file->target = OutputTarget::Standard(STDOUT_FILENO);
    }
    if (!file->target.Open())
        return nullptr;
    if (file->block == nullptr)
        file->block.reset(new (std::nothrow) char[blockSize]);
    return file;
}

} // namespace

TraceDestination::TraceDestination(const char *file)
    : guard_(Output().lock), file_(Find(Output(), file))
{
    if (file_ != nullptr && file_->failureUnreported) {
        file_->failureUnreported = false;
        failedEarlier_ = true;
    }
}

int32_t TraceDestination::Result() const
{
    return failed_ || failedEarlier_ ? ResultFailed : ResultOk;
}

void TraceDestination::Write(std::string_view text)
{
    TraceFile &file = *file_;
    if (text.empty())
        return;
    if (file.block != nullptr && text.size() > blockSize - file.used && !WriteOut(file))
        failed_ = true;
    if (file.block != nullptr && text.size() <= blockSize - file.used) {
        std::memcpy(file.block.get() + file.used, text.data(), text.size());
        file.used += text.size();
        if (!Buffered(Output(), file))
            failed_ = true;
        return;
    }
    if (!Emit(file, text))
        failed_ = true;
}

std::span<char> TraceDestination::Space(size_t room)
{
    TraceFile &file = *file_;
    if (file.block == nullptr || room > blockSize)
        return {};
    if (room > blockSize - file.used && !WriteOut(file))
        failed_ = true;
    return {file.block.get() + file.used, blockSize - file.used};
}

void TraceDestination::Commit(size_t filled)
{
    if (filled == 0)
        return;
    file_->used += filled;
    if (!Buffered(Output(), *file_))
        failed_ = true;
}

void FlushTraceFiles()
{
    TraceOutput &output = Output();
    std::lock_guard guard(output.lock);
    FlushAll(output);
}

void ReopenTraceFiles()
{
    TraceOutput &output = Output();
    std::lock_guard guard(output.lock);
    for (auto &[name, file] : output.files)
        Reopen(file);
}

void FlushTraceFilesAtOnce()
{
    TraceOutput &output = Output();
    std::unique_lock guard(output.lock, std::try_to_lock);
    for (int tries = 1; !guard.owns_lock() && tries < triesForTheLock; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        guard.try_lock();
    }
    if (guard.owns_lock())
        FlushAll(output);
}

void CloseTraceFiles()
{
    TraceOutput &output = Output();
    JoinFlusher(output);
    std::lock_guard guard(output.lock);
    DrainAll(output);
    output.files.clear();
    output.standardOutput.target = OutputTarget();
    output.standardOutput.failureLogged = false;
    output.standardOutput.failureUnreported = false;
    output.stopping = false;
}

void SetTraceFlushBound(std::chrono::milliseconds bound)
{
    TraceOutput &output = Output();
    std::lock_guard guard(output.lock);
    output.bound = bound;
}

} // namespace ostrin
