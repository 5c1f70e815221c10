// Output that never waits for its reader: the trace files, standard output
// and the host log all go out through here.
//
// A pipe or FIFO whose reader has stopped reading, a terminal held by its
// operator, a socket whose peer takes nothing: none of them may stop a
// conversation, the control thread or a signal. Each destination is written
// without blocking, and what it does not take at once is held, up to a
// bound, for the next chance. Beyond the bound whole lines are left out and
// counted; nothing more is held until the destination has taken all it
// held, and then the count is told once, where the lines are missing.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace ostrin {

// A destination and the way to write it without waiting.
class OutputTarget {
public:
    OutputTarget() = default;
    // A descriptor the target owns, opened with O_NONBLOCK (or a regular
    // file, which never waits for a reader).
    explicit OutputTarget(int descriptor);
    // Standard output or error. Its open file description is shared with
    // whoever started the process, so its flags are never changed: a pipe,
    // FIFO or terminal is opened again through /proc for a description of
    // the process's own, without blocking; a socket is sent to with
    // MSG_DONTWAIT; a regular file is written as it is. Where /proc is not
    // there, a pipe is written a pipe buffer at a time, and only when poll
    // says it has room.
    static OutputTarget Standard(int standard);
    OutputTarget(OutputTarget &&other) noexcept;
    OutputTarget &operator=(OutputTarget &&other) noexcept;
    OutputTarget(const OutputTarget &) = delete;
    OutputTarget &operator=(const OutputTarget &) = delete;
    ~OutputTarget();

    bool Open() const { return descriptor_ >= 0; }
    // For a standard target: false once the standard descriptor points
    // elsewhere (a dup2 since), when a new one is made.
    bool StillStandard() const;
    // Writes as much of the bytes as the destination takes now: how many it
    // took, or -1 with errno when it took none and failed.
    ssize_t WriteTaken(std::string_view bytes) const;
    // Takes the last `bytes` back off the end of a regular file.
    void CutOff(uint64_t bytes) const;
    // Waits up to `wait` until the destination can take more.
    bool WaitForRoom(std::chrono::milliseconds wait) const;

private:
    enum class Way { Write, Send, PipeBuffers };
    void Close();

    int descriptor_ = -1;
    bool owned_ = false;
    Way way_ = Way::Write;
    int standard_ = -1; // the standard descriptor it stands for, or -1
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// What a destination has not taken yet, and the lines left out beyond it.
class HeldText {
public:
    explicit HeldText(size_t bound) : bound_(bound) {}

    // Writes what is held, as far as the destination takes it now. False
    // when the write failed (errno): what was held is gone, since a
    // destination that refused it would refuse it again.
    bool Send(const OutputTarget &target);
    // Text of whole lines, after what is held: written at once when nothing
    // is held, else held; past the bound, and while lines are being left
    // out, left out. False when the write failed (errno).
    bool Put(const OutputTarget &target, std::string_view text);
    // Writes what is held, waiting while the destination takes some: it is
    // given up once it has taken nothing for `patience` (the process's end).
    bool Drain(const OutputTarget &target, std::chrono::milliseconds patience);

    // Lines left out before they reached it (no room for them on the way),
    // counted as its own.
    void CountLeftOut(uint64_t lines, uint64_t bytes);

    bool Holding() const { return end_ > begin_; }
    bool LeavingOut() const { return leftOutBytes_ != 0; }
    // Once everything held has been taken: how many lines were left out
    // before (0 for none), and from now on lines are held again.
    uint64_t TakeCaughtUp();
    // Forgets what is held, counted as left out; how many lines were left
    // out in all.
    uint64_t Abandon();

private:
    void Keep(std::string_view text);
    void LeaveOut(std::string_view text);

    size_t bound_;
    std::unique_ptr<char[]> text_; // allocated when first needed
    size_t begin_ = 0;
    size_t end_ = 0;
    uint64_t leftOutLines_ = 0;
    uint64_t leftOutBytes_ = 0;
};

} // namespace ostrin
