// The sample region's entries.
//
// ORVGate creates a processing gateway for one conversation kind and hands
// back OrvCall. Through OrvCall each conversation drives its task: INIT opens
// one (an outbound conversation's), CONVERSE runs the program that the
// request names (opening the task of an inbound conversation on its first
// request), CONTINUE hands out the next part of the output, CLOSE ends the
// task once its push, if any, is over. The region reaches the host only
// through the Qx services and the gateway's AsyncAction callback. OrvMetrics
// hands the host what the programs have done, for its statistics.
#include <exception>
#include <memory>
#include <type_traits>

#include "host/host_services.h"
#include "host/region_gateway.h"
#include "platform/region/gateways.h"
#include "platform/region/program_counts.h"
#include "platform/region/push.h"
#include "platform/region/request.h"
#include "platform/region/tasks.h"

#define REGION_EXPORT __attribute__((visibility("default")))

extern "C" REGION_EXPORT int32_t ORVGate(GatewayCreateBlock *block);
extern "C" REGION_EXPORT int32_t OrvCall(RegionCallBlock *block);
extern "C" REGION_EXPORT int32_t OrvMetrics(char *text, uint32_t size);
static_assert(std::is_same_v<decltype(&OrvMetrics), OrvMetricsFunction>, "OrvMetrics as hosts call it");

