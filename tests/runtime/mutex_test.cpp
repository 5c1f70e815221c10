// QxMutex: ready when all zero, re-entrant for its holder, and waiters sleep.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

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

// The scheduler's state letter of a thread of this process: 'S' while it
// sleeps, 'R' while it runs (or spins).
char ThreadState(long thread)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

TEST_F(MutexTest, NestedAcquisitionsPairUpAndLeaveItAllZero)
{
    QxMutex mutex{};
    const uint32_t thread = QxGetThreadID();
    ASSERT_NE(thread, 0u);
    EXPECT_EQ(QxAcquireMutex(&mutex, thread), ResultOk);
    EXPECT_EQ(QxAcquireMutex(&mutex, thread), ResultOk);
    EXPECT_EQ(QxReleaseMutex(&mutex, thread), ResultOk);
    EXPECT_FALSE(AllZero(mutex)) << "still held once";
    EXPECT_EQ(QxReleaseMutex(&mutex, thread), ResultOk);
    EXPECT_TRUE(AllZero(mutex));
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

TEST_F(MutexTest, AWaiterSleepsUntilTheHolderLetsGo)
{
    QxMutex mutex{};
    ASSERT_EQ(QxAcquireMutex(&mutex, QxGetThreadID()), ResultOk);
    std::atomic<long> waiterThread{0};
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        waiterThread = syscall(SYS_gettid);
        QxAcquireMutex(&mutex, QxGetThreadID());
        acquired = true;
        QxReleaseMutex(&mutex, QxGetThreadID());
    });
    // Wait (bounded) for the waiter to announce that it sleeps on the mutex.
    for (int turn = 0; turn < 1000000 && std::atomic_ref<uint32_t>(mutex.words[2]).load() == 0; ++turn)
        std::this_thread::yield();
    ASSERT_EQ(std::atomic_ref<uint32_t>(mutex.words[2]).load(), 1u);
    char state = '?';
    for (int turn = 0; turn < 1000000 && (state = ThreadState(waiterThread)) != 'S'; ++turn)
        std::this_thread::yield();
    EXPECT_EQ(state, 'S');
    EXPECT_FALSE(acquired.load());
    ASSERT_EQ(QxReleaseMutex(&mutex, QxGetThreadID()), ResultOk);
    waiter.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_TRUE(AllZero(mutex));
}

TEST_F(MutexTest, KeepsManyThreadsOutOfEachOthersWay)
{
    QxMutex mutex{};
    long counter = 0; // guarded by the mutex alone
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            const uint32_t self = QxGetThreadID();
            for (int i = 0; i < 2000; ++i) {
                QxAcquireMutex(&mutex, self);
                QxAcquireMutex(&mutex, self);
                ++counter;
                QxReleaseMutex(&mutex, self);
                QxReleaseMutex(&mutex, self);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(counter, 8 * 2000);
    EXPECT_TRUE(AllZero(mutex));
}

} // namespace
} // namespace runtime_test
