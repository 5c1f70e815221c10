// The trace writer: one trace line of a conversation, to its trace file or to
// the host's output, under the module-wide trace mutex.
#pragma once

#include <cstdint>

#include "host/host_services.h"

struct ConnectorData;

// Writes "<prefix> [id:address:port] <text>" as one line. The prefix is a
// time stamp when the conversation has a trace file, else "ISC connector: ".
int32_t TracePrintf(ConversationContext *context, const char *format, ...) QX_PRINTF_FORMAT(2, 3);

// Replaces the conversation's trace-file text (null for none) while no line
// can be reading it.
void ReplaceTraceFile(ConnectorData *data, char *traceFile);

// Releases the trace-file text; lines go to the host's output afterwards.
inline void ReleaseTraceFile(ConnectorData *data)
{
    ReplaceTraceFile(data, nullptr);
}

// TracePrintf for a caller that holds its values as a va_list: a decoder
// that writes through a sink.
int32_t TraceVPrintf(ConversationContext *context, const char *format, va_list args) QX_PRINTF_FORMAT(2, 0);
