#include "platform/region/push.h"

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

void StartPush(Task &task, AsyncActionFunction asyncCallback, ConversationContext *context, std::vector<Bytes> parts)
{
    task.push = std::thread([asyncCallback, context, parts = std::move(parts)] {
        PushParts(asyncCallback, context, parts);
    });
}

} // namespace region
