// The bound on lines per cause: a burst, then one count a period, and a
// fresh burst only after a quiet period.
#include <gtest/gtest.h>

#include "platform/ostrin/log_limiter.h"

namespace runtime_test {
namespace {

using ostrin::LogLimiter;
using std::chrono::milliseconds;

TEST(LogLimiter, WritesABurstThenCountsWhatItLeftOutOncePerPeriod)
{
    LogLimiter limiter(3, milliseconds(1000));
    const LogLimiter::Clock::time_point start{};
    size_t written = 0;
    for (int i = 0; i < 10; ++i)
        written += limiter.Allow(start + milliseconds(i)) ? 1 : 0;
    EXPECT_EQ(written, 3u);
    EXPECT_EQ(limiter.LeftOutDue(start + milliseconds(999)), std::nullopt) << "not before its period is over";
    EXPECT_EQ(limiter.NextDue(), start + milliseconds(1000));
    EXPECT_EQ(limiter.LeftOutDue(start + milliseconds(1000)), 7u);
    EXPECT_EQ(limiter.LeftOutDue(start + milliseconds(1500)), std::nullopt) << "counted once";

    // The flood goes on: no new burst, one count for the next period.
    EXPECT_FALSE(limiter.Allow(start + milliseconds(1200)));
    EXPECT_FALSE(limiter.Allow(start + milliseconds(1300)));
    EXPECT_EQ(limiter.LeftOutDue(start + milliseconds(2000)), 2u);
    EXPECT_EQ(limiter.NextDue(), std::nullopt);

    // A whole period without any: the next lines are written again.
    EXPECT_TRUE(limiter.Allow(start + milliseconds(3100)));
    EXPECT_EQ(limiter.NextDue(), std::nullopt);
}

} // namespace
} // namespace runtime_test
