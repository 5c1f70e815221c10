// A CTG conversation of many requests through ConnectorMain, beside its
// floor, in the same run.
//
// Each iteration serves two conversations of the same requests, one through
// the connector and one through the floor, in alternating order, so that
// whatever else the machine is doing falls on both alike. The figures are
// medians over the iterations: the time per request of each, their ratio,
// and the heap allocations per request, counted over the stretch from the
// first request to the peer's close.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench/conversation_floor.h"
#include "bench/memory_host.h"
#include "bench/trivial_region.h"

extern "C" int32_t ConnectorMain(uint32_t request, ConversationContext *context);

namespace {

constexpr uint32_t requestsPerConversation = 2048;

// A LUW-active packet from a client whose body is one GDS variable of
// application data.
std::vector<uint8_t> CtgRequest(uint32_t size)
{
    std::vector<uint8_t> packet(size, 0xC1);
    const uint32_t body = size - 12;
    const uint8_t header[16] = {
        static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16), static_cast<uint8_t>(size >> 8),
        static_cast<uint8_t>(size), 0, 0, 0, 1, 0, 0x0B, 0, 0x20,
        static_cast<uint8_t>((body >> 8) & 0x7F), static_cast<uint8_t>(body), 0x12, 0xFF};
    std::memcpy(packet.data(), header, std::min<size_t>(sizeof header, size));
    return packet;
}

double Median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Every request answered with its own bytes, once each.
bool AllAnswered(const bench::MemoryConversation &side, const std::vector<uint8_t> &request, uint32_t requests)
{
    return side.Sends() == requests && side.BytesSent() == uint64_t{requests} * request.size();
}

void BM_CtgConversation(benchmark::State &state)
{
    if (bench::ConnectRegion() != ResultOk) {
        state.SkipWithError("request 6 failed");
        return;
    }
    const std::vector<uint8_t> request = CtgRequest(static_cast<uint32_t>(state.range(0)));
    const uint32_t requests = requestsPerConversation;
    bench::MemoryConversation connectorSide(bench::ctgEndpointId);
    bench::MemoryConversation floorSide(bench::ctgEndpointId);
    QxMutex floorSendMutex{};

    std::vector<double> connectorTimes, floorTimes, ratios;
    uint64_t connectorAllocations = 0, floorAllocations = 0, served = 0;

    auto throughConnector = [&]() -> bool {
        connectorSide.Begin(request, requests);
        ConversationContext *context = connectorSide.Context();
        const bool ended = ConnectorMain(0, context) == ResultOk && ConnectorMain(5, context) == ResultOk;
        connectorSide.ReleaseConnectorData();
        return ended && AllAnswered(connectorSide, request, requests);
    };
    auto throughFloor = [&]() -> bool {
        floorSide.Begin(request, requests);
        bench::FloorConversation(floorSide.Context(), &bench::TrivialOrvCall, &floorSendMutex);
        return AllAnswered(floorSide, request, requests);
    };

    bool connectorFirst = true;
    for (auto _ : state) {
        const bool answered = connectorFirst ? throughConnector() && throughFloor()
                                             : throughFloor() && throughConnector();
        connectorFirst = !connectorFirst;
        if (!answered) {
            state.SkipWithError("a request went unanswered");
            return;
        }
        const double connectorTime = connectorSide.Measured().Nanoseconds() / requests;
        const double floorTime = floorSide.Measured().Nanoseconds() / requests;
        connectorTimes.push_back(connectorTime);
        floorTimes.push_back(floorTime);
        ratios.push_back(connectorTime / floorTime);
        connectorAllocations += connectorSide.Measured().Allocations();
        floorAllocations += floorSide.Measured().Allocations();
        served += requests;
    }

    state.counters["connector_ns"] = Median(connectorTimes);
    state.counters["floor_ns"] = Median(floorTimes);
    state.counters["ratio"] = Median(ratios);
    state.counters["allocs_per_request"] = static_cast<double>(connectorAllocations) / static_cast<double>(served);
    state.counters["floor_allocs_per_request"] = static_cast<double>(floorAllocations) / static_cast<double>(served);
}

BENCHMARK(BM_CtgConversation)->ArgName("bytes")->Arg(64)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
