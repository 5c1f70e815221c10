// The shipped module, loaded as the host loads it: with dlopen, by a program
// that provides the host services (the scripted host, exported from this
// executable), and driven through the ConnectorMain it exports.
#include <dlfcn.h>

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/scripted_host.h"

namespace scripted {
namespace {

using ::testing::ElementsAre;

using ConnectorMainFunction = int32_t (*)(uint32_t, ConversationContext *);

class LoadedModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.Reset();
        module = dlopen(CONNECTOR_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(module, nullptr) << dlerror();
        connectorMain = reinterpret_cast<ConnectorMainFunction>(dlsym(module, "ConnectorMain"));
        ASSERT_NE(connectorMain, nullptr) << dlerror();
    }

    void TearDown() override
    {
        if (module != nullptr)
            dlclose(module);
        EXPECT_EQ(host.ReleaseConversations(), 0u);
    }

    ScriptedHost &host = ScriptedHost::Instance();
    void *module = nullptr;
    ConnectorMainFunction connectorMain = nullptr;
};

TEST_F(LoadedModule, WritesItsVersionRecord)
{
    Conversation &conversation = host.NewConversation();
    ASSERT_EQ(connectorMain(3, &conversation.context), ResultOk);
    const uint8_t expected[14] = {0x01, 0x00, 0x01, 0x00, 0x12, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02, 0x00, 0x07, 0x00};
    EXPECT_EQ(std::memcmp(conversation.context.sendBuffer, expected, sizeof expected), 0);
    EXPECT_EQ(std::memcmp(conversation.context.sendBuffer + 14, "tracing fix", 11), 0);
    for (int i = 25; i < 54; ++i)
        EXPECT_EQ(conversation.context.sendBuffer[i], 0) << "at offset " << i;
}

TEST_F(LoadedModule, RefusesAConversationThroughTheHostsLog)
{
    Conversation &conversation = host.NewConversation();
    EXPECT_EQ(connectorMain(0, &conversation.context), ResultNotConnected);
    EXPECT_THAT(host.Logs(),
                ElementsAre("ISC connector: Unable to process conversation: not connected to a ORV region"));
}

TEST_F(LoadedModule, ExportsNothingButConnectorMain)
{
    for (const char *name : {"CreateProcessingGateway", "AsyncAction", "TracePrintf", "orvCallEntry"})
        EXPECT_EQ(dlsym(module, name), nullptr) << name;
}

} // namespace
} // namespace scripted
