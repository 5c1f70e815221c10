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
// Cold: the paths that reach it report a failure or the end of a
// conversation, and are laid out away from the requests' own.
[[gnu::cold]] void ConversationAnnouncement(ConversationContext *context);

// One line of the log about a conversation: the announcement, then
// "ISC connector: [id] " and the line. The format must be a string literal:
// it is joined to the prefix as it is compiled, so the host's format check
// still sees every argument against its conversion.
#define LOG_CONVERSATION(context, format, ...)                                           \
    do {                                                                                 \
        ConversationContext *const loggedConversation = (context);                       \
        ConversationAnnouncement(loggedConversation);                                    \
        QxFormatAndLogMsg("ISC connector: [%lu] " format,                                \
                          static_cast<unsigned long>(loggedConversation->conversationId) \
                              __VA_OPT__(, ) __VA_ARGS__);                               \
    } while (0)

// The host's text for the conversation's last communications error.
void DescribeCommsError(ConversationContext *context, char (&text)[80]);
