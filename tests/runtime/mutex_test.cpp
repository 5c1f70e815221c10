// QxMutex as the host runtime gives it: the kit's mutex (tests/kit), with the
// host's log line for a release by a thread that does not hold it.
#include "tests/runtime/runtime_fixture.h"

namespace runtime_test {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

using MutexTest = RuntimeTest;

bool AllZero(const QxMutex &mutex)
{
    for (uint32_t word : mutex.words)
        if (word != 0)
            return false;
    return true;
}

TEST_F(MutexTest, AThreadThatDoesNotHoldItCannotReleaseIt)
{
    QxMutex mutex{};
    const uint32_t holder = QxGetThreadID();
    ASSERT_EQ(QxAcquireMutex(&mutex, holder), ResultOk);
    EXPECT_EQ(QxReleaseMutex(&mutex, holder + 1), ResultFailed);
    EXPECT_THAT(LogLines(), Contains(HasSubstr("released a mutex held by thread " + std::to_string(holder))));
    EXPECT_EQ(QxReleaseMutex(&mutex, holder), ResultOk);
    EXPECT_TRUE(AllZero(mutex));
}

} // namespace
} // namespace runtime_test
