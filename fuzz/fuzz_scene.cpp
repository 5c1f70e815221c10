/*
 * Sets up, feeds and checks the scene a fuzz target plays. A target resets the scripted host,
 * region and module state first, then makes a conversation, queues outcomes on it, and checks the
 * logs and the host at the end. The host is one shared instance, so a scene left unreset would
 * carry over into the next input.
 */
#include "fuzz/fuzz_scene.h"

#include "conversation/conversation_records.h"
#include "records/module_state.h"
#include "tests/support/module_reset.h"

namespace fuzzing {

void ResetScene()
{
    scripted::ScriptedHost::Instance().Reset();
    scripted::TestRegion::Instance().Reset();
    scripted::ResetModuleState();
}

scripted::Conversation *ConversationWithData(const scripted::ConversationSetup &setup)
{
    scripted::Conversation &conversation = scripted::ScriptedHost::Instance().NewConversation(setup);
    return CreateORVData(&conversation.context) == ResultOk ? &conversation : nullptr;
}

// The first byte picks the case modulo 8, and some cases read a second byte, so changing either
// alters what kept inputs play. Bytes 7 then 4 give others[1], ResultConnectionLost. An exhausted
// input reads as 0, a close by the peer.
scripted::Outcome FailedReceive(FuzzInput &input)
{
    scripted::Outcome outcome;
    switch (input.Byte() % 8) {
    case 0:
        outcome.result = ResultClosed;
        outcome.state = StateClosing;
        break;
    case 1:
        outcome.result = ResultCommsError;
        outcome.commsError = 104;
        break;
    case 2:
    case 3:
        // Hosts report a time-out with a code of their own, or with 0.
        outcome.result = input.Byte() % 2 ? ResultTimedOut : ResultOk;
        outcome.state = StateTimedOut;
        break;
    case 4:
    case 5:
        // On an even byte the result is ResultOk and only the flag tells of the close.
        outcome.result = input.Byte() % 2 ? ResultInterrupted : ResultOk;
        outcome.asyncFlags = QX_ASYNC_CLOSE_REQUESTED;
        break;
    case 6:
        outcome.result = ResultWaitEnded;
        break;
    default: {
        static constexpr int32_t others[] = {ResultBadData, ResultConnectionLost, ResultFailed};
        outcome.result = others[input.Byte() % 3];
        break;
    }
    }
    return outcome;
}

void AsTheHostReceives(scripted::Outcome &outcome, std::function<void(const Bytes &)> delivered)
{
    const uint8_t asyncFlags = outcome.asyncFlags;
    outcome.asyncFlags = 0;
    // The flags are assigned, not merged, so a receive without the request clears an earlier one.
    // The bytes are captured by copy because the effect can outlive this outcome.
    outcome.effect = [asyncFlags, bytes = outcome.bytes, delivered = std::move(delivered)](
                         ConversationContext &context) {
        context.asyncFlags = asyncFlags;
        delivered(bytes);
    };
}

// A log with neither an announcement nor a "[7]" message passes.
std::string AnnouncementProblems(const std::vector<std::string> &logs)
{
    bool announced = false;
    for (const std::string &message : logs) {
        if (message.rfind("ISC connector: CTG Conversation 7 ", 0) == 0 ||
            message.rfind("ISC connector: ISC Conversation 7 ", 0) == 0) {
            if (announced)
                return "the conversation was announced twice";
            announced = true;
        } else if (message.find("[7]") != std::string::npos && !announced) {
            return "a numbered message before the announcement: " + message;
        }
    }
    return {};
}

std::string SceneProblems()
{
    scripted::ScriptedHost &host = scripted::ScriptedHost::Instance();
    const std::vector<std::string> problems = host.Problems();
    if (!problems.empty())
        return "host service misused: " + problems.front();
    if (!host.MutexFree(traceMutex))
        return "trace mutex still held";
    // Reached only when both earlier checks pass; otherwise the conversations stay unreleased
    // here.
    if (const size_t leaked = host.ReleaseConversations(); leaked != 0)
        return std::to_string(leaked) + " allocations left behind";
    return {};
}

} // namespace fuzzing
