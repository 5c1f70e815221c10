// Destinations written without waiting, and the text they have not taken.
#include "platform/ostrin/held_output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

namespace ostrin {

// Writes text to a descriptor as far as it is taken at once, and holds the rest in a bounded
// buffer. OutputTarget carries the descriptor, whether it must be closed, and the way to write to
// it. HeldText::Put tries the target first and keeps what is left; Send and Drain move that out
// later, in order. Lines past the bound are only counted, until TakeCaughtUp or Abandon hands over
// the count.
OutputTarget::OutputTarget(int descriptor) : descriptor_(descriptor), owned_(descriptor >= 0) {}

OutputTarget OutputTarget::Standard(int standard)
{
    OutputTarget target;
    target.descriptor_ = standard;
    target.standard_ = standard;
    struct stat status {};
    if (fstat(standard, &status) != 0)
        return target; // closed: its writes fail, and say so
    target.device_ = status.st_dev;
    target.inode_ = status.st_ino;
    // Files keep the shared descriptor: one opened anew would have its own offset, starting at 0,
    // and write over what is there.
    if (S_ISREG(status.st_mode) || S_ISBLK(status.st_mode))
        return target;
    // A socket cannot be opened through /proc, but send takes a no-wait flag for each call.
    if (S_ISSOCK(status.st_mode)) {
        target.way_ = Way::Send;
        return target;
    }
    char path[32];
    std::snprintf(path, sizeof path, "/proc/self/fd/%d", standard);
    // Opening anew gives a separate open file description, so O_NONBLOCK does not reach other
    // processes that share the standard one.
    const int own = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat opened {};
    if (own >= 0 && fstat(own, &opened) == 0 && opened.st_dev == status.st_dev && opened.st_ino == status.st_ino) {
        target.descriptor_ = own;
        target.owned_ = true;
        return target;
    }
    if (own >= 0)
        close(own);
    // The shared descriptor may block, so WriteTaken asks poll before each small write.
    target.way_ = Way::PipeBuffers;
    return target;
}

OutputTarget::OutputTarget(OutputTarget &&other) noexcept
{
    *this = std::move(other);
}

OutputTarget &OutputTarget::operator=(OutputTarget &&other) noexcept
{
    if (this != &other) {
        // The old descriptor is closed first, or it would leak; the other target is left with -1
        // and closes nothing.
        Close();
        descriptor_ = std::exchange(other.descriptor_, -1);
        owned_ = std::exchange(other.owned_, false);
        way_ = other.way_;
        standard_ = std::exchange(other.standard_, -1);
        device_ = other.device_;
        inode_ = other.inode_;
    }
    return *this;
}

OutputTarget::~OutputTarget()
{
    Close();
}

void OutputTarget::Close()
{
    if (owned_ && descriptor_ >= 0)
        close(descriptor_);
    descriptor_ = -1;
    owned_ = false;
}

bool OutputTarget::StillStandard() const
{
    struct stat status {};
    // A closed descriptor counts as unchanged only if no device and inode were recorded, as when
    // Standard found it closed.
    if (fstat(standard_, &status) != 0)
        return device_ == 0 && inode_ == 0;
    return status.st_dev == device_ && status.st_ino == inode_;
}

ssize_t OutputTarget::WriteTaken(std::string_view bytes) const
{
    size_t taken = 0;
    while (taken < bytes.size()) {
        size_t count = bytes.size() - taken;
        ssize_t written = 0;
        if (way_ == Way::PipeBuffers) {
            // A pipe with room takes a pipe buffer's worth without waiting.
            pollfd room{descriptor_, POLLOUT, 0};
            if (poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0)
                break;
            count = std::min<size_t>(count, PIPE_BUF);
        }
        // MSG_NOSIGNAL turns a vanished reader into an error instead of a SIGPIPE.
        if (way_ == Way::Send)
            written = send(descriptor_, bytes.data() + taken, count, MSG_DONTWAIT | MSG_NOSIGNAL);
        else
            written = write(descriptor_, bytes.data() + taken, count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            // Bytes already taken are reported before the error, so the caller does not send them
            // twice; -1 means none were taken.
            return taken > 0 ? static_cast<ssize_t>(taken) : -1;
        }
        taken += static_cast<size_t>(written);
    }
    return static_cast<ssize_t>(taken);
}

bool OutputTarget::WaitForRoom(std::chrono::milliseconds wait) const
{
    pollfd room{descriptor_, POLLOUT, 0};
    int ready = 0;
    do
        ready = poll(&room, 1, static_cast<int>(wait.count()));
    while (ready < 0 && errno == EINTR);
    // An error or hang-up also counts as ready; the next write then meets it.
    return ready == 1;
}

bool HeldText::Send(const OutputTarget &target)
{
    if (!Holding())
        return true;
    const ssize_t taken = target.WriteTaken(std::string_view(text_.get() + begin_, end_ - begin_));
    if (taken < 0) {
        // After a failure the held text is dropped without being counted; false is the caller's
        // only sign.
        begin_ = end_ = 0;
        return false;
    }
    begin_ += static_cast<size_t>(taken);
    if (begin_ == end_)
        begin_ = end_ = 0;
    return true;
}

void OutputTarget::CutOff(uint64_t bytes) const
{
    struct stat status{};
    if (bytes == 0 || fstat(descriptor_, &status) != 0 || !S_ISREG(status.st_mode))
        return;
    const auto size = static_cast<uint64_t>(status.st_size);
    // Cutting 120 bytes off a file of 500 leaves 380; a larger cut stops at 0 instead of wrapping
    // round.
    if (ftruncate(descriptor_, static_cast<off_t>(size > bytes ? size - bytes : 0)) != 0)
        return; // the line stays cut: nothing more to be done
}

bool HeldText::Put(const OutputTarget &target, std::string_view text)
{
    if (text.empty())
        return true;
    // New text must not overtake held lines, nor pass the place where lines are missing.
    if (Holding() || LeavingOut()) {
        Keep(text);
        return true;
    }
    const ssize_t taken = target.WriteTaken(text);
    if (taken < 0)
        return false;
    Keep(text.substr(static_cast<size_t>(taken)));
    return true;
}

bool HeldText::Drain(const OutputTarget &target, std::chrono::milliseconds patience)
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastTaken = Clock::now();
    for (;;) {
        const size_t held = end_ - begin_;
        if (!Send(target))
            return false;
        if (!Holding())
            return true;
        const Clock::time_point now = Clock::now();
        // Each bit of progress starts the patience afresh, so the whole drain may last longer than
        // patience.
        if (end_ - begin_ < held)
            lastTaken = now;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(lastTaken + patience - now);
        // True here can still leave text held; Abandon counts it.
        if (left.count() <= 0 || !target.WaitForRoom(left))
            return true;
    }
}

