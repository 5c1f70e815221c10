// Rate-limited log lines: a burst at once, then one count a period.
#include "platform/ostrin/log_limiter.h"

namespace ostrin {

bool LogLimiter::Allow(Clock::time_point now)
{
    if (!started_ || (leftOut_ == 0 && now - windowStart_ >= period_)) {
        started_ = true;
        windowStart_ = now;
        shown_ = 0;
    }
    if (shown_ < burst_) {
        ++shown_;
        return true;
    }
    ++leftOut_;
    return false;
}

// While a flood goes on, each period after the first writes its count and no
// lines of its own: the burst comes again only after a quiet period.
std::optional<uint64_t> LogLimiter::LeftOutDue(Clock::time_point now)
{
    if (leftOut_ == 0 || now - windowStart_ < period_)
        return std::nullopt;
    const uint64_t count = leftOut_;
    leftOut_ = 0;
    windowStart_ = now;
    shown_ = burst_;
    return count;
}

std::optional<LogLimiter::Clock::time_point> LogLimiter::NextDue() const
{
    if (leftOut_ == 0)
        return std::nullopt;
    return windowStart_ + period_;
}

} // namespace ostrin
