// The benchmark's region.
#include "bench/trivial_region.h"

#include <cstring>

#include "bench/page_buffer.h"

namespace bench {

int32_t TrivialORVGate(GatewayCreateBlock *block)
{
    block->callEntry = &TrivialOrvCall;
    return 0;
}

int32_t TrivialOrvCall(RegionCallBlock *block)
{
    // Output stays valid until the task's next call; one task runs per
    // thread here.
    thread_local PageBuffer output;
    switch (block->function) {
    case INIT:
        block->taskToken = 1;
        block->data = nullptr;
        block->dataLength = 0;
        block->function = REPLY_OPEN;
        return 0;
    case CONVERSE:
        output.Reserve(block->dataLength);
        std::memcpy(output.Data(), block->data, block->dataLength);
        block->taskToken = 1;
        block->data = output.Data();
        block->function = REPLY_OPEN;
        return 0;
    case CLOSE:
        return 0;
    default:
        return -1;
    }
}

} // namespace bench
