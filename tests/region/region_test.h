// The fixture of the region's unit tests: the region's entries driven
// directly, as the connector drives them, against the scripted host, with an
// AsyncAction of the test's own that records what the region pushes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/region_gateway.h"
#include "tests/support/scripted_host.h"

extern "C" int32_t ORVGate(GatewayCreateBlock *block);
extern "C" int32_t OrvCall(RegionCallBlock *block);

namespace regiontest {

using scripted::Bytes;

// The connector's two kind constants: the same bytes at two addresses.
extern const uint8_t iscConstant[4];
extern const uint8_t ctgConstant[4];

// One request that the region made through AsyncAction.
struct Pushed {
    const void *callback;
    ConversationContext *context;
    int32_t action;
    int32_t mode;
    bool nullData;
    Bytes bytes;
    std::thread::id thread;
};

// The AsyncAction callbacks the gateways are given: each records what it
// gets, then plays the test's hook, whose result it returns (0 without one).
class PushRecorder {
public:
    static PushRecorder &Instance();
    void Reset();
    void SetHook(std::function<int32_t(const Pushed &)> hook);
    std::vector<Pushed> Requests() const;
    // Waits, with a generous bound, until count requests have arrived.
    bool WaitFor(size_t count) const;

    static int32_t First(AsyncActionRequest *request);
    static int32_t Second(AsyncActionRequest *request);

private:
    int32_t Record(const void *callback, AsyncActionRequest *request);

    mutable std::mutex lock_;
    mutable std::condition_variable arrived_;
    std::vector<Pushed> requests_;
    std::function<int32_t(const Pushed &)> hook_;
};

// What one OrvCall left in its block.
struct Reply {
    int32_t result;
    int32_t function;
    uint32_t taskToken;
    const uint8_t *data;
    Bytes bytes;
};

// CTG packets as a client sends them, and P2P requests.
Bytes CtgAttach(const std::string &program, const std::string &data, uint32_t session = 7);
Bytes CtgData(uint8_t type, const std::string &data, uint32_t session = 7);
Bytes P2PRequest(const std::string &program, const std::string &data);

// A CTG reply packet read back: its header words and the GDS 12FF's data.
struct CtgReply {
    uint32_t length;
    uint32_t session;
    uint8_t role;
    uint8_t type;
    Bytes body;
};
CtgReply ReadCtgReply(const Bytes &packet);
std::string ApplicationData(const Bytes &body); // "<not a GDS 12FF>" when the body is not one

// An FMH-7 read as the data trace reads one: sense code, qualifier and the
// error-log message, translated.
struct Sense {
    uint16_t code;
    uint16_t qualifier;
    std::string message;
};
Sense ReadSense(const Bytes &body);

std::string Text(const Bytes &bytes);

class RegionTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates a gateway for the constant with the callback.
    int32_t Gate(const void *kindConstant, AsyncActionFunction callback, const char *regionName = "DEMO");

    // One call of OrvCall with a fresh block, as INIT, CONVERSE and CLOSE are made.
    Reply Call(int32_t function, uint32_t token, const Bytes &request, bool isc = false);
    // CONTINUE, with the block as the previous call left it.
    Reply Continue();
    void Close(uint32_t token, bool isc = false);

    scripted::ScriptedHost &host = scripted::ScriptedHost::Instance();
    PushRecorder &pushes = PushRecorder::Instance();
    ConversationContext context{};
    RegionCallBlock block{};
};

} // namespace regiontest
