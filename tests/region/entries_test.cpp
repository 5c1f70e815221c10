// The region's entries: gateways known by the address of their kind
// constant, tasks known by their tokens, INIT's netname, and the calls the
// region refuses.
#include "tests/region/region_test.h"

#include <cstring>

#include "platform/region/gateways.h"

namespace regiontest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The fixture's two gateways have different callbacks, so the callback recorded with each push
// shows which gateway the region chose. A lookup by the constant's bytes could not tell them
// apart.
TEST_F(RegionTest, GatewaysAreToldApartByTheAddressOfTheirConstant)
{
    // Both constants hold the same bytes; each kind's push goes to its own gateway's callback.
    ASSERT_EQ(std::memcmp(iscConstant, ctgConstant, 4), 0);
    const Reply ctg = Call(CONVERSE, 0, CtgAttach("PUSH", "abc"));
    // PUSH with three bytes yields three pushes. Waiting for them before the second conversation
    // starts keeps the recorder's order fixed, which the split at index 3 in the loop relies on.
    ASSERT_TRUE(pushes.WaitFor(3));
    const Reply isc = Call(CONVERSE, 0, P2PRequest("PUSH", "abc"), true);
    ASSERT_TRUE(pushes.WaitFor(6));
    Close(ctg.taskToken);
    Close(isc.taskToken, true);
    const std::vector<Pushed> requests = pushes.Requests();
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(requests[i].callback,
                  i < 3 ? reinterpret_cast<const void *>(&PushRecorder::First)
                        : reinterpret_cast<const void *>(&PushRecorder::Second));
}

// The constant already has a gateway from the fixture. Creating it again at the same address must
// succeed and replace the callback, so that later pushes go to the second one.
TEST_F(RegionTest, AGatewayCreatedAgainTakesTheNewCallback)
{
    ASSERT_EQ(Gate(ctgConstant, &PushRecorder::Second), 0);
    const Reply reply = Call(CONVERSE, 0, CtgAttach("PUSH", "abc"));
    ASSERT_TRUE(pushes.WaitFor(3));
    Close(reply.taskToken);
    EXPECT_EQ(pushes.Requests()[0].callback, reinterpret_cast<const void *>(&PushRecorder::Second));
}

TEST_F(RegionTest, ORVGateRefusesABlockWithoutConstantOrCallback)
{
    // Each of the three calls must fail by itself and leave one log line, which is why the same
    // message is expected three times.
    EXPECT_EQ(Gate(nullptr, &PushRecorder::First), -1);
    // A constant with the usual bytes, so the missing callback is the one thing left to refuse.
    const uint8_t other[4] = {0x00, 0x04, 0x00, 0x00};
    EXPECT_EQ(Gate(other, nullptr), -1);
    EXPECT_EQ(ORVGate(nullptr), -1);
    EXPECT_THAT(host.Logs(), ElementsAre("ORV region: ORVGate: the gateway block lacks a kind constant or callback,"
                                         " or every gateway is taken",
                                         "ORV region: ORVGate: the gateway block lacks a kind constant or callback,"
                                         " or every gateway is taken",
                                         "ORV region: ORVGate: the gateway block lacks a kind constant or callback,"
                                         " or every gateway is taken"));
}

TEST_F(RegionTest, ORVGateCopiesTheRegionName)
{
    char name[] = "DEMO2";
    const uint8_t other[4] = {0x00, 0x04, 0x00, 0x00};
    ASSERT_EQ(Gate(other, &PushRecorder::First, name), 0);
    // The caller's buffer is overwritten after the gateway is made. Had the region kept the
    // pointer, the lookup below would show XXXXX.
    std::strcpy(name, "XXXXX");
    region::Gateway gateway;
    // The lookup needs the same array that was given to ORVGate, since a gateway is found by
    // address.
    ASSERT_TRUE(region::FindGateway(other, gateway));
    EXPECT_STREQ(gateway.regionName, "DEMO2");
}

