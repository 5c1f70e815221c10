// The shipped region library, loaded as the host loads it: with dlopen, by a
// program that provides the host services, and driven through the entries
// it exports.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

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

// The region library loaded and its gateway made, with the given callback
// for what the region pushes; library null when either failed (the test
// has failed then too).
struct LoadedGateway {
    void *library = nullptr;
    OrvCallFunction call = nullptr;
};

LoadedGateway OpenGateway(AsyncActionFunction asyncCallback)
{
    LoadedGateway loaded;
    loaded.library = dlopen(REGION_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(loaded.library, nullptr) << dlerror();
    if (loaded.library == nullptr)
        return loaded;
    auto gate = reinterpret_cast<ORVGateFunction>(dlsym(loaded.library, "ORVGate"));
    loaded.call = reinterpret_cast<OrvCallFunction>(dlsym(loaded.library, "OrvCall"));
    GatewayCreateBlock create{};
    create.kindConstant = kindConstant;
    create.asyncCallback = asyncCallback;
    create.regionName = "DEMO";
    create.gatewayFlags = GATEWAY_FLAGS_CONNECTOR;
    EXPECT_NE(gate, nullptr);
    EXPECT_NE(loaded.call, nullptr);
    if (gate == nullptr || loaded.call == nullptr || gate(&create) != 0 || create.callEntry != loaded.call) {
        ADD_FAILURE() << "the region made no gateway with its own call entry";
        dlclose(loaded.library);
        loaded.library = nullptr;
    }
    return loaded;
}

// A CONVERSE of the program with its data on a new ISC task.
RegionCallBlock Converse(OrvCallFunction call, const char *program, const Bytes &data, Bytes &request)
{
    request = Ebcdic(program);
    request.resize(8, 0x40);
    request.insert(request.end(), data.begin(), data.end());
    RegionCallBlock block{};
    block.kindConstant = kindConstant;
    block.regionKindCode = RegionKindCodeISC;
    block.data = request.data();
    block.dataLength = static_cast<uint32_t>(request.size());
    block.function = CONVERSE;
    EXPECT_EQ(call(&block), 0);
    return block;
}

TEST(LoadedRegion, EchoesThroughTheEntriesItExports)
{
    ScriptedHost &host = ScriptedHost::Instance();
    host.Reset();
    const auto [library, call] = OpenGateway(NoPush);
    ASSERT_NE(library, nullptr);

    Bytes request;
    RegionCallBlock block = Converse(call, "ECHO", {'h', 'i'}, request);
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

std::atomic<int> pushedParts = 0;
std::atomic<pid_t> pusher = 0;

int32_t CountPart(AsyncActionRequest *)
{
    pusher = gettid();
    ++pushedParts;
    return 0;
}

// A task the host never closed still gets its push whole when the region is
// unloaded, and the region's pushers end with it.
TEST(LoadedRegion, SendsWhatIsPushedAndEndsItsPushersWhenUnloaded)
{
    ScriptedHost &host = ScriptedHost::Instance();
    host.Reset();
    const auto [library, call] = OpenGateway(CountPart);
    ASSERT_NE(library, nullptr);

    Bytes request;
    const RegionCallBlock block = Converse(call, "PUSH", {'a', 'b', 'c'}, request);
    EXPECT_EQ(block.function, REPLY_OPEN);

    ASSERT_EQ(dlclose(library), 0);
    EXPECT_EQ(pushedParts.load(), 3);
    // A joined thread may still be listed for a moment while the kernel
    // lets it go.
    const std::string pusherTask = "/proc/self/task/" + std::to_string(pusher.load());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::filesystem::exists(pusherTask) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_FALSE(std::filesystem::exists(pusherTask)) << "the pusher outlived the region";
    EXPECT_THAT(host.Logs(), ::testing::IsEmpty());
}

} // namespace
} // namespace scripted
