// Output the region pushes by itself: a region thread hands the parts of one
// output to the connector's AsyncAction, each part but the last marked as
// followed by more, so the connector keeps the client's output in one piece
// from the first part to the last.
#pragma once

#include <vector>

#include "host/region_gateway.h"
#include "platform/region/output.h"
#include "platform/region/tasks.h"

namespace region {

// Sends the parts in order on the calling thread.
void PushParts(AsyncActionFunction asyncCallback, ConversationContext *context, const std::vector<Bytes> &parts);

// Starts the task's push thread; any earlier push of the task has finished.
void StartPush(Task &task, AsyncActionFunction asyncCallback, ConversationContext *context, std::vector<Bytes> parts);

} // namespace region
