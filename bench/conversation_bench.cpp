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

#include <vector>

#include "bench/conversation_floor.h"
#include "bench/figures.h"
#include "bench/memory_host.h"
#include "bench/sample_packets.h"
#include "bench/trivial_region.h"

extern "C" int32_t ConnectorMain(uint32_t request, ConversationContext *context);

namespace {

constexpr uint32_t requestsPerConversation = 2048;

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
    const std::vector<uint8_t> request = bench::LuwRequest(static_cast<uint32_t>(state.range(0)));
    const uint32_t requests = requestsPerConversation;
    bench::MemoryConversation connectorSide(bench::ctgEndpointId);
    bench::MemoryConversation floorSide(bench::ctgEndpointId);
    QxMutex floorSendMutex{};

    std::vector<double> connectorTimes, floorTimes, ratios;
    uint64_t connectorAllocations = 0, floorAllocations = 0, served = 0;

    auto throughConnector = [&]() -> bool {
        connectorSide.Begin(request, requests);
        ConversationContext *context = connectorSide.Context();
        const bool ended = ConnectorMain(RequestRunConversation, context) == ResultOk &&
                           ConnectorMain(RequestEndConversation, context) == ResultOk;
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

    state.counters["connector_ns"] = bench::Median(connectorTimes);
    state.counters["floor_ns"] = bench::Median(floorTimes);
    state.counters["ratio"] = bench::Median(ratios);
    state.counters["allocs_per_request"] = static_cast<double>(connectorAllocations) / static_cast<double>(served);
    state.counters["floor_allocs_per_request"] = static_cast<double>(floorAllocations) / static_cast<double>(served);
}

BENCHMARK(BM_CtgConversation)->ArgName("bytes")->Arg(64)->Arg(1024)->Arg(65536)->Unit(benchmark::kMillisecond);

} // namespace
