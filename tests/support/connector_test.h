// The fixture of the connector's unit tests: a fresh scripted host, a fresh
// test region and a module in its load state for every test; at the end, no
// allocation left over and no misuse of a host service.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/host_services.h"
#include "records/module_state.h"
#include "tests/support/module_reset.h"
#include "tests/support/scripted_host.h"
#include "tests/support/test_region.h"

extern "C" int32_t ConnectorMain(uint32_t request, ConversationContext *context);

namespace scripted {

class ConnectorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.Reset();
        region.Reset();
        ResetModuleState();
        host.AddFunction("orvgate", reinterpret_cast<void *>(&TestRegion::ORVGate));
        host.SetLocalItem("Vandr", "Name", "DEMO");
    }

    void TearDown() override
    {
        EXPECT_EQ(host.ReleaseConversations(), 0u) << "allocations the connector left behind";
        EXPECT_THAT(host.Problems(), ::testing::IsEmpty());
        EXPECT_TRUE(host.MutexFree(traceMutex));
        ResetModuleState();
    }

    // Connects the module to the test region through request 6 for the kind
    // of the given endpoint type.
    void StartGateway(uint32_t endpointType = EndpointTypeCTG)
    {
        const uint32_t endpointId = 900 + endpointType;
        host.AddEndpoint(endpointId, endpointType);
        Conversation &listener = host.NewConversation({.conversationId = 0, .endpointId = endpointId});
        ASSERT_EQ(ConnectorMain(RequestStartGateway, &listener.context), ResultOk);
        host.ClearRecords();
    }

    ScriptedHost &host = ScriptedHost::Instance();
    TestRegion &region = TestRegion::Instance();
};

} // namespace scripted
