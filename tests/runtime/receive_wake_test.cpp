// Waking a waiting receive without a descriptor of the conversation's own:
// no wake-up is lost however it falls against the wait, and the host's
// shutdown reaches every waiting receive.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/ostrin/receive_wake.h"
#include "tests/runtime/runtime_fixture.h"

namespace runtime_test {
namespace {

using ReceiveWakeTest = RuntimeTest;

size_t OpenDescriptors()
{
    size_t count = 0;
    DIR *listing = opendir("/proc/self/fd");
    while (readdir(listing) != nullptr)
        ++count;
    closedir(listing);
    return count;
}

bool Waiting(ostrin::HostConversation &conversation)
{
    std::lock_guard guard(conversation.waitLock);
    return conversation.waiting;
}

TEST_F(ReceiveWakeTest, AConversationHoldsItsSocketAndNothingMore)
{
    const size_t before = OpenDescriptors();
    Connection connection = Connect();
    EXPECT_EQ(OpenDescriptors(), before + 2) << "the peer's socket and the host's";
    Release(connection);
    EXPECT_EQ(OpenDescriptors(), before);
}

// The wake-up comes after the receive has looked for work and said it
// waits, but lands before its recv() begins and is spent on the handler:
// the waker's next signal must still end the wait. And once the work
// stands, the receive does not wait at all.
TEST_F(ReceiveWakeTest, AWakeUpSpentBeforeTheWaitStillEndsIt)
{
    Connection connection = Connect();
    ostrin::HostConversation &conversation = *connection.conversation;
    const timeval generous{60, 0};
    ASSERT_EQ(setsockopt(conversation.socket, SOL_SOCKET, SO_RCVTIMEO, &generous, sizeof generous), 0);
    conversation.socketReceiveTimeout = 60 * 1000000;
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, ostrin::WakeSignal());
    ASSERT_TRUE(ostrin::BeginWait(conversation));
    // Held back until the receive has said it waits, then let in before
    // the recv(), where it is spent.
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &wake, &before);
    std::thread waker([&] { EXPECT_EQ(QxSignalContext(connection.context, 1), ResultOk); });
    sigset_t pending;
    sigemptyset(&pending);
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sigpending(&pending) == 0 && sigismember(&pending, ostrin::WakeSignal()) == 0 &&
           std::chrono::steady_clock::now() < bound)
        std::this_thread::yield();
    EXPECT_EQ(sigismember(&pending, ostrin::WakeSignal()), 1);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    uint8_t byte = 0;
    EXPECT_EQ(ostrin::WaitAndReceive(conversation, &byte, 1), -1);
    EXPECT_EQ(errno, EINTR);
    ostrin::EndWait(conversation);
    waker.join();

    EXPECT_FALSE(ostrin::BeginWait(conversation));
    EXPECT_EQ(QxInitialReceive(connection.context), ResultWaitEnded);
}

TEST_F(ReceiveWakeTest, EveryWakeUpRacingTheReceiveEndsIt)
{
    Connection connection = Connect();
    // A lost wake-up would show as the time-out.
    QxSetReceiveTimeout(connection.context, 60);
    for (int round = 0; round < 1000; ++round) {
        std::atomic<int32_t> result{-1};
        std::thread receiver([&] { result = QxInitialReceive(connection.context); });
        ASSERT_EQ(QxSignalContext(connection.context, 1), ResultOk);
        receiver.join();
        ASSERT_EQ(result.load(), ResultWaitEnded) << "round " << round;
    }
}

TEST_F(ReceiveWakeTest, TheShutdownEndsEveryWaitingReceive)
{
    constexpr size_t waiting = 200;
    std::vector<Connection> connections;
    for (size_t i = 0; i < waiting; ++i) {
        connections.push_back(Connect());
        QxSetReceiveTimeout(connections.back().context, 60);
    }
    std::vector<std::atomic<int32_t>> results(waiting);
    std::vector<std::thread> receivers;
    for (size_t i = 0; i < waiting; ++i)
        receivers.emplace_back([&, i] { results[i] = QxInitialReceive(connections[i].context); });
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (Connection &connection : connections)
        while (!Waiting(*connection.conversation) && std::chrono::steady_clock::now() < bound)
            std::this_thread::yield();

    runtime.BeginShutdown();
    for (std::thread &receiver : receivers)
        receiver.join();
    for (size_t i = 0; i < waiting; ++i)
        EXPECT_EQ(results[i].load(), ResultWaitEnded) << "conversation " << i;
}

} // namespace
} // namespace runtime_test
