// The runtime's other services: endpoints, configuration items, the region
// library, authorisation, result texts, byte order and EBCDIC.
#include <dlfcn.h>

#include <cstring>
#include <ctime>

#include "tests/runtime/runtime_fixture.h"

namespace runtime_test {
namespace {

using ServicesTest = RuntimeTest;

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
    EXPECT_EQ(QxFindEndpoint(0), nullptr);
    EXPECT_EQ(QxFindEndpoint(3), nullptr);
}

TEST_F(ServicesTest, ItemsComeFromTheConversationsEndpointAndCanBeReplaced)
{
    Configure([](ostrin::HostConfig &c) {
        c.endpoints[0].store[{"Operation", "timeout"}] = "60";
        c.endpoints[1].store[{"Operation", "timeout"}] = "5";
    });
    Connection ctg = Connect(1);
    Connection isc = Connect(2);
    EXPECT_EQ(TakeCopy(QxGetContextStoreItemCopy(ctg.context, "Operation", "timeout")), "60");
    EXPECT_EQ(TakeCopy(QxGetContextStoreItemCopy(isc.context, "Operation", "timeout")), "5");
    EXPECT_EQ(TakeCopy(QxGetContextStoreItemCopy(ctg.context, "Operation", "Timeout")), "(none)");
    EXPECT_EQ(TakeCopy(QxGetLocalConfigItemCopy("Vandr", "Name")), "DEMO");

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
    EXPECT_EQ(QxCobGetFuncAddr("orvgate", &entry), ResultNotFound) << "before any region is loaded";
    ASSERT_EQ(runtime.LoadRegion(ECHO_REGION), "");
    ASSERT_EQ(QxCobGetFuncAddr("orvgate", &entry), ResultOk);
    void *region = dlopen(ECHO_REGION, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(region, nullptr);
    EXPECT_EQ(entry, dlsym(region, "ORVGate"));
    dlclose(region);
    EXPECT_EQ(QxCobGetFuncAddr("nosuchentry", &entry), ResultNotFound);
}

TEST_F(ServicesTest, ResultTextsAreCutToTheirArea)
{
    char text[8];
    EXPECT_STREQ(QxSimpleErrorDescription(ResultClosed, text, sizeof text), "connect");
    EXPECT_STREQ(QxErrorName(ResultWaitEnded), "WAITENDED");
    EXPECT_STREQ(QxErrorName(-1), "UNKNOWN");
}

TEST_F(ServicesTest, ABigEndianWordTurnsIntoAHostNumber)
{
    uint8_t word[4] = {0x80, 0x00, 0x01, 0x02};
    ASSERT_EQ(QxTranslateInteger(word, 4, 1, 0), ResultOk);
    uint32_t number = 0;
    std::memcpy(&number, word, 4);
    EXPECT_EQ(number, 0x80000102u);
    EXPECT_EQ(QxTranslateInteger(word, 3, 1, 0), ResultBadParameter);
}

// The table follows the configured code page: IBM037 and IBM1047 put the
// square brackets in different places.
TEST_F(ServicesTest, EbcdicTextIsTranslatedWithTheConfiguredCodePage)
{
    char text037[] = "\xC8\x85\x93\x93\x96\x40\xBA\xBB";
    QxTranslateEToA(text037, 8);
    EXPECT_STREQ(text037, "Hello []");

    Configure([](ostrin::HostConfig &c) { c.ebcdic = "IBM1047"; });
    char text1047[] = "\xC8\x85\x93\x93\x96\x40\xAD\xBD";
    QxTranslateEToA(text1047, 8);
    EXPECT_STREQ(text1047, "Hello []");
}

TEST_F(ServicesTest, TimeStampsAndComparisons)
{
    char stamp[40];
    EXPECT_THAT(QxFormatTimestamp(0, stamp, sizeof stamp, 2),
                ::testing::MatchesRegex(R"(19[67][0-9]-[0-9][0-9]-[0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9])"));
    char cut[6];
    EXPECT_EQ(QxSnprintf(cut, sizeof cut, "%s", "truncated"), 9);
    EXPECT_STREQ(cut, "trunc");
    EXPECT_EQ(QxStrCmpCI("Dump", "dUMP"), 0);
    EXPECT_EQ(QxStrCmpCIN("NOne", "no", 2), 0);
    EXPECT_NE(QxStrCmpCI("header", "head"), 0);
}

// A stamp is made once a second and kept: the texts stay strftime's own, for
// every style, when the second changes back and forth, and in a text too
// short for them.
TEST_F(ServicesTest, TimeStampsAreStrftimesTexts)
{
    auto strftimeText = [](char (&text)[40], uint32_t style, const tm &local) {
        if (style == 0)
            std::strftime(text, sizeof text, "%H:%M:%S", &local);
        else if (style == 1)
            std::strftime(text, sizeof text, "%Y-%m-%d", &local);
        else
            std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    };
    for (const time_t when : {time_t{0}, time_t{1767052800}, time_t{1767052800}, time_t{1767052801}, time_t{0},
                              time_t{253402300799}}) {
        tm local{};
        localtime_r(&when, &local);
        for (uint32_t style = 0; style < 4; ++style) {
            char expected[40];
            strftimeText(expected, style, local);
            char stamp[40];
            EXPECT_STREQ(QxFormatTimestamp(when, stamp, sizeof stamp, style), expected) << when << " " << style;
            const auto length = static_cast<uint32_t>(std::strlen(expected));
            EXPECT_STREQ(QxFormatTimestamp(when, stamp, length + 1, style), expected);
            EXPECT_STREQ(QxFormatTimestamp(when, stamp, length, style), "");
        }
    }
}

} // namespace
} // namespace runtime_test
