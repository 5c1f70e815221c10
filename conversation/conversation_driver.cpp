// The conversation driver.
#include "conversation/conversation_driver.h"

int32_t ProcessConversation(ConversationContext *)
{
    return ResultOk;
}
