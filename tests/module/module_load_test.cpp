// The shipped module, loaded as the host loads it: with dlopen (LoadLibrary
// on Windows), by a program that provides the host services (the scripted
// host, exported from this executable, or on Windows the host DLL), and
// driven through the ConnectorMain it exports.
#if defined(_WIN32)
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/scripted_host.h"

namespace scripted {
namespace {

using ::testing::ElementsAre;

using ConnectorMainFunction = int32_t (*)(uint32_t, ConversationContext *);

#if defined(_WIN32)
void *OpenModule(const char *path)
{
    return LoadLibraryA(path);
}

void *FindSymbol(void *module, const char *name)
{
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void CloseModule(void *module)
{
    FreeLibrary(static_cast<HMODULE>(module));
}

std::string LoadError()
{
    return "Windows error " + std::to_string(GetLastError());
}
#else
void *OpenModule(const char *path)
{
    return dlopen(path, RTLD_NOW | RTLD_LOCAL);
}

void *FindSymbol(void *module, const char *name)
{
    return dlsym(module, name);
}

void CloseModule(void *module)
{
    dlclose(module);
}

std::string LoadError()
{
    const char *error = dlerror();
    return error != nullptr ? error : "";
}
#endif

class LoadedModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        host.Reset();
        module = OpenModule(CONNECTOR_MODULE);
        ASSERT_NE(module, nullptr) << LoadError();
        connectorMain = reinterpret_cast<ConnectorMainFunction>(FindSymbol(module, "ConnectorMain"));
        ASSERT_NE(connectorMain, nullptr) << LoadError();
    }

    void TearDown() override
    {
        if (module != nullptr)
            CloseModule(module);
        EXPECT_EQ(host.ReleaseConversations(), 0u);
    }

    ScriptedHost &host = ScriptedHost::Instance();
    void *module = nullptr;
    ConnectorMainFunction connectorMain = nullptr;
};

TEST_F(LoadedModule, WritesItsVersionRecord)
{
    Conversation &conversation = host.NewConversation();
    ASSERT_EQ(connectorMain(RequestVersionRecord, &conversation.context), ResultOk);
    const uint8_t expected[14] = {0x01, 0x00, 0x01, 0x00, 0x12, 0x00, 0x04, 0x00, 0x01, 0x00, 0x02, 0x00, 0x07, 0x00};
    EXPECT_EQ(std::memcmp(conversation.context.sendBuffer, expected, sizeof expected), 0);
    EXPECT_EQ(std::memcmp(conversation.context.sendBuffer + 14, "tracing fix", 11), 0);
    for (int i = 25; i < 54; ++i)
        EXPECT_EQ(conversation.context.sendBuffer[i], 0) << "at offset " << i;
}

TEST_F(LoadedModule, RefusesAConversationThroughTheHostsLog)
{
    Conversation &conversation = host.NewConversation();
    EXPECT_EQ(connectorMain(RequestRunConversation, &conversation.context), ResultNotConnected);
    EXPECT_THAT(host.Logs(),
                ElementsAre("ISC connector: Unable to process conversation: not connected to a ORV region"));
}

#if !defined(_WIN32)
// The module names the host runtime library as its dependency, so loading it
// brings the runtime in; this program's own services are looked up first,
// and the module keeps talking to the scripted host.
TEST_F(LoadedModule, BringsTheHostRuntimeYetUsesTheServicesOfTheProgramThatLoadsIt)
{
    void *runtime = dlopen("libostrin.so", RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(runtime, nullptr) << "the module does not depend on the host runtime";
    EXPECT_NE(dlsym(runtime, "QxFormatAndLogMsg"), nullptr);
    dlclose(runtime);
    Conversation &conversation = host.NewConversation();
    EXPECT_EQ(connectorMain(RequestRunConversation, &conversation.context), ResultNotConnected);
    EXPECT_EQ(host.CallCount(Service::FormatAndLogMsg), 1u);
}
#endif

TEST_F(LoadedModule, ExportsNothingButConnectorMain)
{
    for (const char *name : {"CreateProcessingGateway", "AsyncAction", "TracePrintf", "orvCallEntry"})
        EXPECT_EQ(FindSymbol(module, name), nullptr) << name;
}

#if defined(_WIN32)
// The loader's record of a loaded DLL, up to its flags word, as the 32-bit
// loader (Windows' and wine's) lays it out.
struct LoaderEntry {
    LIST_ENTRY links[3];
    void *dllBase;
    void *entryPoint;
    ULONG sizeOfImage;
    struct {
        USHORT length;
        USHORT capacity;
        wchar_t *text;
    } fullName, baseName;
    ULONG flags;
};
static_assert(sizeof(void *) != 4 || offsetof(LoaderEntry, flags) == 0x34);

// Set by DisableThreadLibraryCalls.
constexpr ULONG loaderNoThreadCalls = 0x00040000;

std::optional<ULONG> LoaderFlags(const void *module)
{
    using FindEntry = LONG(NTAPI *)(const void *, LoaderEntry **);
    auto find = reinterpret_cast<FindEntry>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "LdrFindEntryForAddress")));
    LoaderEntry *entry = nullptr;
    if (find == nullptr || find(module, &entry) != 0 || entry == nullptr)
        return std::nullopt;
    return entry->flags;
}

// The host starts and ends threads all the time; the module's load hook asks
// the loader not to call it for each of them, and reports success.
TEST_F(LoadedModule, TurnsOffThreadNotificationsWhenAttached)
{
    std::optional<ULONG> flags = LoaderFlags(module);
    ASSERT_TRUE(flags.has_value());
    EXPECT_NE(*flags & loaderNoThreadCalls, 0u);

    // The host DLL asks for nothing of the kind: the flag tells the two apart.
    HMODULE hostDll = nullptr;
    ASSERT_TRUE(GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCSTR>(&QxMalloc), &hostDll));
    std::optional<ULONG> hostFlags = LoaderFlags(hostDll);
    ASSERT_TRUE(hostFlags.has_value());
    EXPECT_EQ(*hostFlags & loaderNoThreadCalls, 0u);
}
#endif

} // namespace
} // namespace scripted
