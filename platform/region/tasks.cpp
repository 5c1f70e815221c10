#include "platform/region/tasks.h"

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "host/host_services.h"

namespace region {
namespace {

// Every request finds its task, on as many threads as there are
// conversations: the table is split by token, so that they seldom meet on
// one lock.
constexpr uint32_t kShards = 64;

struct TaskShard {
    std::mutex lock;
    std::unordered_map<uint32_t, std::unique_ptr<Task>> tasks;
};

struct TaskTable {
    std::array<TaskShard, kShards> shards;
    std::atomic<uint32_t> lastToken{0};
};

// Tasks still open when the region is unloaded belong to conversations the
// host never closed; destroying them waits for their pushes to end.
TaskTable &Table()
{
    static TaskTable table;
    return table;
}

TaskShard &ShardOf(uint32_t token)
{
    return Table().shards[token % kShards];
}

} // namespace

Task::~Task()
{
    FinishPush();
    QxFree(netname);
}

void Task::FinishPush()
{
    if (push.valid())
        push.get();
}

Task &OpenTask()
{
    auto task = std::make_unique<Task>();
    for (;;) {
        const uint32_t token = Table().lastToken.fetch_add(1) + 1;
        if (token == 0)
            continue;
        TaskShard &shard = ShardOf(token);
        std::lock_guard guard(shard.lock);
        if (shard.tasks.count(token) != 0)
            continue;
        task->token = token;
        Task &opened = *task;
        shard.tasks.emplace(token, std::move(task));
        return opened;
    }
}

Task *FindTask(uint32_t token)
{
    TaskShard &shard = ShardOf(token);
    std::lock_guard guard(shard.lock);
    const auto found = shard.tasks.find(token);
    return found == shard.tasks.end() ? nullptr : found->second.get();
}

std::unique_ptr<Task> RemoveTask(uint32_t token)
{
    TaskShard &shard = ShardOf(token);
    std::lock_guard guard(shard.lock);
    const auto found = shard.tasks.find(token);
    if (found == shard.tasks.end())
        return nullptr;
    std::unique_ptr<Task> task = std::move(found->second);
    shard.tasks.erase(found);
    return task;
}

size_t OpenTaskCount()
{
    size_t count = 0;
    for (TaskShard &shard : Table().shards) {
        std::lock_guard guard(shard.lock);
        count += shard.tasks.size();
    }
    return count;
}

} // namespace region
