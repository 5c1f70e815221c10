// The connector's side of a conversation: its record, its end, and the two
// steps that every error report of a conversation shares.
#pragma once

#include <cstdint>

#include "host/host_services.h"

// Request 0, first use: hangs a new ConnectorData on the context.
int32_t CreateORVData(ConversationContext *context);

// Request 5: closes the region task if one is open, tidies the host thread if
// the region was called, and releases the trace-file text.
int32_t CloseConversation(ConversationContext *context);

// Names the conversation in the log, once, before its first numbered message.
void ConversationAnnouncement(ConversationContext *context);

// The host's text for the conversation's last communications error.
void DescribeCommsError(ConversationContext *context, char (&text)[80]);
