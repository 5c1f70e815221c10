// The module-wide state: the region entries, the trace mutex, the
// configuration stamp and the per-kind start-up flags.
//
// All of it is zero when the module is loaded and lives as long as the module;
// nothing here has a constructor that runs. The words that conversations read
// on other threads while a request writes them are atomics.
#pragma once

#include <atomic>
#include <cstdint>

#include "host/host_services.h"
#include "host/region_gateway.h"

// Conversation kinds, from the type word of the listener's endpoint.
enum ConversationKind : int32_t { KindUnknown = 0, KindISC = 1, KindCTG = 2 };

extern std::atomic<ORVGateFunction> orvGateEntry;
extern std::atomic<OrvCallFunction> orvCallEntry;
extern QxMutex traceMutex;
extern std::atomic<int32_t> configStamp;
extern std::atomic<uint32_t> gatewayStarted[2]; // [0] ISC, [1] CTG

// The region tells the kinds apart by the address of these two constants,
// which hold the same four bytes.
extern const uint8_t iscKindConstant[4];
extern const uint8_t ctgKindConstant[4];

inline const void *KindConstant(int32_t kind)
{
    return kind == KindISC ? static_cast<const void *>(iscKindConstant)
                           : static_cast<const void *>(ctgKindConstant);
}

inline int32_t RegionKindCode(int32_t kind)
{
    return kind == KindISC ? RegionKindCodeISC : RegionKindCodeCTG;
}
