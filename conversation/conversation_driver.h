// The conversation driver: request 0 serves one conversation for its life.
#pragma once

#include <cstdint>

#include "host/host_services.h"

int32_t ProcessConversation(ConversationContext *context);
