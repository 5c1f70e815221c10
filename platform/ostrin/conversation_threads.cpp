// ostrin-host's conversation threads: made ahead by a maker thread, each
// serving one conversation after another, and joined once they end.
//
// The control thread only hands a conversation over; it never waits for a
// thread to be created. The maker keeps a few threads standing ready beyond
// the conversations queued for them, and a thread whose conversation has
// ended waits for the next, so a burst of new conversations finds threads
// waiting and accepting goes on at once.
#include "platform/ostrin/host_server.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "platform/ostrin/host_log.h"

namespace ostrin {

namespace {

// Small, since a host runs many conversations. The deepest a conversation
// thread was seen to go is 12 KiB, its own thread record and TLS included:
// a CTG conversation traced down to the dump, and an outbound one resolving
// a name and logging its failed connects (bench/push_ramp reads the stacks'
// resident pages). 128 KiB leaves ten times that. The sanitizers' frames
// need more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t conversationStack = 1024 * 1024;
#else
constexpr size_t conversationStack = 128 * 1024;
#endif

// The conversation threads the maker keeps standing ready beyond those that
// queued conversations will take, so that a burst of new conversations finds
// threads waiting; and the most that wait once their conversations have
// ended, so that a host past its busiest gives the others back.
constexpr size_t spareThreads = 32;
constexpr size_t mostReadyThreads = 128;

void *ConversationThread(void *server)
{
    static_cast<HostServer *>(server)->ServeConversations();
    return nullptr;
}

void *MakerThread(void *server)
{
    static_cast<HostServer *>(server)->MakeThreads();
    return nullptr;
}

} // namespace

// The thread is listed in running_ before it can end: it is created under
// threadsLock_, which only the maker and the reaping of ended threads take.
int HostServer::CreateThread(void *(*body)(void *))
{
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, conversationStack);
    std::lock_guard guard(threadsLock_);
    pthread_t thread;
    const int failed = pthread_create(&thread, &attributes, body, this);
    pthread_attr_destroy(&attributes);
    if (failed == 0)
        running_.insert(thread);
    return failed;
}

bool HostServer::StartMaker()
{
    if (const int failed = CreateThread(MakerThread); failed != 0) {
        LogLine("ostrin: cannot start the maker of conversation threads: %s", std::strerror(failed));
        return false;
    }
    return true;
}

// How many more conversation threads are wanted: one for each queued
// conversation that no ready thread will take, and the spares. Under
// handLock_.
size_t HostServer::ThreadsWanted() const
{
    const size_t spares = threadsEnding_ || makerFailed_ ? 0 : spareThreads;
    const size_t needed = handed_.size() + spares;
    const size_t standing = ready_ + starting_;
    return needed > standing ? needed - standing : 0;
}

// Hands the conversation to a ready thread, or queues it for the next one
// the maker creates; the caller never waits for a thread to be created.
void HostServer::StartThread(HostEndpoint &endpoint, std::shared_ptr<HostConversation> conversation)
{
    bool wanted = false;
    {
        std::lock_guard guard(handLock_);
        handed_.push_back({&endpoint, std::move(conversation)});
        makerFailed_ = false;
        wanted = ThreadsWanted() > 0;
    }
    handedOver_.notify_one();
    if (wanted)
        wanted_.notify_one();
}

// Creates conversation threads while they are wanted. A thread that cannot
// be created leaves a queued conversation without one: that conversation
// is let go with a log line, as many as could not get a thread; no spares
// are tried again until the next conversation is handed over. The maker
// ends with the conversation threads, once every queued conversation has one.
void HostServer::MakeThreads()
{
    std::unique_lock guard(handLock_);
    for (;;) {
        wanted_.wait(guard, [this] { return ThreadsWanted() > 0 || threadsEnding_; });
        if (ThreadsWanted() == 0)
            break;
        ++starting_;
        guard.unlock();
        const int failed = CreateThread(ConversationThread);
        guard.lock();
        if (failed == 0)
            continue;
        --starting_;
        makerFailed_ = true;
        if (handed_.size() <= ready_ + starting_)
            continue;
        Handed dropped = std::move(handed_.back());
        handed_.pop_back();
        guard.unlock();
        LogLine("ostrin: endpoint %s cannot start a conversation thread: %s", dropped.endpoint->name.c_str(),
                std::strerror(failed));
        // Nothing was sent, and the maker does not linger.
        if (dropped.conversation != nullptr)
            Runtime::Instance().Release(dropped.conversation, false);
        dropped.conversation.reset();
        guard.lock();
    }
    guard.unlock();
    Finished();
}

// A conversation thread: waits, ready, for a conversation, serves it, and
// waits for the next, until the threads end or enough others stand ready.
void HostServer::ServeConversations()
{
    std::unique_lock guard(handLock_);
    --starting_;
    for (;;) {
        ++ready_;
        handedOver_.wait(guard, [this] { return !handed_.empty() || threadsEnding_; });
        --ready_;
        if (handed_.empty())
            break;
        Handed next = std::move(handed_.front());
        handed_.pop_front();
        guard.unlock();
        Converse(*next.endpoint, std::move(next.conversation));
        ConversationEnded();
        guard.lock();
        if (ready_ >= mostReadyThreads && handed_.empty())
            break;
    }
    guard.unlock();
    Finished();
}

// No conversation is handed over from here on: the ready threads and the
// maker end now, each busy thread once its conversation has.
void HostServer::EndThreads()
{
    {
        std::lock_guard guard(handLock_);
        threadsEnding_ = true;
    }
    handedOver_.notify_all();
    wanted_.notify_all();
}

// The control thread hears of it, and accepts again if it had paused.
void HostServer::ConversationEnded()
{
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = write(reapEvent_, &one, sizeof one);
}

void HostServer::Finished()
{
    {
        std::lock_guard guard(finishedLock_);
        finished_.push_back(pthread_self());
    }
    ConversationEnded();
}

void HostServer::Reap()
{
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = read(reapEvent_, &count, sizeof count);
    std::vector<pthread_t> finished;
    {
        std::lock_guard guard(finishedLock_);
        finished.swap(finished_);
    }
    for (pthread_t thread : finished) {
        pthread_join(thread, nullptr);
        std::lock_guard guard(threadsLock_);
        running_.erase(thread);
    }
    acceptPaused_ = false;
}

// Before the host gives up on its conversations: the threads that serve
// none (ready ones and the maker, told to end when accepting stopped) are
// joined as they end, for a tenth of a second at most, so that only the
// threads of conversations still running are left behind.
void HostServer::JoinThreadsOnTheirWayOut()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    for (;;) {
        Reap();
        {
            std::lock_guard guard(threadsLock_);
            if (running_.size() <= Runtime::Instance().LiveConversations())
                return;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ended{reapEvent_, POLLIN, 0};
        if (left.count() <= 0 || poll(&ended, 1, static_cast<int>(left.count())) == 0)
            return;
    }
}

} // namespace ostrin
