// Output the region pushes by itself: a region thread hands the parts of one
// output to the connector's AsyncAction, each part but the last marked as
// followed by more, so the connector keeps the client's output in one piece
// from the first part to the last.
//
// The region's pushers are a few long-lived threads that take pushes from
// one queue, so a PUSH costs no thread of its own. A pusher is added only
// when a push is handed over and every pusher is busy (a peer slow to take
// its output holds one up to the send time-out), so one slow peer never
// holds up the pushes of the others. The pushers last as long as the region:
// at its unload they send what is still queued, then end and are joined.
#pragma once

#include <cstddef>
#include <vector>

#include "host/region_gateway.h"
#include "platform/region/output.h"
#include "platform/region/tasks.h"

namespace region {

// Sends the parts in order on the calling thread.
void PushParts(AsyncActionFunction asyncCallback, ConversationContext *context, const std::vector<Bytes> &parts);

// Hands the parts to a pusher; the task's push is over once its last part
// was sent. Any earlier push of the task has finished.
void StartPush(Task &task, AsyncActionFunction asyncCallback, ConversationContext *context, std::vector<Bytes> parts);

// For tests: how many pusher threads the region has started.
size_t PusherCount();

} // namespace region
