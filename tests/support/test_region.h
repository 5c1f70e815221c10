// A region of the tests' own: ORVGate and OrvCall, scripted and recorded.
//
// Each OrvCall plays the next scripted step of its conversation, else the
// next shared one (its return value, the reply in the function word, the
// output and the task token), and keeps the output in region memory until
// that conversation's next call, as a region does.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/region_gateway.h"

namespace scripted {

struct RegionStep {
    int32_t result = 0;
    int32_t reply = REPLY_OPEN;
    std::vector<uint8_t> output;
    bool nullData = false; // leave data null even with a length
    uint32_t taskToken = 0;
    std::function<void(RegionCallBlock &)> effect;
};

struct RegionCall {
    int32_t function;
    const void *kindConstant;
    int32_t regionKindCode;
    ConversationContext *context;
    uint32_t taskToken;
    uint32_t passThroughA;
    uint32_t passThroughB;
    const uint8_t *data;
    std::vector<uint8_t> bytes; // the data as the region saw it
};

struct GateCall {
    const void *kindConstant;
    AsyncActionFunction asyncCallback;
    std::string regionName;
    uint32_t gatewayFlags;
    bool reservedZero;
};

class TestRegion {
public:
    static TestRegion &Instance();
    void Reset();

    void SetGateResult(int32_t result);
    void SetGateCallEntry(OrvCallFunction entry);
    void Next(RegionStep step); // default step: 0, REPLY_OPEN, no output
    void Next(const ConversationContext *context, RegionStep step); // this conversation's task only

    std::vector<GateCall> Gates() const;
    std::vector<RegionCall> Calls() const;

    static int32_t ORVGate(GatewayCreateBlock *block);
    static int32_t OrvCall(RegionCallBlock *block);

private:
    static void TakeOverNetname(const RegionCallBlock &block);

    mutable std::mutex lock_;
    int32_t gateResult_ = 0;
    OrvCallFunction callEntry_ = &TestRegion::OrvCall;
    std::deque<RegionStep> steps_;
    std::vector<GateCall> gates_;
    std::vector<RegionCall> calls_;
    std::map<const ConversationContext *, std::deque<RegionStep>> taskSteps_;
    std::map<const ConversationContext *, std::vector<uint8_t>> outputs_;
};

} // namespace scripted
