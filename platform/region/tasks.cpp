#include "platform/region/tasks.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "host/host_services.h"

namespace region {
namespace {

// Every request finds its task, on as many threads as there are
// conversations; only opening and closing change the table.
struct TaskTable {
    std::shared_mutex lock;
    std::unordered_map<uint32_t, std::unique_ptr<Task>> tasks;
    uint32_t lastToken = 0;
};

// Tasks still open when the region is unloaded belong to conversations the
// host never closed; destroying them waits for their pushes to end.
TaskTable &Table()
{
    static TaskTable table;
    return table;
}

} // namespace

Task::~Task()
{
    FinishPush();
    QxFree(netname);
}

void Task::FinishPush()
{
    if (push.joinable())
        push.join();
}

Task &OpenTask()
{
    auto task = std::make_unique<Task>();
    TaskTable &table = Table();
    std::lock_guard guard(table.lock);
    do
        ++table.lastToken;
    while (table.lastToken == 0 || table.tasks.count(table.lastToken) != 0);
    task->token = table.lastToken;
    Task &opened = *task;
    table.tasks.emplace(opened.token, std::move(task));
    return opened;
}

Task *FindTask(uint32_t token)
{
    TaskTable &table = Table();
    std::shared_lock guard(table.lock);
    const auto found = table.tasks.find(token);
    return found == table.tasks.end() ? nullptr : found->second.get();
}

std::unique_ptr<Task> RemoveTask(uint32_t token)
{
    TaskTable &table = Table();
    std::lock_guard guard(table.lock);
    const auto found = table.tasks.find(token);
    if (found == table.tasks.end())
        return nullptr;
    std::unique_ptr<Task> task = std::move(found->second);
    table.tasks.erase(found);
    return task;
}

size_t OpenTaskCount()
{
    TaskTable &table = Table();
    std::shared_lock guard(table.lock);
    return table.tasks.size();
}

} // namespace region