// Whole lines as far as the bound allows; a line that does not fit, and all
// after it, is left out. While lines are being left out nothing is kept, so
// the count stands where they are missing.
void HeldText::Keep(std::string_view text)
{
    if (text.empty())
        return;
    if (LeavingOut()) {
        LeaveOut(text);
        return;
    }
    if (text_ == nullptr)
        text_.reset(new (std::nothrow) char[bound_]);
    // Without memory for the buffer the text is counted as left out, and nothing is thrown.
    if (text_ == nullptr) {
        LeaveOut(text);
        return;
    }
    if (end_ + text.size() > bound_ && begin_ > 0) {
        std::memmove(text_.get(), text_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    const size_t room = bound_ - end_;
    size_t kept = text.size();
    if (kept > room) {
        // With room for 10 bytes, "abcd\nefghijkl\n" keeps the first 5. No room is handled apart,
        // since room - 1 would wrap.
        const size_t lineEnd = text.rfind('\n', room == 0 ? 0 : room - 1);
        kept = room == 0 || lineEnd == std::string_view::npos ? 0 : lineEnd + 1;
    }
    std::memcpy(text_.get() + end_, text.data(), kept);
    end_ += kept;
    LeaveOut(text.substr(kept));
}

void HeldText::LeaveOut(std::string_view text)
{
    if (text.empty())
        return;
    const auto lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
    // A piece without a line end still counts as one line.
    leftOutLines_ += std::max<uint64_t>(lines, 1);
    leftOutBytes_ += text.size();
}

void HeldText::CountLeftOut(uint64_t lines, uint64_t bytes)
{
    leftOutLines_ += lines;
    // At least one byte is counted, because TakeCaughtUp returns the lines only when the byte
    // count is not zero.
    leftOutBytes_ += std::max<uint64_t>(bytes, 1);
}

uint64_t HeldText::TakeCaughtUp()
{
    // The count waits until the held lines have gone out, since the missing ones came after them.
    if (Holding() || !LeavingOut())
        return 0;
    return std::exchange(leftOutBytes_, 0) != 0 ? std::exchange(leftOutLines_, 0) : 0;
}

uint64_t HeldText::Abandon()
{
    if (Holding())
        LeaveOut(std::string_view(text_.get() + begin_, end_ - begin_));
    begin_ = end_ = 0;
    leftOutBytes_ = 0;
    return std::exchange(leftOutLines_, 0);
}

} // namespace ostrin
