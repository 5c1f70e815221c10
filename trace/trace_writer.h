// The trace writer: one trace line of a conversation, to its trace file or to
// the host's output, under the module-wide trace mutex.
#pragma once

#include <cstdint>

#include "host/host_services.h"
#include "records/connector_data.h"

// Writes "<prefix> [id:address:port] <text>" as one line. The prefix is a
// time stamp when the conversation has a trace file, else "ISC connector: ".
int32_t TracePrintf(ConversationContext *context, const char *format, ...) QX_PRINTF_FORMAT(2, 3);

// Whether the conversation's line trace is on. Only the driver changes the
// setting, between its passes, so a relaxed load sees what the pass read.
inline bool LineTraceOn(ConnectorData *data)
{
    return SharedWord(data->traceEnabled).load(std::memory_order_relaxed) != 0;
}

// A step's trace line: written only while the conversation's line trace is
// on, and formatted only then.
#define TRACE_LINE(context, ...)                   \
    do {                                           \
        if (LineTraceOn((context)->connectorData)) \
            TracePrintf((context), __VA_ARGS__);   \
    } while (0)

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
