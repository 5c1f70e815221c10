#include "platform/region/push.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

namespace region {
namespace {

int32_t SendPart(AsyncActionFunction asyncCallback, ConversationContext *context, const Bytes *part, bool moreFollow)
{
    AsyncActionRequest request{};
    request.context = context;
    request.data = part == nullptr || part->empty() ? nullptr : part->data();
    request.dataLength = part == nullptr ? 0 : static_cast<uint32_t>(part->size());
    request.action = AsyncActionSend;
    request.mode = moreFollow ? AsyncSendMoreParts : 0;
    return asyncCallback(&request);
}

// One push waiting for a pusher, and the promise its task waits on.
struct PushJob {
    AsyncActionFunction asyncCallback;
    ConversationContext *context;
    std::vector<Bytes> parts;
    std::promise<void> done;
};

class Pushers {
public:
    Pushers() = default;
    Pushers(const Pushers &) = delete;
    Pushers &operator=(const Pushers &) = delete;
    ~Pushers();

    // False when no pusher is there to take the job and none can be started.
    bool Hand(PushJob &job);
    size_t Count();

private:
    void Serve();

    std::mutex lock_;
    std::condition_variable queued_;
    std::deque<PushJob> queue_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool ending_ = false;
};

// Made by the first push, after the task table, so that it ends before the
// table: the tasks that are still open then find their pushes over.
Pushers &ThePushers()
{
    static Pushers pushers;
    return pushers;
}

Pushers::~Pushers()
{
    {
        std::lock_guard guard(lock_);
        ending_ = true;
    }
    queued_.notify_all();
    for (std::thread &thread : threads_)
        thread.join();
}

bool Pushers::Hand(PushJob &job)
{
    std::lock_guard guard(lock_);
    if (idle_ <= queue_.size()) {
        try {
            threads_.emplace_back([this] { Serve(); });
        } catch (const std::system_error &) {
            if (threads_.empty())
                return false;
            // The busy pushers take it in its turn.
        }
    }
    queue_.push_back(std::move(job));
    queued_.notify_one();
    return true;
}

size_t Pushers::Count()
{
    std::lock_guard guard(lock_);
    return threads_.size();
}

// A pusher counts as idle again before its task hears that the push is
// over, so the task's next push finds it waiting instead of starting
// another. Whatever is queued when the region ends is still sent.
void Pushers::Serve()
{
    std::unique_lock guard(lock_);
    ++idle_;
    for (;;) {
        queued_.wait(guard, [this] { return !queue_.empty() || ending_; });
        --idle_;
        if (queue_.empty())
            return;
        PushJob job = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        PushParts(job.asyncCallback, job.context, job.parts);
        guard.lock();
        ++idle_;
        guard.unlock();
        job.done.set_value();
        guard.lock();
    }
}

} // namespace

// The connector holds the conversation's send mutex from the first part to
// the part not marked as followed by more. When a part fails, the rest of the
// output is not worth sending, but the run must still be closed, or the
// conversation's own replies would wait for the mutex for ever: an empty last
// part closes it. The connector has reported the failure itself.
void PushParts(AsyncActionFunction asyncCallback, ConversationContext *context, const std::vector<Bytes> &parts)
{
    for (size_t i = 0; i < parts.size(); ++i) {
        const bool moreFollow = i + 1 < parts.size();
        if (SendPart(asyncCallback, context, &parts[i], moreFollow) != 0 && moreFollow) {
            SendPart(asyncCallback, context, nullptr, false);
            return;
        }
    }
}

// A region that cannot start even one pusher sends on the conversation's
// thread: the output still arrives whole, before the acknowledgement.
void StartPush(Task &task, AsyncActionFunction asyncCallback, ConversationContext *context, std::vector<Bytes> parts)
{
    PushJob job{asyncCallback, context, std::move(parts), {}};
    task.push = job.done.get_future();
    if (!ThePushers().Hand(job)) {
        PushParts(job.asyncCallback, job.context, job.parts);
        job.done.set_value();
    }
}

size_t PusherCount()
{
    return ThePushers().Count();
}

} // namespace region