// INIT passes ownership of the netname to the region: the caller allocates it with the host's
// allocator and never frees it. The host's count of outstanding allocations follows it from INIT
// to CLOSE, once for each kind of gateway.
TEST_F(RegionTest, InitOpensATaskThatTakesOverTheNetname)
{
    for (const bool isc : {false, true}) {
        const char netname[] = "NET1";
        auto *text = static_cast<char *>(QxMalloc(sizeof netname));
        std::memcpy(text, netname, sizeof netname);
        const Bytes noRequest;
        block = RegionCallBlock{};
        block.kindConstant = isc ? iscConstant : ctgConstant;
        block.regionKindCode = isc ? RegionKindCodeISC : RegionKindCodeCTG;
        block.context = &context;
        block.data = reinterpret_cast<const uint8_t *>(text);
        // The length leaves out the terminating NUL, so it is 4 although 5 bytes were allocated.
        block.dataLength = 4;
        block.function = INIT;
        ASSERT_EQ(OrvCall(&block), 0);
        EXPECT_EQ(block.function, REPLY_OPEN);
        // The block comes back without the netname, so the caller is left with no pointer to
        // memory that now belongs to the task.
        EXPECT_EQ(block.data, nullptr);
        EXPECT_EQ(block.dataLength, 0u);
        const uint32_t token = block.taskToken;
        EXPECT_NE(token, 0u);
        EXPECT_EQ(host.OutstandingAllocations(), 1u) << "the task keeps the netname";

        // A request that carries INIT's token must run on that task instead of opening another
        // one.
        const Reply reply = Call(CONVERSE, token, isc ? P2PRequest("ECHO", "hi") : CtgAttach("ECHO", "hi"), isc);
        EXPECT_EQ(reply.taskToken, token);
        Close(token, isc);
        EXPECT_EQ(host.OutstandingAllocations(), 0u) << "CLOSE releases the netname";
    }
}

// Ownership passes even when the call fails. A caller that freed the netname after a result of -1
// would free it twice.
TEST_F(RegionTest, InitReleasesTheNetnameEvenWhenRefused)
{
    auto *text = static_cast<char *>(QxMalloc(5));
    std::memcpy(text, "NET1", 5);
    // The bytes are the usual ones but no gateway was made for this address, so INIT is refused
    // before there is a task to keep the netname.
    const uint8_t unknown[4] = {0x00, 0x04, 0x00, 0x00};
    block = RegionCallBlock{};
    block.kindConstant = unknown;
    block.regionKindCode = RegionKindCodeCTG;
    block.data = reinterpret_cast<const uint8_t *>(text);
    block.dataLength = 4;
    block.function = INIT;
    EXPECT_EQ(OrvCall(&block), -1);
    EXPECT_EQ(host.OutstandingAllocations(), 0u);
}

TEST_F(RegionTest, TasksHaveTheirOwnTokens)
{
    std::vector<uint32_t> tokens;
    // All three tasks are open together, so their tokens must differ from each other; none is
    // closed until the comparisons are done.
    for (int i = 0; i < 3; ++i)
        tokens.push_back(Call(INIT, 0, {}).taskToken);
    EXPECT_NE(tokens[0], 0u);
    EXPECT_NE(tokens[0], tokens[1]);
    EXPECT_NE(tokens[1], tokens[2]);
    EXPECT_NE(tokens[0], tokens[2]);
    for (uint32_t token : tokens)
        Close(token);
    // A closed task's token is no longer known.
    EXPECT_EQ(Call(CONVERSE, tokens[0], CtgAttach("ECHO", "x")).result, -1);
}

// One way to make a good call block bad, with the single log line it must cause. The name becomes
// part of the test's name, so it may hold only letters, digits and underscores.
struct RefusedCase {
    const char *name;
    std::function<void(RegionCallBlock &)> spoil;
    const char *message; // %u: the task's token
};

class Refused : public RegionTest, public ::testing::WithParamInterface<RefusedCase> {};

