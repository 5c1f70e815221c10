// Start-up of the processing gateway: request 6 for each conversation kind.
#include <cstring>

#include "conversation/async_action.h"
#include "tests/support/connector_test.h"

namespace scripted {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Drives the start-up request of ConnectorMain against a scripted host and region and checks what
// start-up leaves behind. The fixture registers one endpoint of each kind, and Start sends the
// request from a fresh listener conversation. State that outlives a request sits in the module:
// gatewayStarted holds a counter for each kind, while both kinds share the single entry
// orvCallEntry. The tests therefore often start one kind first and then watch what a later start,
// refused or successful, does to that shared entry. Parameterised suites cover the endpoint type
// words, the region names and the ways start-up can fail.
constexpr uint32_t iscEndpoint = 1;
constexpr uint32_t ctgEndpoint = 2;

class GatewayStartUp : public ConnectorTest {
protected:
    void SetUp() override
    {
        ConnectorTest::SetUp();
        host.AddEndpoint(iscEndpoint, EndpointTypeISC);
        host.AddEndpoint(ctgEndpoint, EndpointTypeCTG);
    }

    // Each call makes a new conversation, so two starts in one test have just the module state and
    // the region in common.
    int32_t Start(uint32_t endpointId, uint32_t conversationId = 3)
    {
        Conversation &listener = host.NewConversation({.conversationId = conversationId, .endpointId = endpointId});
        return ConnectorMain(RequestStartGateway, &listener.context);
    }
};

TEST_F(GatewayStartUp, ConnectsTheRegionWithTheConnectorsCallbackAndTheConfiguredName)
{
    ASSERT_EQ(Start(ctgEndpoint), ResultOk);

    EXPECT_THAT(host.Logs(), ElementsAre("ISC connector: Attempting to connect to region \"DEMO    \""));
    // Asserted, not expected, because the next line indexes the first recorded call.
    ASSERT_EQ(region.Gates().size(), 1u);
    const GateCall gate = region.Gates()[0];
    EXPECT_EQ(gate.kindConstant, ctgKindConstant);
    EXPECT_EQ(gate.asyncCallback, &AsyncAction);
    // The log line shows the name padded to eight columns, while the region receives it without
    // the blanks.
    EXPECT_EQ(gate.regionName, "DEMO");
    EXPECT_EQ(gate.gatewayFlags, 0x80000000u);
    EXPECT_TRUE(gate.reservedZero);
    EXPECT_EQ(orvCallEntry.load(), &TestRegion::OrvCall);
    EXPECT_EQ(orvGateEntry.load(), &TestRegion::ORVGate);
    // The counters are indexed by kind minus one. Starting CTG must leave the ISC counter at 0.
    EXPECT_EQ(gatewayStarted[KindCTG - 1].load(), 1u);
    EXPECT_EQ(gatewayStarted[KindISC - 1].load(), 0u);
}

TEST_F(GatewayStartUp, TheKindsHaveTwoConstantsOfTheSameBytes)
{
    // The addresses have to differ although the bytes are equal: these tests tell which kind was
    // passed to the gate by comparing pointers, so one shared array would make the kinds
    // indistinguishable.
    EXPECT_NE(static_cast<const void *>(iscKindConstant), static_cast<const void *>(ctgKindConstant));
    const uint8_t bytes[4] = {0x00, 0x04, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(iscKindConstant, bytes, 4), 0);
    EXPECT_EQ(std::memcmp(ctgKindConstant, bytes, 4), 0);
}

struct KindCase {
    uint32_t endpointType;
    int32_t kind;
};

// GoogleTest finds this function by argument-dependent lookup, so it has to stay in the namespace
// of KindCase.
void PrintTo(const KindCase &c, std::ostream *out)
{
    *out << "type word " << c.endpointType;
}

class GatewayKind : public GatewayStartUp, public ::testing::WithParamInterface<KindCase> {};

TEST_P(GatewayKind, TheEndpointTypeWordChoosesTheKind)
{
    // Endpoint 40 is separate from the two of the fixture, so its type comes from the test
    // parameter alone.
    host.AddEndpoint(40, GetParam().endpointType);
    ASSERT_EQ(Start(40), ResultOk);
    ASSERT_EQ(region.Gates().size(), 1u);
    EXPECT_EQ(region.Gates()[0].kindConstant, KindConstant(GetParam().kind));
    EXPECT_EQ(gatewayStarted[GetParam().kind - 1].load(), 1u);
}

// Among these words just 1 selects ISC. The others, 0xFFFFFFFF included, fall to CTG, so an
// unfamiliar word is not an error.
INSTANTIATE_TEST_SUITE_P(TypeWords, GatewayKind,
                         ::testing::Values(KindCase{1, KindISC}, KindCase{0, KindCTG}, KindCase{2, KindCTG},
                                           KindCase{3, KindCTG}, KindCase{0xFFFFFFFF, KindCTG}));

TEST_F(GatewayStartUp, AStartedKindIsNotStartedAgain)
{
    ASSERT_EQ(Start(iscEndpoint), ResultOk);
    // Clears what the first start logged and called, so the checks below count the second start
    // alone. The region keeps its own list, which is why one gate call is still expected there.
    host.ClearRecords();

    EXPECT_EQ(Start(iscEndpoint), ResultOk);
    EXPECT_THAT(host.Logs(), IsEmpty());
    // A started kind returns before the gate function is looked up and before the region name is
    // read.
    EXPECT_EQ(host.CallCount(Service::CobGetFuncAddr), 0u);
    EXPECT_EQ(host.CallCount(Service::GetLocalConfigItemCopy), 0u);
    EXPECT_EQ(region.Gates().size(), 1u);
    EXPECT_EQ(orvCallEntry.load(), &TestRegion::OrvCall);
}

TEST_F(GatewayStartUp, AFailedStartUpOfOneKindDisconnectsBoth)
{
    ASSERT_EQ(Start(iscEndpoint), ResultOk);
    region.SetGateResult(-1);
    EXPECT_EQ(Start(ctgEndpoint), ResultRegionError);
    // The refused CTG start clears the entry that the ISC start had stored, because both kinds use
    // the same one.
    EXPECT_EQ(orvCallEntry.load(), nullptr);

    // ISC stays started and does not restore the entry.
    EXPECT_EQ(Start(iscEndpoint), ResultOk);
    EXPECT_EQ(orvCallEntry.load(), nullptr);
    host.ClearRecords();
    // ISC still counts as started, yet a conversation on it cannot run while the shared entry is
    // null.
    Conversation &conversation = host.NewConversation({.endpointId = iscEndpoint});
    EXPECT_EQ(ConnectorMain(RequestRunConversation, &conversation.context), ResultNotConnected);

    // A kind not yet started connects again.
    region.SetGateResult(0);
    // The refused start did not mark CTG as started, so this request goes through the gate again
    // and stores the entry anew.
    EXPECT_EQ(Start(ctgEndpoint), ResultOk);
    EXPECT_EQ(orvCallEntry.load(), &TestRegion::OrvCall);
}

struct NameCase {
    const char *configured;
    const char *logged;
};

void PrintTo(const NameCase &c, std::ostream *out)
{
    *out << '"' << c.configured << '"';
}

class GatewayRegionName : public GatewayStartUp, public ::testing::WithParamInterface<NameCase> {};

TEST_P(GatewayRegionName, IsLoggedInEightColumnsAndPassedAsConfigured)
{
    // Must come before Start, which reads the name while it runs.
    host.SetLocalItem("Vandr", "Name", GetParam().configured);
    ASSERT_EQ(Start(ctgEndpoint), ResultOk);
    EXPECT_THAT(host.Logs(), ElementsAre(std::string("ISC connector: Attempting to connect to region \"") +
                                         GetParam().logged + "\""));
    ASSERT_EQ(region.Gates().size(), 1u);
    // The eight-column cut applies to the log alone: REGIONNAME12 is logged as REGIONNA but
    // reaches the region with all twelve characters.
    EXPECT_EQ(region.Gates()[0].regionName, GetParam().configured);
}

INSTANTIATE_TEST_SUITE_P(Names, GatewayRegionName,
                         ::testing::Values(NameCase{"ABC", "ABC     "}, NameCase{"REGIONNAME12", "REGIONNA"},
                                           NameCase{"EIGHTCHR", "EIGHTCHR"}, NameCase{"", "        "}));

// Each failure of start-up: its log lines in order, its result, and a module
// left without a region entry and with the kind not started.
struct FailureCase {
    const char *name;
    // Runs after a successful ISC start and just before the failing request, so it can script the
    // next host call or change how the region answers.
    std::function<void(ScriptedHost &, TestRegion &)> scene;
    // When false, the request is sent with a null context and endpointId is not used.
    bool withContext;
    uint32_t endpointId;
    std::vector<std::string> logs;
    int32_t result;
};

void PrintTo(const FailureCase &c, std::ostream *out)
{
    *out << c.name;
}

class GatewayFailure : public GatewayStartUp, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(GatewayFailure, LogsItsLinesAndLeavesTheModuleDisconnected)
{
    const FailureCase &failure = GetParam();
    // A connected module is disconnected by any failure.
    ASSERT_EQ(Start(iscEndpoint), ResultOk);
    host.ClearRecords();
    // CTG has not been started at this point, so the ctgEndpoint cases run through start-up
    // instead of returning early.
    failure.scene(host, region);

