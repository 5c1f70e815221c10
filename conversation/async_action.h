// What the region does to a conversation on its own threads: push output to
// the client, ask for a shutdown, signal the conversation.
#pragma once

#include <cstdint>

#include "host/region_gateway.h"

// The callback the region gets with its processing gateway: 0 when done, -1
// when refused or when the send failed.
int32_t AsyncAction(AsyncActionRequest *request);

// Sends bytes straight to the client, outside the driver's send buffer.
int32_t SendDirect(ConversationContext *context, const uint8_t *data, uint32_t length);
