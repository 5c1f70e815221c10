// The conversation's trace settings, section "Trace" of its context store.
#pragma once

#include <cstdint>

#include "host/host_services.h"

// Data-trace levels, from the "data-trace" setting.
enum DataTraceLevel : int32_t {
    DataTraceOff = 0,
    DataTraceHeader = 1,
    DataTraceStructure = 2,
    DataTraceAll = 3,
    DataTraceDump = 4
};

// Re-reads "trace", "data-trace", "allmax" and "file" into the conversation's
// connector data and notes the configuration stamp they were read under.
int32_t RefreshTraceSettings(ConversationContext *context);
