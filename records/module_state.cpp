// Definitions of the module-wide state; every word is constant-initialised to
// zero, so it is ready before any request arrives.
#include "records/module_state.h"

constinit std::atomic<ORVGateFunction> orvGateEntry{nullptr};
alignas(64) constinit std::atomic<OrvCallFunction> orvCallEntry{nullptr};
alignas(64) constinit QxMutex traceMutex{};
alignas(64) constinit std::atomic<int32_t> configStamp{0};
constinit std::atomic<uint32_t> gatewayStarted[2]{};

// Two distinct objects: named, non-inline definitions are never merged.
const uint8_t iscKindConstant[4] = {0x00, 0x04, 0x00, 0x00};
const uint8_t ctgKindConstant[4] = {0x00, 0x04, 0x00, 0x00};
