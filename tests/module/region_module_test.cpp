// The shipped region library, loaded as the host loads it: with dlopen, by a
// program that provides the host services, and driven through the entries
// it exports.
#include <dlfcn.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/region_gateway.h"
#include "tests/support/scripted_host.h"

namespace scripted {
namespace {

const uint8_t kindConstant[4] = {0x00, 0x04, 0x00, 0x00};

int32_t NoPush(AsyncActionRequest *)
{
    return 0;
}

TEST(LoadedRegion, EchoesThroughTheEntriesItExports)
{
    ScriptedHost &host = ScriptedHost::Instance();
    host.Reset();
    void *library = dlopen(REGION_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    auto gate = reinterpret_cast<ORVGateFunction>(dlsym(library, "ORVGate"));
    auto call = reinterpret_cast<OrvCallFunction>(dlsym(library, "OrvCall"));
    ASSERT_NE(gate, nullptr);
    ASSERT_NE(call, nullptr);

    GatewayCreateBlock create{};
    create.kindConstant = kindConstant;
    create.asyncCallback = NoPush;
    create.regionName = "DEMO";
    create.gatewayFlags = GATEWAY_FLAGS_CONNECTOR;
    ASSERT_EQ(gate(&create), 0);
    EXPECT_EQ(create.callEntry, call);

    Bytes request = Ebcdic("ECHO");
    request.resize(8, 0x40);
    request.insert(request.end(), {'h', 'i'});
    RegionCallBlock block{};
    block.kindConstant = kindConstant;
    block.regionKindCode = RegionKindCodeISC;
    block.data = request.data();
    block.dataLength = static_cast<uint32_t>(request.size());
    block.function = CONVERSE;
    ASSERT_EQ(call(&block), 0);
    EXPECT_EQ(block.function, REPLY_OPEN);
    EXPECT_EQ(Bytes(block.data, block.data + block.dataLength), (Bytes{'h', 'i'}));

    const uint32_t token = block.taskToken;
    block = RegionCallBlock{};
    block.kindConstant = kindConstant;
    block.regionKindCode = RegionKindCodeISC;
    block.taskToken = token;
    block.function = CLOSE;
    EXPECT_EQ(call(&block), 0);
    EXPECT_THAT(host.Logs(), ::testing::IsEmpty());
    dlclose(library);
}

} // namespace
} // namespace scripted