// The block starts as a valid CONVERSE for an open task and each case changes it only where its
// fault needs, so the refusal can have no other cause.
TEST_P(Refused, CallsAreRefusedWithOneMessage)
{
    const RefusedCase &refused = GetParam();
    const Bytes request = CtgAttach("ECHO", "x");
    // INIT opens the task without running a program. It therefore has no output waiting, which the
    // case that sends CONTINUE depends on.
    const uint32_t token = Call(INIT, 0, {}).taskToken;
    block = RegionCallBlock{};
    block.kindConstant = ctgConstant;
    block.regionKindCode = RegionKindCodeCTG;
    block.context = &context;
    block.taskToken = token;
    block.data = request.data();
    block.dataLength = static_cast<uint32_t>(request.size());
    block.function = CONVERSE;
    refused.spoil(block);
    EXPECT_EQ(OrvCall(&block), -1);
    std::string message = refused.message;
    // The token is taken from the block after it was spoiled: a task 5 shifted by 1000 must be
    // reported as 1005.
    if (const size_t at = message.find("%u"); at != std::string::npos)
        message.replace(at, 2, std::to_string(block.taskToken));
    EXPECT_THAT(host.Logs(), ElementsAre(message));
    // The saved token is used because the one in the block may have been shifted. A refused call,
    // even a refused CLOSE, leaves the real task open.
    Close(token);
}

// It has static storage so that a lambda without captures can use it. Only its address differs
// from the constants that have gateways.
const uint8_t strangerConstant[4] = {0x00, 0x04, 0x00, 0x00};

// The region's name appears in a message once the gateway has been found, so the case with an
// unknown gateway expects the prefix without DEMO.
INSTANTIATE_TEST_SUITE_P(
    Blocks, Refused,
    ::testing::Values(
        RefusedCase{"UnknownGateway", [](RegionCallBlock &b) { b.kindConstant = strangerConstant; },
                    "ORV region: OrvCall(CONVERSE) for a gateway that was never created"},
        RefusedCase{"UnknownKindCode", [](RegionCallBlock &b) { b.regionKindCode = 7; },
                    "ORV region DEMO: OrvCall(CONVERSE) with unknown region kind code 7"},
        RefusedCase{"UnknownFunction", [](RegionCallBlock &b) { b.function = 9; },
                    "ORV region DEMO: OrvCall with unknown function 9"},
        RefusedCase{"UnknownTask", [](RegionCallBlock &b) { b.taskToken += 1000; },
                    "ORV region DEMO: CONVERSE for unknown task %u"},
        RefusedCase{"MissingRequestBytes", [](RegionCallBlock &b) { b.data = nullptr; },
                    "ORV region DEMO: CONVERSE without the request's bytes"},
        RefusedCase{"ContinueWithNothingPending", [](RegionCallBlock &b) { b.function = CONTINUE; },
                    "ORV region DEMO: CONTINUE for task %u, which has no output pending"},
        RefusedCase{"CloseOfUnknownTask", [](RegionCallBlock &b) { b.function = CLOSE; b.taskToken += 1000; },
                    "ORV region DEMO: CLOSE for unknown task %u"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RegionTest, ACallWithoutABlockIsRefused)
{
    EXPECT_EQ(OrvCall(nullptr), -1);
    EXPECT_THAT(host.Logs(), ElementsAre("ORV region: OrvCall without a call block"));
}

// With token 0 this request would open a task, but it states 40 bytes and gives no pointer. The
// token must stay 0, since the caller would otherwise have to close a task after a failed call.
TEST_F(RegionTest, ARefusedFirstRequestOpensNoTask)
{
    block = RegionCallBlock{};
    block.kindConstant = ctgConstant;
    block.regionKindCode = RegionKindCodeCTG;
    block.dataLength = 40;
    block.function = CONVERSE;
    EXPECT_EQ(OrvCall(&block), -1);
    EXPECT_EQ(block.taskToken, 0u);
    EXPECT_THAT(host.Logs(), ElementsAre("ORV region DEMO: CONVERSE without the request's bytes"));
}

} // namespace
} // namespace regiontest
