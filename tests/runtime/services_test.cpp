// The runtime's other services: endpoints, configuration items, the region
// library, authorisation and EBCDIC in the configured code page. The
// context-free services are the kit's (tests/kit).
#include <dlfcn.h>

#include "host/region_gateway.h"
#include "platform/ostrin/region_metrics.h"
#include "tests/runtime/runtime_fixture.h"

namespace runtime_test {
namespace {

using ServicesTest = RuntimeTest;

// Takes ownership of the copy: the text goes into a std::string before QxFree releases the buffer,
// so a lookup can be compared within one expression. A null result becomes "(none)", which is how
// the tests below expect an item that does not exist.
std::string TakeCopy(char *copy)
{
    std::string text = copy != nullptr ? copy : "(none)";
    QxFree(copy);
    return text;
}

TEST_F(ServicesTest, EndpointsCarryTheirIdentifierAndTypeWord)
{
    const QxEndpoint *ctg = QxFindEndpoint(1);
    const QxEndpoint *isc = QxFindEndpoint(2);
    ASSERT_NE(ctg, nullptr);
    ASSERT_NE(isc, nullptr);
    EXPECT_EQ(ctg->endpointId, 1u);
    EXPECT_EQ(ctg->type, 2u);
    EXPECT_EQ(isc->type, 1u);
    // Ids start at 1, so 0 and 3 are the nearest values outside the two configured endpoints. Both
    // must give null, not a neighbouring endpoint.
    EXPECT_EQ(QxFindEndpoint(0), nullptr);
    EXPECT_EQ(QxFindEndpoint(3), nullptr);
}

TEST_F(ServicesTest, ItemsComeFromTheConversationsEndpointAndCanBeReplaced)
{
    Configure([](ostrin::HostConfig &c) {
        // endpoints[0] is the endpoint with id 1 and endpoints[1] the one with id 2. The same key
        // holds different values, so a lookup that ignored the conversation's endpoint would show.
        c.endpoints[0].store[{"Operation", "timeout"}] = "60";
        c.endpoints[1].store[{"Operation", "timeout"}] = "5";
    });
    Connection ctg = Connect(1);
    Connection isc = Connect(2);
    EXPECT_EQ(TakeCopy(QxGetContextStoreItemCopy(ctg.context, "Operation", "timeout")), "60");
    EXPECT_EQ(TakeCopy(QxGetContextStoreItemCopy(isc.context, "Operation", "timeout")), "5");
    // The key differs from the stored one only in its capital T: item names are matched by case,
    // and a miss is not an error but a null copy.
    EXPECT_EQ(TakeCopy(QxGetContextStoreItemCopy(ctg.context, "Operation", "Timeout")), "(none)");
    EXPECT_EQ(TakeCopy(QxGetLocalConfigItemCopy("Vandr", "Name")), "DEMO");

    // Both conversations stay open across the change, so the lookups after Reconfigure show that a
    // running conversation reads the new value, 90, without connecting again.
    ostrin::HostConfig changed = config;
    changed.endpoints[0].store[{"Operation", "timeout"}] = "90";
    changed.endpoints[1].name = "RENAMED"; // keeps its running store
    changed.local[{"Vandr", "Name"}] = "PROD";
    ASSERT_EQ(runtime.Reconfigure(changed), "");
    EXPECT_EQ(TakeCopy(QxGetContextStoreItemCopy(ctg.context, "Operation", "timeout")), "90");
    EXPECT_EQ(TakeCopy(QxGetContextStoreItemCopy(isc.context, "Operation", "timeout")), "5");
    EXPECT_EQ(TakeCopy(QxGetLocalConfigItemCopy("Vandr", "Name")), "PROD");
}

TEST_F(ServicesTest, ThePeerMustLieInsideTheEndpointsAllowList)
{
    Configure([](ostrin::HostConfig &c) { c.endpoints[1].allow = {*ostrin::ParseAddressRange("10.0.0.0/8")}; });
    EXPECT_EQ(QxAuthorizeNewConversation(Connect(1).context), ResultOk);
    EXPECT_EQ(QxAuthorizeNewConversation(Connect(2).context), ResultNotAuthorized);
    char text[80];
    EXPECT_STREQ(QxSimpleErrorDescription(ResultNotAuthorized, text, sizeof text), "peer not authorised");
}

TEST_F(ServicesTest, TheGatewayEntryIsFoundInTheRegionLibrary)
{
    void *entry = nullptr;
    // Must come before LoadRegion, while there is no library to search.
    EXPECT_EQ(QxCobGetFuncAddr("orvgate", &entry), ResultNotFound) << "before any region is loaded";
    ASSERT_EQ(runtime.LoadRegion(ECHO_REGION), "");
    ASSERT_EQ(QxCobGetFuncAddr("orvgate", &entry), ResultOk);
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so this also
    // proves that LoadRegion loaded this very file. The handle counts as a reference of its own,
    // which dlclose gives back.
    void *region = dlopen(ECHO_REGION, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(entry, dlsym(region, "ORVGate"));
    dlclose(region);
    EXPECT_EQ(QxCobGetFuncAddr("nosuchentry", &entry), ResultNotFound);
}

// The host's statistics end with the region's own figures, as its OrvMetrics
// writes them, when the loaded region keeps any; the tests' echo region keeps none.
TEST_F(ServicesTest, TheRegionsFiguresAreAppendedWhenTheLoadedRegionKeepsAny)
{
    const std::string host = "ostrin_uptime_seconds 1\n";
    ASSERT_EQ(runtime.LoadRegion(SAMPLE_REGION), "");
    void *region = dlopen(SAMPLE_REGION, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(region, nullptr);
    auto entry = reinterpret_cast<OrvMetricsFunction>(dlsym(region, "OrvMetrics"));
    ASSERT_NE(entry, nullptr);
    // Called with no buffer, the entry returns the length of its text without the terminator. The
    // second call passes size() + 1 because the string has room for that terminator.
    std::string own(static_cast<size_t>(entry(nullptr, 0)), '\0');
    entry(own.data(), static_cast<uint32_t>(own.size() + 1));
    dlclose(region);
    EXPECT_THAT(own, ::testing::HasSubstr("ostrin_region_program_calls_total{program=\"ECHO\"} 0\n"));

    std::string exposition = host;
    ostrin::AppendRegionMetrics(exposition);
    EXPECT_EQ(exposition, host + own);

    // Loading another region replaces the sample one, so the same call must now leave the host's
    // text as it was, and without logging that anything was left out.
    ASSERT_EQ(runtime.LoadRegion(ECHO_REGION), "");
    exposition = host;
    ostrin::AppendRegionMetrics(exposition);
    EXPECT_EQ(exposition, host);
    EXPECT_THAT(LogLines(), ::testing::Not(::testing::Contains(::testing::HasSubstr("left out"))));
}

// The table follows the configured code page: IBM037 and IBM1047 put the
// square brackets in different places.
TEST_F(ServicesTest, EbcdicTextIsTranslatedWithTheConfiguredCodePage)
{
    char text037[] = "\xC8\x85\x93\x93\x96\x40\xBA\xBB";
    // The translation works in place. The length 8 covers five letters, a space and two brackets
    // but not the terminator, which EXPECT_STREQ still needs.
    QxTranslateEToA(text037, 8);
    EXPECT_STREQ(text037, "Hello []");

    Configure([](ostrin::HostConfig &c) { c.ebcdic = "IBM1047"; });
    // The first six bytes are the same as above; only the brackets move, from BA BB to AD BD, so
    // they alone show which table is in use.
    char text1047[] = "\xC8\x85\x93\x93\x96\x40\xAD\xBD";
    QxTranslateEToA(text1047, 8);
    EXPECT_STREQ(text1047, "Hello []");
}

} // namespace
} // namespace runtime_test
