// The region's processing gateways, one per conversation kind.
//
// The connector hands each kind its own constant; the two hold the same
// bytes, so a gateway is known by the constant's address alone. A gateway
// keeps the callback through which the region pushes output, and the name the
// region was started under.
#pragma once

#include <cstddef>

#include "host/region_gateway.h"

namespace region {

inline constexpr size_t kRegionNameSize = 64;

struct Gateway {
    const void *kindConstant = nullptr;
    AsyncActionFunction asyncCallback = nullptr;
    char regionName[kRegionNameSize] = {}; // the first 63 characters, NUL-terminated
};

// ORVGate's work: creates the kind's gateway, or re-initialises it with the
// block's callback and name. False when the block lacks either, or the table is full.
bool CreateGateway(const GatewayCreateBlock &block);

// A copy of the gateway created for the constant; false when there is none.
bool FindGateway(const void *kindConstant, Gateway &gateway);

// For tests: a region as freshly loaded.
void ForgetGateways();

} // namespace region
