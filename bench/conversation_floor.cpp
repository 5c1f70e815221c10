// The floor of a CTG conversation: receive, length word, CONVERSE, send
// under the mutex, and again, until the peer closes.
#include "bench/conversation_floor.h"

#include <cstring>

namespace bench {

// Hands each received request to the region in place: the block points into the receive buffer,
// and after the call its data and length say where the answer lies and how long it is. The task
// token is zero for the first call and then whatever the region left in the block.
void FloorConversation(ConversationContext *context, OrvCallFunction orvCall, QxMutex *sendMutex)
{
    static const uint8_t kindConstant[4] = {0x00, 0x04, 0x00, 0x00};
    uint32_t taskToken = 0;
    while (QxReceiveAdditionalData(context, 0) == ResultOk) {
        uint32_t length;
        std::memcpy(&length, context->receiveBuffer, sizeof length);
        QxTranslateInteger(&length, sizeof length, ByteOrderNetwork, ByteOrderHost);

        RegionCallBlock block{};
        block.kindConstant = kindConstant;
        block.context = context;
        block.taskToken = taskToken;
        block.passThroughA = context->passThroughA;
        block.passThroughB = context->passThroughB;
        block.data = context->receiveBuffer;
        block.dataLength = length;
        block.function = CONVERSE;
        block.regionKindCode = RegionKindCodeCTG;
        orvCall(&block);
        taskToken = block.taskToken;
        // Receiving appends at this length, so without the reset the next request would land
        // behind this one.
        context->receivedLength = 0;

        const uint32_t thread = QxGetThreadID();
        QxAcquireMutex(sendMutex, thread);
        QxAppendToSendBuffer(context, block.data, block.dataLength);
        QxSendResponse(context);
        context->sendLength = 0;
        QxReleaseMutex(sendMutex, thread);
    }
}

} // namespace bench
