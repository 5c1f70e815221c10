// A trace file's destination, as a pass writes it: text after what the
// destination holds, never waiting for it; a regular file cut between lines
// where it reaches its size, and a line cut by a full disk taken back; the
// failures and the lines left out, each told once.
#include "platform/ostrin/trace_destination.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "platform/ostrin/file_rotation.h"
#include "platform/ostrin/host_log.h"

namespace ostrin {

namespace {

// The text a pass gathers for one file before it writes it.
constexpr size_t outBytes = 64 * 1024;

// The host's end waits for a destination while it takes text, and gives it
// up once it has taken nothing for this long.
constexpr std::chrono::milliseconds patienceAtTheEnd{1000};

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

} // namespace

// Every stamp of a process is of one kind, the counter's or the monotonic
// clock's. rdtscp waits for what came before it, so a line traced after
// another thread let go of a lock is stamped after that thread's lines.
uint64_t TraceStamp()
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


namespace {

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

} // namespace

// Under passLock. Text goes to the file after what it holds, without ever
// waiting for it: what it does not take is held, and past the bound left
// out, which is logged once when it begins and once when it ends. The text
// was traced before `cut`, when the pass began: while lines are being left
// out it is left out too, and the count follows the lines traced before
// the destination caught up, at the end of a pass (atTheEnd). False when a
// write failed.
bool Emit(TraceFile &file, std::string_view text, uint64_t cut, bool atTheEnd)
{
    if (file.isStandardOutput && !file.target.StillStandard())
        file.target = OutputTarget::Standard(STDOUT_FILENO);
    const bool wasLeavingOut = file.held.LeavingOut();
    if (const uint64_t lines = file.leftOutLines.exchange(0); lines != 0)
        file.held.CountLeftOut(lines, file.leftOutBytes.exchange(0));
    bool written = file.held.Send(file.target);
    if (written && file.held.LeavingOut() && !file.held.Holding() && file.caughtUpAt == 0)
        file.caughtUpAt = TraceStamp();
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
bool WriteOut(TraceFile &file, uint64_t cut, bool atTheEnd)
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

void Drain(TraceFile &file)
{
    if (!file.held.Drain(file.target, patienceAtTheEnd))
        WriteFailed(file, errno);
    TellCaughtUp(file);
    file.caughtUpAt = 0;
    if (const uint64_t lines = file.held.Abandon(); lines != 0)
        LogLine("ostrin: trace output to %s could not keep up: %llu lines left out", file.name.c_str(),
                static_cast<unsigned long long>(lines));
}

} // namespace ostrin
