// Packet reception.
#include "conversation/packet_reception.h"

int32_t ReceiveAtLeast(ConversationContext *context, uint32_t)
{
    return context == nullptr ? ResultBadParameter : ResultClosed;
}

int32_t ReceiveEntireCTGPacket(ConversationContext *, uint32_t *)
{
    return ResultClosed;
}