    int32_t result;
    if (failure.withContext) {
        Conversation &listener = host.NewConversation({.conversationId = 12, .endpointId = failure.endpointId});
        result = ConnectorMain(RequestStartGateway, &listener.context);
    } else {
        result = ConnectorMain(RequestStartGateway, nullptr);
    }

    EXPECT_EQ(result, failure.result);
    EXPECT_THAT(host.Logs(), ElementsAreArray(failure.logs));
    EXPECT_EQ(orvCallEntry.load(), nullptr);
    // A failed start must not count, or the next request for this kind would return early without
    // connecting.
    EXPECT_EQ(gatewayStarted[KindCTG - 1].load(), 0u);
}

// The step that failed and the reason follow this prefix, as in "obtaining region name: not
// found".
const std::string failurePrefix = "ISC connector: Failure creating processing gateway while ";

// The rows follow the order of start-up: context, endpoint, gate lookup, region name, gate call.
// The "Attempting" line appears from the gate call on, since it needs the name. A failed lookup
// returns its own code, a lookup that yields a null entry becomes ResultNotFound, and both gate
// failures become ResultRegionError after two failure lines, the first with the detail. The lambda
// at the end turns each row's name into the test name, so names must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Failures, GatewayFailure,
    ::testing::Values(
        FailureCase{"NoContext", [](ScriptedHost &, TestRegion &) {}, false, 0,
                    {failurePrefix + "starting: invalid parameter"}, ResultBadParameter},
        FailureCase{"NoEndpoint", [](ScriptedHost &, TestRegion &) {}, true, 77,
                    {"ISC connector: Context for conversation 12 has no associated endpoint - unable to "
                     "determine conversation type",
                     failurePrefix + "starting: operation failed"},
                    ResultFailed},
        FailureCase{"NoGatewayFunction",
                    [](ScriptedHost &host, TestRegion &) { host.Next(Service::CobGetFuncAddr, {.result = ResultNotFound}); },
                    true, ctgEndpoint, {failurePrefix + "locating ORV gateway function: not found"}, ResultNotFound},
        FailureCase{"LookupFailsWithItsOwnCode",
                    [](ScriptedHost &host, TestRegion &) { host.Next(Service::CobGetFuncAddr, {.result = ResultBusy}); },
                    true, ctgEndpoint, {failurePrefix + "locating ORV gateway function: resource busy"}, ResultBusy},
        FailureCase{"LookupFindsNoEntry",
                    [](ScriptedHost &host, TestRegion &) { host.AddFunction("orvgate", nullptr); }, true,
                    ctgEndpoint, {failurePrefix + "locating ORV gateway function: not found"}, ResultNotFound},
        FailureCase{"NoRegionName", [](ScriptedHost &host, TestRegion &) { host.RemoveLocalItem("Vandr", "Name"); },
                    true, ctgEndpoint, {failurePrefix + "obtaining region name: not found"}, ResultNotFound},
        FailureCase{"GateRefuses", [](ScriptedHost &, TestRegion &region) { region.SetGateResult(-3); }, true,
                    ctgEndpoint,
                    {"ISC connector: Attempting to connect to region \"DEMO    \"",
                     failurePrefix + "re-initializing and synching with region: ORVGate returned -3",
                     failurePrefix + "re-initializing and synching with region: region error"},
                    ResultRegionError},
        FailureCase{"GateGivesNoCallEntry",
                    [](ScriptedHost &, TestRegion &region) { region.SetGateCallEntry(nullptr); }, true, ctgEndpoint,
                    {"ISC connector: Attempting to connect to region \"DEMO    \"",
                     failurePrefix + "re-initializing and synching with region: ORVGate returned no OrvCall entry",
                     failurePrefix + "re-initializing and synching with region: region error"},
                    ResultRegionError}),
    [](const ::testing::TestParamInfo<FailureCase> &info) { return info.param.name; });

} // namespace
} // namespace scripted
