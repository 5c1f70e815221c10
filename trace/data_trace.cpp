// The data trace.
#include "trace/data_trace.h"

int32_t DataTrace(ConversationContext *, int32_t, const uint8_t *, uint32_t, uint32_t)
{
    return ResultOk;
}
