// A bound on the log lines one cause can write, so a peer that opens
// connections by the thousand cannot flood the operator's log.
//
// The first few lines of a cause are written at once; past them, lines are
// only counted, and at most once a period one line says how many were left
// out ("... and 812 more like it in the last second"). When the flood stops,
// the count still pending is written once its period is over, so every line
// left out is accounted for. A cause that stays quiet for a whole period
// starts again with its first few lines. Not thread-safe: the control thread
// owns its limiters.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace ostrin {

class LogLimiter {
public:
    using Clock = std::chrono::steady_clock;

    LogLimiter() = default;
    LogLimiter(uint32_t burst, Clock::duration period) : burst_(burst), period_(period) {}

    // True when the line may be written now; false when it is counted
    // instead.
    bool Allow(Clock::time_point now);
    // How many lines were left out, once their period is over (and the count
    // starts again); nothing while none is due.
    std::optional<uint64_t> LeftOutDue(Clock::time_point now);
    // When the pending count falls due; nothing while none is pending.
    std::optional<Clock::time_point> NextDue() const;

private:
    uint32_t burst_ = 5;
    Clock::duration period_ = std::chrono::seconds(1);
    Clock::time_point windowStart_{};
    uint32_t shown_ = 0;
    uint64_t leftOut_ = 0;
    bool started_ = false;
};

} // namespace ostrin
