/*
 * Gateways sit in a fixed table that fills from the front, so the first count slots are the ones
 * in use, and a search compares the address of the kind constant. CreateGateway changes the table
 * under the exclusive lock, while FindGateway takes the shared one, so concurrent lookups do not
 * hold each other up.
 */
#include "platform/region/gateways.h"

#include <array>
#include <cstdio>
#include <mutex>
#include <shared_mutex>

namespace region {
namespace {

// A connector creates two gateways; a few more leave room for another.
constexpr size_t kGatewayCapacity = 8;

// Read by every region call, written by ORVGate alone.
struct GatewayTable {
    std::shared_mutex lock;
    std::array<Gateway, kGatewayCapacity> gateways;
    size_t count = 0;
};

GatewayTable &Table()
{
    static GatewayTable table;
    return table;
}

} // namespace

bool CreateGateway(const GatewayCreateBlock &block)
{
    if (block.kindConstant == nullptr || block.asyncCallback == nullptr)
        return false;
    GatewayTable &table = Table();
    std::lock_guard guard(table.lock);
    Gateway *gateway = nullptr;
    // A constant seen before gets its old slot back, so creating it again uses no capacity and
    // works even when the table is full.
    for (size_t i = 0; i < table.count && gateway == nullptr; ++i)
        if (table.gateways[i].kindConstant == block.kindConstant)
            gateway = &table.gateways[i];
    if (gateway == nullptr) {
        if (table.count == kGatewayCapacity)
            return false;
        gateway = &table.gateways[table.count++];
        gateway->kindConstant = block.kindConstant;
    }
    gateway->asyncCallback = block.asyncCallback;
    const char *name = block.regionName != nullptr ? block.regionName : "";
    std::snprintf(gateway->regionName, sizeof gateway->regionName, "%s", name);
    return true;
}

bool FindGateway(const void *kindConstant, Gateway &gateway)
{
    GatewayTable &table = Table();
    std::shared_lock guard(table.lock);
    for (size_t i = 0; i < table.count; ++i) {
        if (table.gateways[i].kindConstant == kindConstant) {
            // Copied under the lock, so the caller never sees a new callback beside an old name
            // and keeps no reference into the table.
            gateway = table.gateways[i];
            return true;
        }
    }
    return false;
}

void ForgetGateways()
{
    GatewayTable &table = Table();
    std::lock_guard guard(table.lock);
    table.gateways = {};
    table.count = 0;
}

} // namespace region
