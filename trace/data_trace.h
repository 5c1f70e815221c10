// The data trace: each packet received from or about to be sent to a client,
// as its CTG header line or P2P packet line, its SNA structures, a
// placeholder for the user data, or a hexadecimal dump.
#pragma once

#include <cstdint>

#include "host/host_services.h"

enum TraceDirection : int32_t { TraceReceived = 0, TraceSent = 1 };

// data null: the conversation's own buffer. For received data, length is the
// whole packet's and chunkLength what the latest reception added; for sent
// data, length 0 means the whole send buffer.
int32_t DataTrace(ConversationContext *context, int32_t traceDirection, const uint8_t *data, uint32_t length,
                  uint32_t chunkLength);
