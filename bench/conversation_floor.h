// The floor of a CTG conversation.
#pragma once

#include "host/host_services.h"
#include "host/region_gateway.h"

namespace bench {

// Serves the conversation with the host and region calls that the connector
// makes for each request, in the same order, and nothing between them: what
// a request costs here is what the host and the region cost, and the
// connector's own cost is what it adds to this.
void FloorConversation(ConversationContext *context, OrvCallFunction orvCall, QxMutex *sendMutex);

} // namespace bench
