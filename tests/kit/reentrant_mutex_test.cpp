// The host mutex: ready when all zero, re-entrant for its holder, refused to
// a thread that does not hold it, and its waiters sleep until it is let go.
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "platform/kit/reentrant_mutex.h"

namespace {

// Each thread's identifier, never 0, as a host hands them out.
uint32_t ThisThread()
{
    static std::atomic<uint32_t> nextThread{1};
    thread_local const uint32_t thread = nextThread.fetch_add(1);
    return thread;
}

bool AllZero(const QxMutex &mutex)
{
    for (uint32_t word : mutex.words)
        if (word != 0)
            return false;
    return true;
}

#ifdef __linux__
// The scheduler's state letter of a thread of this process: 'S' while it
// sleeps, 'R' while it runs (or spins).
char ThreadState(long thread)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}
#endif

TEST(ReentrantMutexTest, NestedAcquisitionsPairUpAndLeaveItAllZero)
{
    QxMutex mutex{};
    const uint32_t thread = ThisThread();
    EXPECT_EQ(kit::AcquireMutex(&mutex, thread), ResultOk);
    EXPECT_EQ(kit::AcquireMutex(&mutex, thread), ResultOk);
    EXPECT_EQ(kit::ReleaseMutex(&mutex, thread), ResultOk);
    EXPECT_FALSE(AllZero(mutex)) << "still held once";
    EXPECT_EQ(kit::ReleaseMutex(&mutex, thread), ResultOk);
    EXPECT_TRUE(AllZero(mutex));
}

// A release by another thread, or of a free mutex, is refused and names the
// holder; the mutex stays as it was.
TEST(ReentrantMutexTest, AThreadThatDoesNotHoldItCannotReleaseIt)
{
    QxMutex mutex{};
    uint32_t holder = 99;
    EXPECT_EQ(kit::ReleaseMutex(&mutex, 7, &holder), ResultFailed);
    EXPECT_EQ(holder, 0u);
    EXPECT_TRUE(AllZero(mutex));

    ASSERT_EQ(kit::AcquireMutex(&mutex, 7), ResultOk);
    EXPECT_EQ(kit::ReleaseMutex(&mutex, 8, &holder), ResultFailed);
    EXPECT_EQ(holder, 7u);
    EXPECT_EQ(kit::ReleaseMutex(&mutex, 0), ResultFailed);
    EXPECT_EQ(mutex.words[0], 7u);
    EXPECT_EQ(mutex.words[1], 1u);
    EXPECT_EQ(kit::ReleaseMutex(&mutex, 7), ResultOk);
    EXPECT_TRUE(AllZero(mutex));
}

TEST(ReentrantMutexTest, NoMutexOrNoThreadIsABadParameter)
{
    QxMutex mutex{};
    EXPECT_EQ(kit::AcquireMutex(nullptr, 7), ResultBadParameter);
    EXPECT_EQ(kit::AcquireMutex(&mutex, 0), ResultBadParameter);
    EXPECT_EQ(kit::ReleaseMutex(nullptr, 7), ResultBadParameter);
    EXPECT_TRUE(AllZero(mutex));
}

TEST(ReentrantMutexTest, AWaiterSleepsUntilTheHolderLetsGo)
{
    QxMutex mutex{};
    ASSERT_EQ(kit::AcquireMutex(&mutex, ThisThread()), ResultOk);
    std::atomic<long> waiterThread{0};
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
#ifdef __linux__
        waiterThread = syscall(SYS_gettid);
#endif
        kit::AcquireMutex(&mutex, ThisThread());
        acquired = true;
        kit::ReleaseMutex(&mutex, ThisThread());
    });
    // Wait (bounded) for the waiter to announce that it sleeps on the mutex.
    for (int turn = 0; turn < 1000000 && std::atomic_ref<uint32_t>(mutex.words[2]).load() == 0; ++turn)
        std::this_thread::yield();
    ASSERT_EQ(std::atomic_ref<uint32_t>(mutex.words[2]).load(), 1u);
#ifdef __linux__
    char state = '?';
    for (int turn = 0; turn < 1000000 && (state = ThreadState(waiterThread)) != 'S'; ++turn)
        std::this_thread::yield();
    EXPECT_EQ(state, 'S');
#endif
    EXPECT_FALSE(acquired.load());
    ASSERT_EQ(kit::ReleaseMutex(&mutex, ThisThread()), ResultOk);
    waiter.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_TRUE(AllZero(mutex));
}

TEST(ReentrantMutexTest, KeepsManyThreadsOutOfEachOthersWay)
{
    QxMutex mutex{};
    long counter = 0; // guarded by the mutex alone
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            const uint32_t self = ThisThread();
            for (int i = 0; i < 2000; ++i) {
                kit::AcquireMutex(&mutex, self);
                kit::AcquireMutex(&mutex, self);
                ++counter;
                kit::ReleaseMutex(&mutex, self);
                kit::ReleaseMutex(&mutex, self);
            }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(counter, 8 * 2000);
    EXPECT_TRUE(AllZero(mutex));
}

} // namespace