namespace region {
namespace {

constexpr int32_t kRefused = -1;

struct HostText {
    void operator()(char *text) const { QxFree(text); }
};
using OwnedNetname = std::unique_ptr<char, HostText>;

const char *FunctionName(int32_t function)
{
    switch (function) {
    case INIT: return "INIT";
    case CONVERSE: return "CONVERSE";
    case CONTINUE: return "CONTINUE";
    case CLOSE: return "CLOSE";
    default: return "unknown";
    }
}

void HandOutNextPart(RegionCallBlock &block, Task &task)
{
    const std::vector<Bytes> &parts = task.exchange.parts;
    const Bytes &part = parts[task.nextPart++];
    block.data = part.empty() ? nullptr : part.data();
    block.dataLength = static_cast<uint32_t>(part.size());
    block.function = task.nextPart < parts.size() ? REPLY_MORE : task.exchange.finalReply;
}

void HandOutNothing(RegionCallBlock &block)
{
    block.data = nullptr;
    block.dataLength = 0;
}

int32_t Init(RegionCallBlock &block, OwnedNetname netname)
{
    Task &task = OpenTask();
    task.netname = netname.release();
    block.taskToken = task.token;
    HandOutNothing(block);
    block.function = REPLY_OPEN;
    return 0;
}

void RunRequest(RegionCallBlock &block, const Gateway &gateway, Kind kind, Task &task)
{
    // The previous request's push has made its last send before this
    // request's output, or its own push, can begin.
    task.FinishPush();
    const ByteSpan bytes(block.data, block.dataLength);
    const Request request = kind == Kind::CTG ? ReadCtgRequest(bytes) : ReadP2PRequest(bytes);
    if (request.namesProgram) {
        // Every CTG attach names it again: kept in the storage it had.
        if (!task.program)
            task.program.emplace();
        task.program->assign(request.program.begin(), request.program.end());
    }
    RunProgram(kind, request, task.program ? &*task.program : nullptr, task.exchange);
    task.nextPart = 0;
    block.taskToken = task.token;
    HandOutNextPart(block, task);
    if (!task.exchange.pushed.empty())
        StartPush(task, gateway.asyncCallback, block.context, std::move(task.exchange.pushed));
}

int32_t Converse(RegionCallBlock &block, const Gateway &gateway, Kind kind)
{
    if (block.data == nullptr && block.dataLength != 0) {
        QxFormatAndLogMsg("ORV region %s: CONVERSE without the request's bytes", gateway.regionName);
        return kRefused;
    }
    if (block.taskToken != 0) {
        Task *task = FindTask(block.taskToken);
        if (task == nullptr) {
            QxFormatAndLogMsg("ORV region %s: CONVERSE for unknown task %lu", gateway.regionName,
                              static_cast<unsigned long>(block.taskToken));
            return kRefused;
        }
        RunRequest(block, gateway, kind, *task);
        return 0;
    }
    // The task of an inbound conversation, opened by its first request. The
    // connector closes only tasks whose exchange succeeded, so one that fails
    // here is closed here.
    Task &task = OpenTask();
    try {
        RunRequest(block, gateway, kind, task);
    } catch (...) {
        RemoveTask(task.token);
        throw;
    }
    return 0;
}

int32_t Continue(RegionCallBlock &block, const Gateway &gateway)
{
    Task *task = FindTask(block.taskToken);
    if (task == nullptr || task->nextPart >= task->exchange.parts.size()) {
        QxFormatAndLogMsg("ORV region %s: CONTINUE for task %lu, which has no output pending", gateway.regionName,
                          static_cast<unsigned long>(block.taskToken));
        return kRefused;
    }
    HandOutNextPart(block, *task);
    return 0;
}

int32_t Close(RegionCallBlock &block, const Gateway &gateway)
{
    std::unique_ptr<Task> task = RemoveTask(block.taskToken);
    HandOutNothing(block);
    if (task == nullptr) {
        QxFormatAndLogMsg("ORV region %s: CLOSE for unknown task %lu", gateway.regionName,
                          static_cast<unsigned long>(block.taskToken));
        return kRefused;
    }
    // No push may reach the conversation once the host has let it go.
    task->FinishPush();
    return 0;
}

int32_t Call(RegionCallBlock &block)
{
    // INIT hands over the netname text, whatever becomes of the call.
    OwnedNetname netname(block.function == INIT ? const_cast<char *>(reinterpret_cast<const char *>(block.data))
                                                : nullptr);
    Gateway gateway;
    if (!FindGateway(block.kindConstant, gateway)) {
        QxFormatAndLogMsg("ORV region: OrvCall(%s) for a gateway that was never created", FunctionName(block.function));
        return kRefused;
    }
    if (block.regionKindCode != RegionKindCodeCTG && block.regionKindCode != RegionKindCodeISC) {
        QxFormatAndLogMsg("ORV region %s: OrvCall(%s) with unknown region kind code %d", gateway.regionName,
                          FunctionName(block.function), static_cast<int>(block.regionKindCode));
        return kRefused;
    }
    const Kind kind = block.regionKindCode == RegionKindCodeCTG ? Kind::CTG : Kind::ISC;
    switch (block.function) {
    case INIT: return Init(block, std::move(netname));
    case CONVERSE: return Converse(block, gateway, kind);
    case CONTINUE: return Continue(block, gateway);
    case CLOSE: return Close(block, gateway);
    default:
        QxFormatAndLogMsg("ORV region %s: OrvCall with unknown function %d", gateway.regionName,
                          static_cast<int>(block.function));
        return kRefused;
    }
}

} // namespace
} // namespace region

extern "C" int32_t ORVGate(GatewayCreateBlock *block)
{
    if (block == nullptr || !region::CreateGateway(*block)) {
        QxFormatAndLogMsg("ORV region: ORVGate: the gateway block lacks a kind constant or callback,"
                          " or every gateway is taken");
        return region::kRefused;
    }
    block->callEntry = OrvCall;
    return 0;
}

extern "C" int32_t OrvCall(RegionCallBlock *block)
{
    if (block == nullptr) {
        QxFormatAndLogMsg("ORV region: OrvCall without a call block");
        return region::kRefused;
    }
    const int32_t function = block->function;
    try {
        return region::Call(*block);
    } catch (const std::exception &failure) {
        QxFormatAndLogMsg("ORV region: OrvCall(%s) for task %lu failed: %s", region::FunctionName(function),
                          static_cast<unsigned long>(block->taskToken), failure.what());
        return region::kRefused;
    }
}

extern "C" int32_t OrvMetrics(char *text, uint32_t size)
{
    return region::WriteProgramCounts(text, size);
}
