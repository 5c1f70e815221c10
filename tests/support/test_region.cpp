/*
 * Stands in for the region gateway with one process-wide object: a test queues steps, the host
 * gets callEntry from ORVGate, and OrvCall, the default entry, records each call and answers it
 * from the queues. Both entry points are static and reach the shared state through Instance(). One
 * mutex guards scripts, records and outputs, so conversations may call from several threads.
 */
#include "tests/support/test_region.h"

#include <algorithm>

namespace scripted {

TestRegion &TestRegion::Instance()
{
    static TestRegion region;
    return region;
}

// Frees the outputs too, so no conversation may still be using data returned by an earlier call.
void TestRegion::Reset()
{
    std::lock_guard guard(lock_);
    gateResult_ = 0;
    callEntry_ = &TestRegion::OrvCall;
    steps_.clear();
    gates_.clear();
    calls_.clear();
    taskSteps_.clear();
    outputs_.clear();
}

void TestRegion::SetGateResult(int32_t result)
{
    std::lock_guard guard(lock_);
    gateResult_ = result;
}

void TestRegion::SetGateCallEntry(OrvCallFunction entry)
{
    std::lock_guard guard(lock_);
    callEntry_ = entry;
}

void TestRegion::Next(RegionStep step)
{
    std::lock_guard guard(lock_);
    steps_.push_back(std::move(step));
}

void TestRegion::Next(const ConversationContext *context, RegionStep step)
{
    std::lock_guard guard(lock_);
    taskSteps_[context].push_back(std::move(step));
}

std::vector<GateCall> TestRegion::Gates() const
{
    std::lock_guard guard(lock_);
    return gates_;
}

std::vector<RegionCall> TestRegion::Calls() const
{
    std::lock_guard guard(lock_);
    return calls_;
}

int32_t TestRegion::ORVGate(GatewayCreateBlock *block)
{
    TestRegion &region = Instance();
    std::lock_guard guard(region.lock_);
    const bool reservedZero = block->reserved0[0] == 0 && block->reserved0[1] == 0 && block->reserved1[0] == 0 &&
                              block->reserved1[1] == 0 &&
                              std::all_of(std::begin(block->reserved2), std::end(block->reserved2),
                                          [](uint32_t word) { return word == 0; });
    region.gates_.push_back({block->kindConstant, block->asyncCallback,
                             block->regionName ? block->regionName : "", block->gatewayFlags, reservedZero});
    // On a nonzero result callEntry stays as the caller left it.
    if (region.gateResult_ == 0)
        block->callEntry = region.callEntry_;
    return region.gateResult_;
}

int32_t TestRegion::OrvCall(RegionCallBlock *block)
{
    TestRegion &region = Instance();
    RegionStep step;
    {
        std::lock_guard guard(region.lock_);
        RegionCall call{block->function, block->kindConstant, block->regionKindCode, block->context,
                        block->taskToken, block->passThroughA, block->passThroughB, block->data, {}};
        // Copied now because INIT has its data freed just below; after that the recorded pointer
        // can be compared but not read.
        if (block->data != nullptr)
            call.bytes.assign(block->data, block->data + block->dataLength);
        region.calls_.push_back(std::move(call));
        if (block->function == INIT)
            TakeOverNetname(*block);
        std::deque<RegionStep> *steps = &region.steps_;
        // A conversation's own queue that has run dry falls back to the shared one; with both
        // empty the default step is played.
        if (auto own = region.taskSteps_.find(block->context);
            own != region.taskSteps_.end() && !own->second.empty())
            steps = &own->second;
        if (!steps->empty()) {
            step = std::move(steps->front());
            steps->pop_front();
        }
        std::vector<uint8_t> &output = region.outputs_[block->context];
        output = step.output;
        block->function = step.reply;
        // With nullData and five bytes of output, the caller sees a null data and a dataLength of
        // 5.
        block->data = step.output.empty() || step.nullData ? nullptr : output.data();
        block->dataLength = static_cast<uint32_t>(step.output.size());
        block->taskToken = step.taskToken;
    }
    // Runs after the lock is released, so an effect may call Next() or Calls() without deadlock;
    // it sees the finished reply and can still change it.
    if (step.effect)
        step.effect(*block);
    return step.result;
}

void TestRegion::TakeOverNetname(const RegionCallBlock &block)
{
    // The region owns the netname text of INIT, as a region does.
    QxFree(const_cast<uint8_t *>(block.data));
}

} // namespace scripted
