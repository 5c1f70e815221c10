// The region's own figures: a region that keeps any exports OrvMetrics,
// which writes them as lines of the exposition; the host asks for them at
// each scrape and appends them as they come. The region's figures go on
// changing while it writes, so a text longer than the buffer is asked for
// again with room for the length it said, a few times at most.
#include "platform/ostrin/region_metrics.h"

#include <atomic>

#include "host/region_gateway.h"
#include "platform/ostrin/host_log.h"
#include "platform/ostrin/host_runtime.h"

namespace ostrin {
namespace {

constexpr int kAttempts = 4;
constexpr size_t kFirstRoom = 2048;
constexpr size_t kSlack = 64; // for figures that grew a digit or two since the region said its length

// A region that fails at one scrape fails at every one: said once.
std::atomic<bool> failureLogged{false};

void LeaveOut(std::string &exposition, size_t start, const char *why)
{
    exposition.resize(start);
    if (!failureLogged.exchange(true, std::memory_order_relaxed))
        LogLine("ostrin: the region's figures are left out of the statistics: %s", why);
}

} // namespace

void AppendRegionMetrics(std::string &exposition)
{
    // Looked up in the region as it is loaded now: a scrape may come before
    // the region is, and a region without the entry keeps no figures.
    auto entry = reinterpret_cast<OrvMetricsFunction>(Runtime::Instance().RegionSymbol("OrvMetrics"));
    if (entry == nullptr)
        return;
    const size_t start = exposition.size();
    size_t room = kFirstRoom;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        exposition.resize(start + room);
        const int32_t length = entry(exposition.data() + start, static_cast<uint32_t>(room));
        if (length < 0)
            return LeaveOut(exposition, start, "its OrvMetrics failed");
        if (static_cast<size_t>(length) < room) {
            exposition.resize(start + static_cast<size_t>(length));
            return;
        }
        room = static_cast<size_t>(length) + 1 + kSlack;
    }
    LeaveOut(exposition, start, "they outgrew every buffer OrvMetrics was given");
}

} // namespace ostrin
