#include "fuzz/fuzz_scene.h"

#include "connector/module_state.h"
#include "tests/support/module_reset.h"

namespace fuzzing {

void ResetScene()
{
    scripted::ScriptedHost::Instance().Reset();
    scripted::TestRegion::Instance().Reset();
    scripted::ResetModuleState();
}

std::string SceneProblems()
{
    scripted::ScriptedHost &host = scripted::ScriptedHost::Instance();
    const std::vector<std::string> problems = host.Problems();
    if (!problems.empty())
        return "host service misused: " + problems.front();
    if (!host.MutexFree(traceMutex))
        return "trace mutex still held";
    if (const size_t leaked = host.ReleaseConversations(); leaked != 0)
        return std::to_string(leaked) + " allocations left behind";
    return {};
}

} // namespace fuzzing
