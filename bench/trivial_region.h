// The benchmark's region: the least a region can do for a conversation.
#pragma once

#include <cstdint>

#include "host/region_gateway.h"

namespace bench {

// Hands out TrivialOrvCall.
int32_t TrivialORVGate(GatewayCreateBlock *block);

// INIT opens task 1; CONVERSE answers each request with its own bytes,
// copied into the region's memory as a region builds its output, and keeps
// the conversation open; CLOSE ends the task.
int32_t TrivialOrvCall(RegionCallBlock *block);

} // namespace bench
